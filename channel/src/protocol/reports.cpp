/*
 * Streams job statuses, row batches, acknowledgements, responses and file chunks as JSON through a
 * Writer, without building a tree first. Small helpers write one member each, encode writes a
 * complete object with its braces, and encode_members writes members only, so its caller must open
 * and close the object. The order of the calls is the order of the members in the text. Cells also
 * have a faster path that writes a whole cell at once and has to produce the same characters as
 * the general one. Beside the encoders are size estimates, base64 for file data and a diagnostic
 * text for cells.
 */
#include "protocol/reports.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace pellox_channel::protocol {

using json::Writer;

namespace {

// An empty vector still gives the member, as [], unlike the optional helpers below, which drop
// theirs.
void string_list(Writer& w, std::string_view name, const std::vector<std::string>& items) {
  w.key(name);
  w.begin_array();
  for (const auto& s : items) w.string(s);
  w.end_array();
}

// encode is chosen by the item's type, so a new kind of record needs only its own encode overload
// to be usable here.
template <class T>
void record_list(Writer& w, std::string_view name, const std::vector<T>& items) {
  w.key(name);
  w.begin_array();
  for (const auto& item : items) encode(w, item);
  w.end_array();
}

// Members that are left out entirely when they have no value.
void omit_if_absent(Writer& w, std::string_view name, const std::optional<std::string>& v) {
  if (!v) return;
  w.key(name);
  w.string(*v);
}
// Only an empty optional drops the member. A stored false is written, so a reader can tell false
// from not known.
void omit_if_absent(Writer& w, std::string_view name, const std::optional<bool>& v) {
  if (!v) return;
  w.key(name);
  w.boolean(*v);
}
template <class Int>
void omit_int_if_absent(Writer& w, std::string_view name, const std::optional<Int>& v) {
  if (!v) return;
  w.key(name);
  // The signedness of Int picks the call, because a negative number passed to u64 would wrap: -1
  // would come out as 18446744073709551615.
  if constexpr (std::is_signed_v<Int>)
    w.i64(*v);
  else
    w.u64(*v);
}

// Writes the key in either case, with null for a missing text. An empty string is written as ""
// and so stays distinct from null.
void text_or_null(Writer& w, std::string_view name, const std::optional<std::string>& v) {
  w.key(name);
  if (v)
    w.string(*v);
  else
    w.null();
}

void uuid_member(Writer& w, std::string_view name, const Uuid& id) {
  w.key(name);
  write_uuid(w, id);
}

void u64_member(Writer& w, std::string_view name, uint64_t n) {
  w.key(name);
  w.u64(n);
}

void i64_member(Writer& w, std::string_view name, int64_t n) {
  w.key(name);
  w.i64(n);
}

void bool_member(Writer& w, std::string_view name, bool b) {
  w.key(name);
  w.boolean(b);
}

void text_member(Writer& w, std::string_view name, std::string_view s) {
  w.key(name);
  w.string(s);
}

}  // namespace

std::string_view job_state_name(JobState s) {
  switch (s) {
    case JobState::Accepted: return "accepted";
    case JobState::Running: return "running";
    case JobState::Completed: return "completed";
    case JobState::Failed: return "failed";
    case JobState::Stopped: return "stopped";
  }
  // Reached only by a value that matches no enumerator, for instance one made by a cast. The
  // switch has no default, so compilers can warn when a new state lacks a name.
  return "failed";
}

std::string_view fs_kind_name(FsKind k) {
  switch (k) {
    case FsKind::File: return "file";
    case FsKind::Dir: return "dir";
    case FsKind::Symlink: return "symlink";
    case FsKind::Other: return "other";
  }
  return "other";
}

// Gives an upper bound for the escaped text, without its quotes. Every byte that needs an escape
// counts as six characters, although a quote or line break takes only two: the three bytes a"b
// count as 8, and the writer produces 4. This way the text need not be escaped just to learn its
// size.
std::size_t escaped_json_size(std::string_view text) {
  std::size_t extra = 0;
  for (const unsigned char c : text) extra += (c < 0x20 || c == '"' || c == '\\') ? 5 : 0;
  return text.size() + extra;
}

// Adds the size of the value to kCellJsonFrame, the share counted for what surrounds it. Only Text
// is scanned for characters to escape; decimals and timestamps count at their stored length.
std::size_t cell_json_size(const Cell& c) {
  switch (c.type()) {
    case CellType::Text:
      return kCellJsonFrame + escaped_json_size(std::get<std::string>(c.value));
    case CellType::Decimal:
      return kCellJsonFrame + std::get<Cell::Decimal>(c.value).value.size();
    case CellType::Timestamp:
      return kCellJsonFrame + std::get<Cell::Timestamp>(c.value).value.size();
    case CellType::Bytes:
      // A byte takes at most three digits and a comma in the array form that Writer::bytes writes.
      return kCellJsonFrame + 4 * std::get<std::vector<uint8_t>>(c.value).size();
    case CellType::Null:
    case CellType::Bool:
    case CellType::Int:
    case CellType::Float:
      break;
  }
  // These four types share one fixed size, whatever the value, so no number has to be formatted to
  // be measured.
  return kCellJsonFrame + kScalarJsonSize;
}

std::size_t row_json_size(const Row& row) {
  std::size_t values = 0;
  // cell_json_size includes the frame, but the overload called below takes the number of cells and
  // the size of the bare values, so the frame is taken off again for each cell.
  for (const auto& c : row) values += cell_json_size(c) - kCellJsonFrame;
  return row_json_size(row.size(), values);
}

// encode_compact spells the same names out in its literal prefixes. A change here must be made
// there too, or a cell's tag would depend on which path wrote it.
std::string_view cell_type_name(CellType t) {
  switch (t) {
    case CellType::Null: return "null";
    case CellType::Bool: return "bool";
    case CellType::Int: return "int";
    case CellType::Float: return "float";
    case CellType::Decimal: return "decimal";
    case CellType::Text: return "text";
    case CellType::Timestamp: return "timestamp";
    case CellType::Bytes: return "bytes";
  }
  return "null";
}

std::string_view report_tag(const Report& r) {
  // Indexed by the position of the alternative in Report, so the tags must stand in the order of
  // the variant, and a new alternative needs its tag at the matching place.
  static constexpr std::string_view kTags[] = {"job_status", "row_batch", "command_ack", "response", "file_chunk"};
  return kTags[r.index()];
}

// ---------------------------------------------------------------------------------------------
// Tabular values

namespace {

// N includes the literal's closing NUL, which is not copied. The returned pointer is where the
// next piece of text goes.
template <std::size_t N>
char* literal(char* d, const char (&text)[N]) {
  std::memcpy(d, text, N - 1);
  return d + (N - 1);
}

// A cell in one run of text, as the member-by-member form below writes it: rows are millions of
// cells, and each member written by itself costs more than its text. False for the rare cells
// left to that form (bytes, long strings).
bool encode_compact(Writer& w, const Cell& c) {
  // Both false returns come before compact_value is called. Nothing has been written and the
  // writer's separator state is untouched by then, so the caller can start the same cell again
  // member by member.
  return std::visit(
      [&w](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Cell::Null>) {
          // The room given must cover the longest text of the case, since the lambda writes
          // without checking. Here it is exactly the 12 characters of the literal.
          w.compact_value(12, [](char* d) { return literal(d, R"({"t":"null"})"); });
        } else if constexpr (std::is_same_v<T, bool>) {
          // The prefix has 16 characters, and "false}" adds 6.
          w.compact_value(22, [&](char* d) {
            d = literal(d, R"({"t":"bool","v":)");
            return v ? literal(d, "true}") : literal(d, "false}");
          });
        } else if constexpr (std::is_same_v<T, int64_t>) {
          // 15 characters of prefix, up to 20 for the number and one closing brace.
          w.compact_value(36, [&](char* d) {
            d = literal(d, R"({"t":"int","v":)");
            d = std::to_chars(d, d + 20, v).ptr;  // an int64 is at most 20 characters
            return literal(d, "}");
          });
        } else if constexpr (std::is_same_v<T, double>) {
          // 17 characters of prefix and the closing brace make 18. The finite check has to come
          // first, as write_f64 takes finite values only; null fits in the same room.
          w.compact_value(18 + json::kF64Max, [&](char* d) {
            d = literal(d, R"({"t":"float","v":)");
            d = std::isfinite(v) ? json::write_f64(d, v) : literal(d, "null");
            return literal(d, "}");
          });
        } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
          return false;
        } else {
          std::string_view text;
          std::string_view prefix;
          if constexpr (std::is_same_v<T, std::string>) {
            text = v, prefix = R"({"t":"text","v":)";
          } else if constexpr (std::is_same_v<T, Cell::Decimal>) {
            text = v.value, prefix = R"({"t":"decimal","v":)";
          } else {
            text = v.value, prefix = R"({"t":"timestamp","v":)";
          }
          // write_string is meant for at most kRawStringMax bytes. The limit also bounds the
          // reservation below, which is six times the length of the text.
          if (text.size() > json::detail::kRawStringMax) return false;
          // The 3 stands for the two quotes and the closing brace.
          w.compact_value(prefix.size() + 6 * text.size() + 3, [&](char* d) {
            std::memcpy(d, prefix.data(), prefix.size());
            d = json::write_string(d + prefix.size(), text);
            return literal(d, "}");
          });
        }
        return true;
      },
      c.value);
}

}  // namespace

void encode(Writer& w, const Cell& c) {
  // compact_value writes no line breaks or indent, so pretty output has to take the long form. Any
  // change to the members or their order must be made in both forms.
  if (!w.pretty() && encode_compact(w, c)) return;
  w.begin_object();
  w.key("t");
  w.string(cell_type_name(c.type()));
  std::visit(
      [&w](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // A null cell has no "v" at all, while a float that is infinite or NaN has "v":null, so
        // the two remain distinguishable by tag and shape.
        if constexpr (std::is_same_v<T, Cell::Null>) {
          return;
        } else {
          w.key("v");
          if constexpr (std::is_same_v<T, bool>) {
            w.boolean(v);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            w.i64(v);
          } else if constexpr (std::is_same_v<T, double>) {
            // JSON has no infinity or NaN: null stands in for them.
            if (std::isfinite(v))
              w.f64(v);
            else
              w.null();
          } else if constexpr (std::is_same_v<T, std::string>) {
            w.string(v);
          } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
            w.bytes(v);
          } else {
            w.string(v.value);  // Decimal, Timestamp
          }
        }
      },
      c.value);
  w.end_object();
}

void encode(Writer& w, const ResultColumn& c) {
  w.begin_object();
  text_member(w, "name", c.name);
  text_member(w, "source_type", c.source_type);
  omit_if_absent(w, "land_type", c.land_type);
  w.end_object();
}

// Writes a member with its key, not an object of its own, so the caller must have an object open.
// The other serialize_ functions that write a named list or field work the same way.
void serialize_result_columns(Writer& w, const std::vector<ResultColumn>& cols) { record_list(w, "columns", cols); }

// Cells carry no column name, so a reader has to match them to the columns by position. One row
// holding 1 and null gives "rows":[[{"t":"int","v":1},{"t":"null"}]].
void serialize_rows(Writer& w, const std::vector<Row>& rows) {
  w.key("rows");
  w.begin_array();
  for (const Row& row : rows) {
    w.begin_array();
    for (const Cell& c : row) encode(w, c);
    w.end_array();
  }
  w.end_array();
}

// ---------------------------------------------------------------------------------------------
// Catalogue and query results

void encode(Writer& w, const TableSummary& t) {
  w.begin_object();
  text_member(w, "schema", t.schema);
  text_member(w, "name", t.name);
  // Written as a signed number, so a negative value is kept as it is.
  i64_member(w, "approx_rows", t.approx_rows);
  w.end_object();
}

void encode(Writer& w, const ColumnDescription& c) {
  w.begin_object();
  text_member(w, "name", c.name);
  text_member(w, "data_type", c.data_type);
  bool_member(w, "nullable", c.nullable);
  bool_member(w, "cursor_candidate", c.cursor_candidate);
  // This key is present even without a value, as null, whereas the optional members after it
  // disappear when they are empty.
  w.key("pk_position");
  if (c.pk_position)
    w.u64(*c.pk_position);
  else
    w.null();
  omit_if_absent(w, "unique", c.unique);
  omit_if_absent(w, "default", c.default_value);
  omit_int_if_absent(w, "max_length", c.max_length);
  omit_int_if_absent(w, "numeric_precision", c.numeric_precision);
  omit_int_if_absent(w, "numeric_scale", c.numeric_scale);
  omit_if_absent(w, "identity", c.identity);
  omit_if_absent(w, "generated", c.generated);
  omit_if_absent(w, "comment", c.comment);
  w.end_object();
}

void serialize_column_descriptions(Writer& w, const std::vector<ColumnDescription>& cols) {
  record_list(w, "columns", cols);
}

void encode(Writer& w, const IndexDescription& i) {
  w.begin_object();
  text_member(w, "name", i.name);
  bool_member(w, "unique", i.unique);
  bool_member(w, "primary", i.primary);
  string_list(w, "columns", i.columns);
  omit_if_absent(w, "kind", i.kind);
  w.end_object();
}

void encode(Writer& w, const ForeignKeyDescription& f) {
  w.begin_object();
  text_member(w, "name", f.name);
  string_list(w, "columns", f.columns);
  text_member(w, "ref_schema", f.ref_schema);
  text_member(w, "ref_table", f.ref_table);
  string_list(w, "ref_columns", f.ref_columns);
  omit_if_absent(w, "on_delete", f.on_delete);
  omit_if_absent(w, "on_update", f.on_update);
  w.end_object();
}

void encode(Writer& w, const CheckConstraint& c) {
  w.begin_object();
  text_member(w, "name", c.name);
  text_member(w, "definition", c.definition);
  w.end_object();
}

void serialize_check_constraints(Writer& w, const std::vector<CheckConstraint>& checks) {
  record_list(w, "check_constraints", checks);
}

void encode(Writer& w, const TableDescription& t) {
  w.begin_object();
  text_member(w, "schema", t.schema);
  text_member(w, "name", t.name);
  omit_if_absent(w, "comment", t.comment);
  i64_member(w, "approx_rows", t.approx_rows);
  omit_int_if_absent(w, "size_bytes", t.size_bytes);
  // These helpers write their own keys, "columns" here and "check_constraints" below, so a key()
  // call in front of them would leave two keys in a row.
  serialize_column_descriptions(w, t.columns);
  record_list(w, "indexes", t.indexes);
  record_list(w, "foreign_keys", t.foreign_keys);
  serialize_check_constraints(w, t.check_constraints);
  w.end_object();
}

void encode(Writer& w, const QueryResult& q) {
  w.begin_object();
  serialize_result_columns(w, q.columns);
  serialize_rows(w, q.rows);
  bool_member(w, "truncated", q.truncated);
  // null means that no count is set, which is not the same as a count of 0.
  w.key("rows_affected");
  if (q.rows_affected)
    w.u64(*q.rows_affected);
  else
    w.null();
  w.end_object();
}

// ---------------------------------------------------------------------------------------------
// Filesystem results

void encode(Writer& w, const FsEntry& e) {
  w.begin_object();
  text_member(w, "name", e.name);
  text_member(w, "path", e.path);
  text_member(w, "kind", fs_kind_name(e.kind));
  // Size and time are dropped only when the optional is empty; a size of 0 is still written as 0.
  omit_int_if_absent(w, "size_bytes", e.size_bytes);
  omit_int_if_absent(w, "mtime_epoch_secs", e.mtime_epoch_secs);
  w.end_object();
}

void encode(Writer& w, const FsListing& l) {
  w.begin_object();
  record_list(w, "entries", l.entries);
  bool_member(w, "truncated", l.truncated);
  w.end_object();
}

void encode(Writer& w, const FsLargestFile& f) {
  w.begin_object();
  text_member(w, "path", f.path);
  u64_member(w, "size_bytes", f.size_bytes);
  w.end_object();
}

void encode(Writer& w, const FsExtensionStat& s) {
  w.begin_object();
  text_member(w, "extension", s.extension);
  u64_member(w, "count", s.count);
  u64_member(w, "bytes", s.bytes);
  w.end_object();
}

void encode(Writer& w, const FsSummary& s) {
  w.begin_object();
  u64_member(w, "file_count", s.file_count);
  u64_member(w, "dir_count", s.dir_count);
  u64_member(w, "total_bytes", s.total_bytes);
  bool_member(w, "truncated", s.truncated);
  // Written whenever it is set; the flag above is not consulted.
  omit_if_absent(w, "truncated_reason", s.truncated_reason);
  record_list(w, "largest", s.largest);
  record_list(w, "by_extension", s.by_extension);
  u64_member(w, "max_depth", s.max_depth);
  w.end_object();
}

void encode(Writer& w, const FsGrepMatch& m) {
  w.begin_object();
  text_member(w, "path", m.path);
  u64_member(w, "line_number", m.line_number);
  text_member(w, "line", m.line);
  w.end_object();
}

void encode(Writer& w, const FsGrepResult& r) {
  w.begin_object();
  record_list(w, "matches", r.matches);
  u64_member(w, "files_scanned", r.files_scanned);
  u64_member(w, "files_matched", r.files_matched);
  bool_member(w, "truncated", r.truncated);
  w.end_object();
}

// ---------------------------------------------------------------------------------------------
// Node-response payload

void serialize_response_payload(Writer& w, const ResponsePayload& p) {
  using P = ResponsePayload;
  w.begin_object();
  // The value of this key is written inside the visitor, so each branch must begin with its
  // w.string() before it writes another key. A reader needs the kind to interpret what follows:
  // "result" holds a query result in one case and grep matches in another.
  w.key("kind");
  std::visit(
      [&w](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, P::Connections>) {
          w.string("connections");
          string_list(w, "connections", v.connections);
        } else if constexpr (std::is_same_v<T, P::Tables>) {
          w.string("tables");
          record_list(w, "tables", v.tables);
        } else if constexpr (std::is_same_v<T, P::Columns>) {
          w.string("columns");
          serialize_column_descriptions(w, v.columns);
        } else if constexpr (std::is_same_v<T, P::TableDescription>) {
          w.string("table_description");
          w.key("table");
          encode(w, v.table);
        } else if constexpr (std::is_same_v<T, P::QueryResult>) {
          w.string("query_result");
          w.key("result");
          encode(w, v.result);
        } else if constexpr (std::is_same_v<T, P::Filesystems>) {
          w.string("filesystems");
          string_list(w, "filesystems", v.filesystems);
        } else if constexpr (std::is_same_v<T, P::FsListing>) {
          w.string("fs_listing");
          w.key("listing");
          encode(w, v.listing);
        } else if constexpr (std::is_same_v<T, P::FsSummary>) {
          w.string("fs_summary");
          w.key("summary");
          encode(w, v.summary);
        } else {
          // This last branch takes whatever alternative is left. A new payload type needs a branch
          // of its own above it, or it would be treated as a grep result.
          w.string("fs_grep_result");
          w.key("result");
          encode(w, v.result);
        }
      },
      p.kind);
  w.end_object();
}

void encode(Writer& w, const ResponsePayload& p) { serialize_response_payload(w, p); }

// ---------------------------------------------------------------------------------------------
// Report bodies

void serialize_message_field(Writer& w, const std::optional<std::string>& message) {
  text_or_null(w, "message", message);
}

void serialize_last_field(Writer& w, bool last) { bool_member(w, "last", last); }

// Leaving the braces to the caller lets the Report overload put its "report" tag into the same
// object, in front of these members.
void encode_members(Writer& w, const JobStatus& s) {
  uuid_member(w, "job_id", s.job_id);
  text_member(w, "state", job_state_name(s.state));
  u64_member(w, "rows_emitted", s.rows_emitted);
  serialize_cursor_field(w, s.cursor);
  serialize_message_field(w, s.message);
}

void encode_members(Writer& w, const RowBatch& b) {
  uuid_member(w, "job_id", b.job_id);
  u64_member(w, "seq", b.seq);
  serialize_result_columns(w, b.columns);
  serialize_rows(w, b.rows);
  serialize_cursor_field(w, b.cursor);
  serialize_last_field(w, b.last);
}

void encode_members(Writer& w, const CommandAck& a) {
  uuid_member(w, "command_id", a.command_id);
  bool_member(w, "accepted", a.accepted);
  serialize_message_field(w, a.message);
}

void encode_members(Writer& w, const NodeResponse& r) {
  uuid_member(w, "request_id", r.request_id);
  w.key("payload");
  // Both payload and error appear in the text, with null for the one that is not set. Nothing here
  // checks that exactly one of them is.
  if (r.payload)
    serialize_response_payload(w, *r.payload);
  else
    w.null();
  text_or_null(w, "error", r.error);
}

void encode_members(Writer& w, const FileChunk& c) {
  uuid_member(w, "job_id", c.job_id);
  uuid_member(w, "file_id", c.file_id);
  text_member(w, "relative_path", c.relative_path);
  u64_member(w, "offset", c.offset);
  // Goes out as a JSON string just as it is stored, so raw file bytes have to be turned into text
  // beforehand, which is what file_data_base64 does.
  text_member(w, "data", c.data);
  u64_member(w, "file_size", c.file_size);
  serialize_last_field(w, c.last);
}

void encode_members(Writer& w, const Report& r) {
  text_member(w, "report", report_tag(r));
  // Each alternative needs an encode_members overload of its own. Without one, the body could
  // convert implicitly back to a Report and this function would call itself without end. An
  // acknowledgement comes out as "report":"command_ack", followed by command_id, accepted and
  // message.
  std::visit([&w](const auto& body) { encode_members(w, body); }, r);
}

std::string file_data_base64(std::span<const uint8_t> piece) {
  // EVP_EncodeBlock takes an int length and writes no line breaks, then a NUL that is not kept;
  // blocks of a multiple of 3 bytes keep the padding at the very end.
  constexpr std::size_t kBlock = 3 << 20;
  // Four characters for each started group of 3 bytes, and one more for the NUL: 4 bytes of input
  // need 4 * 2 + 1 = 9, of which 8 are kept.
  std::string out(4 * ((piece.size() + 2) / 3) + 1, '\0');
  std::size_t written = 0;
  for (std::size_t at = 0; at < piece.size(); at += kBlock) {
    const std::size_t n = std::min(kBlock, piece.size() - at);
    // The returned length leaves out the NUL, so the next block starts on top of it and no NUL
    // ends up inside the text.
    written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                        piece.data() + at, static_cast<int>(n)));
  }
  // Cuts off the last NUL. For an empty piece the loop never runs, written is 0 and the result is
  // an empty string.
  out.resize(written);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Diagnostic form of a cell

void debug(std::string& out, const Cell& c) {
  // Appends a text that names the cell's type along with its value, such as Int(5), Float(2.0) or
  // Bytes([1, 2]). It is not JSON, and the final branch is the one for bytes.
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Cell::Null>) {
          out += "Null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "Bool(true)" : "Bool(false)";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out += "Int(";
          out += std::to_string(v);
          out += ')';
        } else if constexpr (std::is_same_v<T, double>) {
          out += "Float(";
          // NaN must be caught before append_f64, whose formatting works on the digits of a
          // number. Unlike encode, which writes null for all three, this keeps NaN, inf and -inf
          // apart.
          if (std::isnan(v))
            out += "NaN";
          else if (std::isinf(v))
            out += v > 0 ? "inf" : "-inf";
          else
            json::append_f64(out, v);
          out += ')';
        } else if constexpr (std::is_same_v<T, Cell::Decimal>) {
          out += "Decimal(";
          json::debug_str(out, v.value);
          out += ')';
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += "Text(";
          json::debug_str(out, v);
          out += ')';
        } else if constexpr (std::is_same_v<T, Cell::Timestamp>) {
          out += "Timestamp(";
          json::debug_str(out, v.value);
          out += ')';
        } else {
          out += "Bytes([";
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ", ";
            out += std::to_string(v[i]);
          }
          out += "])";
        }
      },
      c.value);
}

std::string fmt_cell(const Cell& c) {
  std::string out;
  debug(out, c);
  return out;
}

}  // namespace pellox_channel::protocol

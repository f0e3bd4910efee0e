// Reports: everything the connector tells the control plane besides enrollment and heartbeats
// (job states, row batches, command acknowledgements, node responses, file pieces), with the
// typed row cells and catalogue records they carry. Outbound only: built and encoded, never read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/cursor.hpp"
#include "protocol/json.hpp"
#include "protocol/uuid.hpp"

namespace pellox_channel::protocol {

// ---------------------------------------------------------------------------------------------
// Tabular values

struct ResultColumn {
  std::string name;
  std::string source_type;
  std::optional<std::string> land_type;  // omitted when absent
  bool operator==(const ResultColumn&) const = default;
};

enum class CellType : uint8_t { Null, Bool, Int, Float, Decimal, Text, Timestamp, Bytes };

// One value of a row: {"t":"int","v":5}. A non-finite float is written with "v":null.
// Kept to one small variant (40 bytes) because batches hold many thousands of them.
struct Cell {
  struct Null {
    bool operator==(const Null&) const = default;
  };
  struct Decimal {
    std::string value;  // exact decimal text
    bool operator==(const Decimal&) const = default;
  };
  struct Timestamp {
    std::string value;  // as the engine driver renders it
    bool operator==(const Timestamp&) const = default;
  };
  // Alternatives in CellType order.
  using Value = std::variant<Null, bool, int64_t, double, Decimal, std::string, Timestamp, std::vector<uint8_t>>;
  Value value;

  static Cell null() { return Cell{}; }
  static Cell boolean(bool b) { return Cell{Value(std::in_place_index<1>, b)}; }
  static Cell integer(int64_t n) { return Cell{Value(std::in_place_index<2>, n)}; }
  static Cell float64(double d) { return Cell{Value(std::in_place_index<3>, d)}; }
  static Cell decimal(std::string s) { return Cell{Value(std::in_place_index<4>, Decimal{std::move(s)})}; }
  static Cell text(std::string s) { return Cell{Value(std::in_place_index<5>, std::move(s))}; }
  static Cell timestamp(std::string s) { return Cell{Value(std::in_place_index<6>, Timestamp{std::move(s)})}; }
  static Cell bytes(std::vector<uint8_t> b) { return Cell{Value(std::in_place_index<7>, std::move(b))}; }

  CellType type() const { return static_cast<CellType>(value.index()); }
  bool operator==(const Cell&) const = default;
};

using Row = std::vector<Cell>;

// About the size of a cell in a report's JSON ({"t":"text","v":"..."}), never much below it: a
// frame of kCellJsonFrame bytes and the value's own: kScalarJsonSize for a null, bool, int or
// float, the text of a decimal or timestamp, a text's escaped_json_size, four bytes a byte of
// bytes. A reader that knows its values' texts sizes a row by the same rule without its cells.
inline constexpr std::size_t kCellJsonFrame = 16;
inline constexpr std::size_t kScalarJsonSize = 8;
// Every byte that JSON may write escaped counted as six.
std::size_t escaped_json_size(std::string_view text);
std::size_t cell_json_size(const Cell& c);
// A row's: its values' sizes, `cells` frames, a comma after each cell and the brackets.
constexpr std::size_t row_json_size(std::size_t cells, std::size_t values) {
  return 2 + cells * (kCellJsonFrame + 1) + values;
}
std::size_t row_json_size(const Row& row);

// ---------------------------------------------------------------------------------------------
// Catalogue and query results

struct TableSummary {
  std::string schema;
  std::string name;
  int64_t approx_rows = 0;
  bool operator==(const TableSummary&) const = default;
};

struct ColumnDescription {
  std::string name;
  std::string data_type;
  bool nullable = false;
  bool cursor_candidate = false;
  std::optional<uint32_t> pk_position;  // null when not in the primary key
  // The rest are omitted when absent.
  std::optional<bool> unique;
  std::optional<std::string> default_value;  // member "default"
  std::optional<int64_t> max_length;
  std::optional<int32_t> numeric_precision;
  std::optional<int32_t> numeric_scale;
  std::optional<bool> identity;
  std::optional<bool> generated;
  std::optional<std::string> comment;
  bool operator==(const ColumnDescription&) const = default;
};

struct IndexDescription {
  std::string name;
  bool unique = false;
  bool primary = false;
  std::vector<std::string> columns;
  std::optional<std::string> kind;  // omitted when absent
  bool operator==(const IndexDescription&) const = default;
};

struct ForeignKeyDescription {
  std::string name;
  std::vector<std::string> columns;
  std::string ref_schema;
  std::string ref_table;
  std::vector<std::string> ref_columns;
  std::optional<std::string> on_delete;  // omitted when absent
  std::optional<std::string> on_update;  // omitted when absent
  bool operator==(const ForeignKeyDescription&) const = default;
};

struct CheckConstraint {
  std::string name;
  std::string definition;
  bool operator==(const CheckConstraint&) const = default;
};

struct TableDescription {
  std::string schema;
  std::string name;
  std::optional<std::string> comment;  // omitted when absent
  int64_t approx_rows = 0;
  std::optional<int64_t> size_bytes;   // omitted when absent
  std::vector<ColumnDescription> columns;
  std::vector<IndexDescription> indexes;
  std::vector<ForeignKeyDescription> foreign_keys;
  std::vector<CheckConstraint> check_constraints;
  bool operator==(const TableDescription&) const = default;
};

struct QueryResult {
  std::vector<ResultColumn> columns;
  std::vector<Row> rows;
  bool truncated = false;
  std::optional<uint64_t> rows_affected;  // null when the engine reports none
  bool operator==(const QueryResult&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Filesystem results

enum class FsKind : uint8_t { File, Dir, Symlink, Other };

struct FsEntry {
  std::string name;
  std::string path;
  FsKind kind = FsKind::File;
  std::optional<uint64_t> size_bytes;       // omitted when absent
  std::optional<int64_t> mtime_epoch_secs;  // omitted when absent
  bool operator==(const FsEntry&) const = default;
};

struct FsListing {
  std::vector<FsEntry> entries;
  bool truncated = false;
  bool operator==(const FsListing&) const = default;
};

struct FsLargestFile {
  std::string path;
  uint64_t size_bytes = 0;
  bool operator==(const FsLargestFile&) const = default;
};

struct FsExtensionStat {
  std::string extension;
  uint64_t count = 0;
  uint64_t bytes = 0;
  bool operator==(const FsExtensionStat&) const = default;
};

struct FsSummary {
  uint64_t file_count = 0;
  uint64_t dir_count = 0;
  uint64_t total_bytes = 0;
  bool truncated = false;
  std::optional<std::string> truncated_reason;  // omitted when absent
  std::vector<FsLargestFile> largest;
  std::vector<FsExtensionStat> by_extension;
  uint32_t max_depth = 0;
  bool operator==(const FsSummary&) const = default;
};

struct FsGrepMatch {
  std::string path;
  uint64_t line_number = 0;
  std::string line;
  bool operator==(const FsGrepMatch&) const = default;
};

struct FsGrepResult {
  std::vector<FsGrepMatch> matches;
  uint64_t files_scanned = 0;
  uint64_t files_matched = 0;
  bool truncated = false;
  bool operator==(const FsGrepResult&) const = default;
};

// ---------------------------------------------------------------------------------------------
// The answer a node response carries: {"kind":"tables","tables":[...]}.

struct ResponsePayload {
  struct Connections {
    std::vector<std::string> connections;
    bool operator==(const Connections&) const = default;
  };
  struct Tables {
    std::vector<TableSummary> tables;
    bool operator==(const Tables&) const = default;
  };
  struct Columns {
    std::vector<ColumnDescription> columns;
    bool operator==(const Columns&) const = default;
  };
  struct TableDescription {
    protocol::TableDescription table;
    bool operator==(const TableDescription&) const = default;
  };
  struct QueryResult {
    protocol::QueryResult result;
    bool operator==(const QueryResult&) const = default;
  };
  struct Filesystems {
    std::vector<std::string> filesystems;
    bool operator==(const Filesystems&) const = default;
  };
  struct FsListing {
    protocol::FsListing listing;
    bool operator==(const FsListing&) const = default;
  };
  struct FsSummary {
    protocol::FsSummary summary;
    bool operator==(const FsSummary&) const = default;
  };
  struct FsGrepResult {
    protocol::FsGrepResult result;
    bool operator==(const FsGrepResult&) const = default;
  };
  // Alternatives in "kind" index order.
  std::variant<Connections, Tables, Columns, TableDescription, QueryResult, Filesystems, FsListing,
               FsSummary, FsGrepResult>
      kind;
  bool operator==(const ResponsePayload&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Report bodies

enum class JobState : uint8_t { Accepted, Running, Completed, Failed, Stopped };

struct JobStatus {
  Uuid job_id;
  JobState state = JobState::Accepted;
  uint64_t rows_emitted = 0;
  std::optional<Cursor> cursor;        // null when absent
  std::optional<std::string> message;  // null when absent
  bool operator==(const JobStatus&) const = default;
};

struct RowBatch {
  Uuid job_id;
  uint64_t seq = 0;
  std::vector<ResultColumn> columns;
  std::vector<Row> rows;
  std::optional<Cursor> cursor;  // null when absent
  bool last = false;
  bool operator==(const RowBatch&) const = default;
};

struct CommandAck {
  Uuid command_id;
  bool accepted = false;
  std::optional<std::string> message;  // null when absent
  bool operator==(const CommandAck&) const = default;
};

// The request task sets exactly one of payload and error; the record writes whatever it holds.
struct NodeResponse {
  Uuid request_id;
  std::optional<ResponsePayload> payload;  // null when absent
  std::optional<std::string> error;        // null when absent
  bool operator==(const NodeResponse&) const = default;
};

struct FileChunk {
  Uuid job_id;
  Uuid file_id;
  std::string relative_path;
  uint64_t offset = 0;
  std::string data;  // standard base64 with "=" padding, no line breaks (file_data_base64)
  uint64_t file_size = 0;
  bool last = false;
  bool operator==(const FileChunk&) const = default;
};

// Alternatives in "report" tag order; the `Response` variant carries a NodeResponse.
using Report = std::variant<JobStatus, RowBatch, CommandAck, NodeResponse, FileChunk>;

// ---------------------------------------------------------------------------------------------
// Encoding (compact JSON into the writer; none can fail)

std::string_view job_state_name(JobState s);  // "accepted", ...
std::string_view fs_kind_name(FsKind k);      // "file", "dir", "symlink", "other"
std::string_view cell_type_name(CellType t);  // "null", "bool", ...
std::string_view report_tag(const Report& r);  // "job_status", ..., "response", "file_chunk"

// Whole objects.
void encode(json::Writer& w, const Cell& c);
void encode(json::Writer& w, const ResultColumn& c);
void encode(json::Writer& w, const TableSummary& t);
void encode(json::Writer& w, const ColumnDescription& c);
void encode(json::Writer& w, const IndexDescription& i);
void encode(json::Writer& w, const ForeignKeyDescription& f);
void encode(json::Writer& w, const CheckConstraint& c);
void encode(json::Writer& w, const TableDescription& t);
void encode(json::Writer& w, const QueryResult& q);
void encode(json::Writer& w, const FsEntry& e);
void encode(json::Writer& w, const FsListing& l);
void encode(json::Writer& w, const FsLargestFile& f);
void encode(json::Writer& w, const FsExtensionStat& s);
void encode(json::Writer& w, const FsSummary& s);
void encode(json::Writer& w, const FsGrepMatch& m);
void encode(json::Writer& w, const FsGrepResult& r);
void encode(json::Writer& w, const ResponsePayload& p);

// Members written into an object the caller has opened (the ClientFrame writer opens it and
// writes "type" first): "report" and the body's members, in order.
void encode_members(json::Writer& w, const Report& r);
void encode_members(json::Writer& w, const JobStatus& s);
void encode_members(json::Writer& w, const RowBatch& b);
void encode_members(json::Writer& w, const CommandAck& a);
void encode_members(json::Writer& w, const NodeResponse& r);
void encode_members(json::Writer& w, const FileChunk& c);

// Member writers shared by several records.
void serialize_response_payload(json::Writer& w, const ResponsePayload& p);  // the object
void serialize_result_columns(json::Writer& w, const std::vector<ResultColumn>& cols);  // "columns"
void serialize_rows(json::Writer& w, const std::vector<Row>& rows);                     // "rows"
void serialize_column_descriptions(json::Writer& w, const std::vector<ColumnDescription>& cols);
void serialize_check_constraints(json::Writer& w, const std::vector<CheckConstraint>& checks);
void serialize_message_field(json::Writer& w, const std::optional<std::string>& message);
void serialize_last_field(json::Writer& w, bool last);

// File data as a FileChunk carries it: standard base64, "=" padding, no line breaks.
std::string file_data_base64(std::span<const uint8_t> piece);

// ---------------------------------------------------------------------------------------------
// Diagnostic forms: `Null`, `Bool(true)`, `Int(5)`, `Float(1.5)`, `Decimal("1.50")`,
// `Text("x")`, `Timestamp("2024-01-02 03:04:05")`, `Bytes([1, 2])`.

void debug(std::string& out, const Cell& c);
std::string fmt_cell(const Cell& c);

}  // namespace pellox_channel::protocol

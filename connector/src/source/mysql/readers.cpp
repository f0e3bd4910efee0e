/*
 * Reads a table as rows of JSON text built by the server, either as one streamed statement or as
 * ordered pages, and hands them on in batches of cells. A paged read is a loop: page_query turns
 * the current cursor into a WHERE clause with bound parameters, next_cursor derives a new cursor
 * from the rows that come back, and that cursor bounds the next page. A cursor from an earlier run
 * goes through session_times first, because the page predicate drops any zone the value carries.
 * The snapshot path keeps one connection for its whole stream and has no cursor, while the paged
 * path borrows a connection for each page.
 */
#include "source/mysql/readers.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "runtime/queue.hpp"

namespace pellox_connect::source::mysql {

// Batches are built into named locals before they are sent: g++ 12 mishandles a braced
// temporary inside a co_await expression.

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Batches grow as rows arrive: batch_rows may be as large as 2^32 - 1.
constexpr std::size_t kMaxReserve = 8192;

// When a parsed cursor time has this offset, in_utc returns its datetime without asking the
// server.
constexpr std::string_view kUtcOffset = "+00:00";

// Writes two digits a byte, high half first, so the bytes 0A FF become "0AFF" and no bytes give an
// empty text.
std::string hex_upper(const std::vector<uint8_t>& bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

// A plain decimal number as JSON writes a DECIMAL value: optional minus, digits, optional
// fraction. Sent as a decimal parameter, it is compared exactly with a decimal column.
bool plain_decimal(std::string_view t) {
  // "-12.50" and "7" pass. An empty text, "-", ".5", "5.", "+1" and "1e3" do not, and key_param
  // then sends the value as text.
  if (!t.empty() && t.front() == '-') t.remove_prefix(1);
  auto dot = t.find('.');
  auto whole = t.substr(0, dot);
  auto fraction = dot == std::string_view::npos ? std::string_view{} : t.substr(dot + 1);
  auto all_digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (whole.empty() || !all_digits(whole)) return false;
  if (dot != std::string_view::npos && (fraction.empty() || !all_digits(fraction))) return false;
  return true;
}

// The whole text must be one signed 64-bit number: "12a", "+5" and 9223372036854775808 all give
// nothing instead of a partial or wrapped value.
std::optional<int64_t> integer_text(std::string_view t) {
  if (t.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

// A keyset value as the parameter of its column's placeholder.
Param key_param(const KeysetColumn& col, const protocol::CursorScalar& s) {
  // The type of the saved value picks the parameter type. The column's own type matters only for a
  // value saved as text.
  return std::visit(
      [&](const auto& v) -> Param {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, protocol::CursorScalar::Integer>) return Param::integer(v.value);
        else if constexpr (std::is_same_v<V, protocol::CursorScalar::Timestamp>) return Param::text(timestamp_literal(v.value).datetime);
        else if constexpr (std::is_same_v<V, protocol::CursorScalar::Bytes>) return Param::text(hex_upper(v.value));
        else {
          // next_cursor saves decimal and bit keys as text, so their numeric type has to be
          // recovered here from the column's data type.
          if (col.kind == KeyKind::Other) {
            if (col.data_type == "decimal" && plain_decimal(v.value)) return Param::decimal(v.value);
            // A bit key travels as its unsigned number; compared as text it would be a byte string.
            if (col.data_type == "bit") {
              if (auto n = integer_text(v.value)) return Param::integer(*n);
            }
          }
          return Param::text(v.value);
        }
      },
      s.kind);
}

// Keys are matched by name, so the saved cursor may list them in another order than the plan. The
// result points into the caller's vector and is null when the column has no key.
const protocol::CursorKey* find_key(const std::vector<protocol::CursorKey>& keys, std::string_view column) {
  for (const auto& k : keys) {
    if (k.column == column) return &k;
  }
  return nullptr;
}

void keyset_where(const IncrementalPlan& plan, const std::vector<protocol::CursorKey>& keys, std::string_view op,
                  PageQuery& q) {
  // Everything is collected before q is touched, so the early return leaves it with neither a
  // WHERE clause nor stray parameters.
  std::vector<Param> values;
  std::vector<std::string> placeholders;
  for (const auto& col : plan.keyset_columns) {
    const auto* key = find_key(keys, col.name);
    if (!key) return;  // an incomplete keyset starts again at the beginning of the table
    values.push_back(key_param(col, key->value));
    placeholders.push_back(col.placeholder);
  }
  q.sql += " WHERE " + keyset_predicate_sql(quote_keyset_names(plan.keyset_columns), placeholders, op);
  // Term i binds the values of columns 1..i.
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The predicate repeats the leading columns in each term, so values x, y, z are pushed as x,
    // x, y, x, y, z. This order must follow the placeholders in keyset_predicate_sql.
    for (std::size_t j = 0; j <= i; ++j) q.params.push_back(values[j]);
  }
}

// Bounds the page on the cursor column alone. A keyset cursor can arrive here when the plan has no
// keyset columns; then only the key of the cursor column is used, and without one the page has no
// predicate.
void single_where(const IncrementalPlan& plan, const protocol::Cursor& cursor, std::string_view op, PageQuery& q) {
  const std::string col = quote_ident(plan.cursor_column);
  // The cast makes the server compare a date and time with microseconds, not a string. Only the
  // datetime part is bound, so a zoned value must already be in UTC.
  auto with_time = [&](const std::string& value) {
    q.sql += fmt::format(" WHERE {} {} CAST(? AS DATETIME(6))", col, op);
    q.params.push_back(Param::text(timestamp_literal(value).datetime));
  };
  auto with_param = [&](Param p) {
    q.sql += fmt::format(" WHERE {} {} ?", col, op);
    q.params.push_back(std::move(p));
  };
  if (const auto* t = std::get_if<protocol::Cursor::Timestamp>(&cursor.kind)) return with_time(t->value);
  if (const auto* i = std::get_if<protocol::Cursor::Integer>(&cursor.kind)) return with_param(Param::integer(i->value));
  const auto* ks = std::get_if<protocol::Cursor::Keyset>(&cursor.kind);
  if (!ks) return;  // row_version: no predicate
  const auto* key = find_key(ks->keys, plan.cursor_column);
  if (!key) return;
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, protocol::CursorScalar::Integer>) with_param(Param::integer(v.value));
        else if constexpr (std::is_same_v<V, protocol::CursorScalar::Timestamp>) with_time(v.value);
        else if constexpr (std::is_same_v<V, protocol::CursorScalar::Text>) with_param(Param::text(v.value));
      },
      key->value.kind);
}

// Refuses what an int64 cannot hold exactly: 9223372036854775808 would turn negative in the cast,
// and a number classed as a float gives nothing.
std::optional<int64_t> json_i64(json::ValueRef v) {
  if (!v.is_number()) return std::nullopt;
  switch (v.number_class()) {
    case json::NumberClass::PosInt:
      if (v.as_u64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(v.as_u64());
    case json::NumberClass::NegInt:
      return v.as_i64();
    case json::NumberClass::Float:
      return std::nullopt;
  }
  return std::nullopt;
}

// The key text of a Bytes or Other column: numbers keep their exact JSON text, never a double.
std::string other_key_text(json::ValueRef v) {
  switch (v.kind()) {
    case json::Kind::String:
      return std::string(v.as_string());
    case json::Kind::Bool:
      return v.as_bool() ? "true" : "false";
    case json::Kind::Number:
      return std::string(v.number_text());
    default:
      return json::to_compact(v);
  }
}

// The caller reuses one document for all its rows, so a reference into a row must not be kept past
// the next call.
Status parse_row(json::Document& doc, std::string_view text) {
  if (auto s = doc.reparse(text); !s) return fail(std::move(s.error()));
  if (!doc.root().is_object()) return fail("row json was not an object");
  return {};
}

// The server gives NULL for a JSON_OBJECT longer than its max_allowed_packet (with only a
// warning): the failure names that cause, with the limit read on a connection of its own (the
// row's may still be streaming).
awaitable<std::string> oversized_row(Pool& pool) {
  // This word stays in the message when no connection or no answer is to be had, so the row's
  // failure is still reported.
  std::string limit = "unknown";
  if (auto conn = co_await pool.acquire()) {
    if (auto r = co_await (*conn)->query("SELECT @@max_allowed_packet"); r && !r->rows.empty() && r->rows[0].at(0)) {
      limit = *r->rows[0][0];
    }
  }
  co_return fmt::format(
      "a row's JSON text is longer than the server's max_allowed_packet ({} bytes), so the server returned NULL for "
      "it; raise max_allowed_packet on the server, or leave the largest columns out of the job's columns",
      limit);
}

// A TIMESTAMP column's cursor value as the UTC time the reader's sessions compare it in. One
// with a zone names its instant. One without is local time in the server's default zone, as
// readers that used the server's zone saved it (and as a job may give it): in a fall-back hour
// that text names two instants, and the earlier is taken, so that a resumed read repeats rows
// rather than skip them. Each shift a zone has made is at most two hours, in half hours.
awaitable<Result<std::string>> in_utc(Connection& conn, const std::string& value) {
  CursorTime t = timestamp_literal(value);
  if (t.offset == kUtcOffset) co_return t.datetime;
  // The datetime fills the first mark of either statement. The second mark takes the offset, or
  // the same datetime again for the check in the zone-less query.
  std::vector<Param> params{Param::text(t.datetime)};
  std::string_view sql = "SELECT CAST(CONVERT_TZ(CAST(? AS DATETIME(6)), ?, '+00:00') AS CHAR)";
  if (t.offset) {
    params.push_back(Param::text(*t.offset));
  } else {
    params.push_back(Param::text(t.datetime));
    // Each candidate is the converted time less m minutes, kept if it maps back to the same local
    // text. Where clocks fall from +02:00 to +01:00, 02:30 may convert to 01:30 UTC; m = 60 gives
    // 00:30 UTC, which also reads 02:30, and MIN picks it. The m = 0 row is kept unconditionally,
    // so a local time skipped in spring still gets an answer.
    sql =
        "SELECT CAST(MIN(u) AS CHAR) FROM (SELECT m, CONVERT_TZ(CAST(? AS DATETIME(6)), @@global.time_zone, '+00:00') "
        "- INTERVAL m MINUTE AS u FROM (SELECT 0 AS m UNION ALL SELECT 30 UNION ALL SELECT 60 UNION ALL SELECT 90 "
        "UNION ALL SELECT 120) AS d) AS c WHERE m = 0 OR CONVERT_TZ(u, '+00:00', @@global.time_zone) = "
        "CAST(? AS DATETIME(6))";
  }
  MY_CO_TRY(res, co_await conn.query(sql, params));
  // CONVERT_TZ gives NULL for a zone the server does not know. Failing here keeps an unconverted
  // time from being used as the bound.
  if (res.rows.empty() || !res.rows[0].at(0)) {
    co_return fail(fmt::format("cursor timestamp '{}' cannot be converted to UTC on the server", value));
  }
  co_return std::move(*res.rows[0][0]);
}

// A TIMESTAMP value read in a UTC session, as the instant it is.
std::string instant(std::string_view utc_text) { return std::string(utc_text) + "Z"; }

}  // namespace

// TIMESTAMP columns are shown and compared in the session's zone. The Z that next_cursor appends
// and the UTC bound of a page are right only on a session where this has run.
awaitable<Status> utc_session(Connection& conn) { co_return co_await conn.execute("SET time_zone = '+00:00'"); }

std::string keyset_predicate_sql(const std::vector<std::string>& names, const std::vector<std::string>& placeholders,
                                 std::string_view op) {
  // (a, b, c) op (x, y, z) is  a > x OR (a = x AND b > y) OR (a = x AND b = y AND c op z).
  std::vector<std::string> terms;
  // For two columns and ">=" the result is (a > ? OR (a = ? AND b >= ?)). Only the last column
  // takes op: "a >= ?" in the first term would let back in rows with an equal a and a smaller b.
  // Both lists must have the same length and at least one entry.
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::vector<std::string> parts;
    for (std::size_t j = 0; j < i; ++j) parts.push_back(fmt::format("{} = {}", names[j], placeholders[j]));
    const std::string_view last = i + 1 == names.size() ? op : std::string_view(">");
    parts.push_back(fmt::format("{} {} {}", names[i], last, placeholders[i]));
    terms.push_back(parts.size() == 1 ? parts[0] : fmt::format("({})", fmt::join(parts, " AND ")));
  }
  return fmt::format("({})", fmt::join(terms, " OR "));
}

std::string snapshot_sql(const SnapshotPlan& plan) {
  // The result has a single column, the row's JSON as text, which the readers take by index 0.
  // There is no ORDER BY, so rows come in whatever order the server reads them.
  return fmt::format("SELECT CAST({} AS CHAR) FROM {}.{}", plan.json_expr, quote_ident(plan.schema), quote_ident(plan.table));
}

PageQuery page_query(const IncrementalPlan& plan, const std::optional<protocol::Cursor>& current, bool first,
                     uint32_t n) {
  PageQuery q;
  q.sql = fmt::format("SELECT CAST({} AS CHAR) FROM {}.{}", plan.json_expr, quote_ident(plan.schema), quote_ident(plan.table));
  // The first page includes rows equal to the saved position, so they are read again. Later pages
  // start strictly after the last row already sent: ">= 100" first, then "> 200" once a page has
  // ended at 200.
  std::string_view op = first ? ">=" : ">";
  if (current) {
    const auto* ks = std::get_if<protocol::Cursor::Keyset>(&current->kind);
    if (ks && !plan.keyset_columns.empty()) keyset_where(plan, ks->keys, op, q);
    else single_where(plan, *current, op, q);
  }
  // The order must agree with the predicate's columns, because the last row of a page is taken as
  // the position from which the next one continues.
  q.sql += fmt::format(" ORDER BY {} LIMIT {}", plan.order_by, n);
  return q;
}

// Called for the rows of a page in turn, so the last row decides the cursor. With keyset columns
// it records a value for each of them, otherwise just the cursor column.
Result<std::optional<protocol::Cursor>> next_cursor(const IncrementalPlan& plan, json::ValueRef row,
                                                    const std::optional<protocol::Cursor>& previous) {
  if (!plan.keyset_columns.empty()) {
    protocol::Cursor::Keyset ks;
    ks.keys.reserve(plan.keyset_columns.size());
    for (const auto& col : plan.keyset_columns) {
      auto v = row.find(col.name);
      // A keyset with a gap would make keyset_where drop its predicate and restart the table, so a
      // missing column is an error here.
      if (!v) return fail(fmt::format("keyset column '{}' missing from row", col.name));
      protocol::CursorScalar scalar;
      switch (col.kind) {
        case KeyKind::Integer: {
          auto n = json_i64(*v);
          if (!n) return fail(fmt::format("keyset integer value not an integer: {}", json::to_compact(*v)));
          scalar.kind = protocol::CursorScalar::Integer{*n};
          break;
        }
        case KeyKind::DateTime:
          if (!v->is_string()) return fail(fmt::format("keyset timestamp value not a string: {}", json::to_compact(*v)));
          // Only a timestamp column names an instant and gets the Z. A datetime column has no
          // zone, so its text is kept as it is and later compared unchanged.
          scalar.kind = protocol::CursorScalar::Timestamp{col.data_type == "timestamp" ? instant(v->as_string())
                                                                                       : std::string(v->as_string())};
          break;
        case KeyKind::Bytes:
        case KeyKind::Other:
          scalar.kind = protocol::CursorScalar::Text{other_key_text(*v)};
          break;
      }
      ks.keys.push_back(protocol::CursorKey{col.name, std::move(scalar)});
    }
    return protocol::Cursor{std::move(ks)};
  }
  auto v = row.find(plan.cursor_column);
  // Unlike a missing keyset column, a row without the cursor column leaves the position where it
  // was.
  if (!v) return previous;
  if (plan.cursor_kind == CursorKind::DateTime) {
    if (!v->is_string()) return fail(fmt::format("cursor value not a timestamp string: {}", json::to_compact(*v)));
    if (plan.cursor_data_type == "timestamp") return protocol::Cursor{protocol::Cursor::Timestamp{instant(v->as_string())}};
    return protocol::Cursor{protocol::Cursor::Timestamp{std::string(v->as_string())}};
  }
  auto n = json_i64(*v);
  if (!n) return fail(fmt::format("cursor value not an integer: {}", json::to_compact(*v)));
  return protocol::Cursor{protocol::Cursor::Integer{*n}};
}

// Rewrites the times of timestamp columns as UTC text and leaves other values alone. The converted
// text carries no zone, so a second pass would take it for local server time and shift it again:
// run it once per saved cursor.
awaitable<Result<std::optional<protocol::Cursor>>> session_times(Connection& conn, const IncrementalPlan& plan,
                                                                 std::optional<protocol::Cursor> cursor) {
  if (!cursor) co_return cursor;
  auto zoned = [&](std::string_view column) {
    if (plan.keyset_columns.empty()) return column == plan.cursor_column && plan.cursor_data_type == "timestamp";
    for (const auto& k : plan.keyset_columns) {
      if (k.name == column) return k.data_type == "timestamp";
    }
    return false;
  };
  if (auto* t = std::get_if<protocol::Cursor::Timestamp>(&cursor->kind)) {
    if (!zoned(plan.cursor_column)) co_return cursor;
    MY_CO_TRY(converted, co_await in_utc(conn, t->value));
    t->value = std::move(converted);
  } else if (auto* ks = std::get_if<protocol::Cursor::Keyset>(&cursor->kind)) {
    for (auto& key : ks->keys) {
      if (!zoned(key.column)) continue;
      if (auto* ts = std::get_if<protocol::CursorScalar::Timestamp>(&key.value.kind)) {
        MY_CO_TRY(converted, co_await in_utc(conn, ts->value));
        ts->value = std::move(converted);
      }
    }
  }
  co_return cursor;
}

awaitable<Status> SnapshotReader::read_batches(std::optional<protocol::Cursor>, uint32_t batch_rows,
                                               BatchSender sender) {
  const uint32_t n = batch_size(batch_rows);
  const std::size_t reserve = std::min<std::size_t>(n, kMaxReserve);
  MY_CO_TRY(conn, co_await pool_->acquire());
  // While send waits for a slow receiver, nothing is fetched and the server's writes can block.
  // The timeout is set before the statement starts so that it covers the whole stream.
  if (auto s = co_await conn->execute(fmt::format("SET SESSION net_write_timeout = {}", kSnapshotNetWriteTimeoutSeconds)); !s) {
    co_return s;
  }
  if (auto s = co_await conn->start(snapshot_sql(plan_)); !s) co_return s;
  json::Document doc;
  std::vector<protocol::Row> pending;
  pending.reserve(reserve);
  for (;;) {
    MY_CO_TRY(step, co_await conn->next());
    if (step == Step::End) break;
    if (step != Step::ResultSet) continue;
    for (;;) {
      MY_CO_TRY(row, co_await conn->fetch());
      if (!row) break;
      const auto& value = (*row)[0];
      // The current connection is still in the middle of its result, so the limit is looked up
      // through the pool.
      if (!value) co_return fail(co_await oversized_row(*pool_));
      if (auto p = parse_row(doc, *value); !p) co_return p;
      pending.push_back(row_cells(plan_.batch_columns, doc.root()));
      if (pending.size() == n) {
        ExtractBatch batch{plan_.batch_columns, std::move(pending), std::nullopt, false};
        // A moved-from vector has no guaranteed content, so it is replaced before it is filled
        // again.
        pending = {};
        pending.reserve(reserve);
        // A false send means that nobody takes batches any more. The read ends as a success,
        // without a final batch.
        if (!co_await sender.send(std::move(batch))) co_return Status{};
      }
    }
  }
  // Sent even when empty, since it carries the end flag. With n = 1000, 2500 rows give batches of
  // 1000, 1000 and 500, while 2000 rows end with an empty third batch.
  ExtractBatch final_batch{plan_.batch_columns, std::move(pending), std::nullopt, true};
  co_await sender.send(std::move(final_batch));
  co_return Status{};
}

awaitable<Status> IncrementalReader::read_batches(std::optional<protocol::Cursor> cursor, uint32_t batch_rows,
                                                  BatchSender sender) {
  const uint32_t n = batch_size(batch_rows);
  std::optional<protocol::Cursor> current = std::move(cursor);
  bool first = true;
  json::Document doc;
  for (;;) {
    // The page outlives the inner block, but the connection does not: it is given up before the
    // rows are parsed and before send can wait on the receiver.
    Rows page;
    {
      MY_CO_TRY(conn, co_await pool_->acquire());
      if (first) {
        // Needed on the first page only, as later cursors come from next_cursor, whose timestamp
        // values are already in UTC.
        MY_CO_TRY(converted, co_await session_times(*conn, plan_, std::move(current)));
        current = std::move(converted);
      }
      PageQuery q = page_query(plan_, current, first, n);
      MY_CO_TRY(rows, co_await conn->query(q.sql, q.params));
      page = std::move(rows);
    }
    // Happens when nothing lies past the cursor, or when the page before was exactly full: 200
    // rows with n = 100 need a third, empty page to find the end.
    if (page.rows.empty()) {
      ExtractBatch final_batch{plan_.batch_columns, {}, std::move(current), true};
      co_await sender.send(std::move(final_batch));
      co_return Status{};
    }
    std::vector<protocol::Row> rows;
    rows.reserve(page.rows.size());
    // Starts from the current cursor, so rows that lack the cursor column do not lose the
    // position.
    std::optional<protocol::Cursor> next = current;
    for (const auto& r : page.rows) {
      const auto& value = r.at(0);
      if (!value) co_return fail(co_await oversized_row(*pool_));
      if (auto p = parse_row(doc, *value); !p) co_return p;
      rows.push_back(row_cells(plan_.batch_columns, doc.root()));
      MY_CO_TRY(derived, next_cursor(plan_, doc.root(), next));
      next = std::move(derived);
    }
    // Must be worked out before the page is cleared below; an emptied page would count as short
    // and end the read after one batch.
    const bool last = page.rows.size() < n;
    page = Rows{};  // the page's raw rows are no longer needed while the batch waits
    // The cursor is copied into the batch, not moved, because the next page still starts from it.
    ExtractBatch batch{plan_.batch_columns, std::move(rows), next, last};
    if (!co_await sender.send(std::move(batch))) co_return Status{};
    if (last) co_return Status{};
    current = std::move(next);
    // Switches the predicate to ">". With ">=" each page would begin with the row that ended the
    // one before, and with n = 1 the loop would never advance.
    first = false;
  }
}

}  // namespace pellox_connect::source::mysql

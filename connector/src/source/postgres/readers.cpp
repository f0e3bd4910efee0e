#include "source/postgres/readers.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "runtime/queue.hpp"
#include "source/spent_rows.hpp"

namespace pellox_connect::source::postgres {

// Batches are built into named locals before they are sent: g++ 12 mishandles a braced
// temporary inside a co_await expression (it is destroyed while the callee still owns a copy
// of its buffers).

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Batches grow as rows arrive: batch_rows may be as large as 2^32 - 1.
constexpr std::size_t kMaxReserve = 8192;
// A batch also ends at about this much cell memory: the job's queue holds several batches, and
// a wide table's 5000 rows would take tens of megabytes each.
constexpr std::size_t kBatchBytes = std::size_t{4} << 20;

std::string hex_bytes(const std::vector<uint8_t>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "\\x";
  out.reserve(2 + bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

std::string scalar_text(const protocol::CursorScalar& s) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, protocol::CursorScalar::Integer>) return std::to_string(v.value);
        else if constexpr (std::is_same_v<V, protocol::CursorScalar::Bytes>) return hex_bytes(v.value);
        else return v.value;
      },
      s.kind);
}

const protocol::CursorKey* find_key(const std::vector<protocol::CursorKey>& keys, std::string_view column) {
  for (const auto& k : keys) {
    if (k.column == column) return &k;
  }
  return nullptr;
}

void keyset_predicate(const IncrementalPlan& plan, const std::vector<protocol::CursorKey>& keys, std::string_view op,
                      PageQuery& q) {
  if (keys.empty()) return;
  std::vector<std::string> placeholders;
  std::vector<Param> params;
  for (std::size_t i = 0; i < plan.keyset_columns.size(); ++i) {
    const auto& col = plan.keyset_columns[i];
    const auto* key = find_key(keys, col.name);
    if (!key) return;  // an incomplete keyset starts again at the beginning of the table
    placeholders.push_back(fmt::format("${}::{}", i + 1, keyset_cast_type(col)));
    params.push_back(Param::text(scalar_text(key->value)));
  }
  q.sql += fmt::format(" WHERE ({}) {} ({})", fmt::join(quote_keyset_names(plan.keyset_columns), ", "), op,
                       fmt::join(placeholders, ", "));
  q.params = std::move(params);
}

void single_predicate(const IncrementalPlan& plan, const protocol::Cursor& cursor, std::string_view op, PageQuery& q) {
  std::string col = quote_ident(plan.cursor_column);
  const std::string_view timestamp_cast = plan.cursor_udt_name == "timestamp" ? "::timestamp" : "::timestamptz";
  auto with_text = [&](std::string value, bool timestamp) {
    q.sql += fmt::format(" WHERE {} {} $1{}", col, op, timestamp ? timestamp_cast : "");
    q.params.push_back(Param::text(std::move(value)));
  };
  auto with_int = [&](int64_t value) {
    q.sql += fmt::format(" WHERE {} {} $1", col, op);
    q.params.push_back(Param::integer(value));
  };
  if (const auto* t = std::get_if<protocol::Cursor::Timestamp>(&cursor.kind)) return with_text(t->value, true);
  if (const auto* i = std::get_if<protocol::Cursor::Integer>(&cursor.kind)) return with_int(i->value);
  const auto* ks = std::get_if<protocol::Cursor::Keyset>(&cursor.kind);
  if (!ks) return;  // row_version: no predicate
  const auto* key = find_key(ks->keys, plan.cursor_column);
  if (!key) return;
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, protocol::CursorScalar::Integer>) with_int(v.value);
        else if constexpr (std::is_same_v<V, protocol::CursorScalar::Timestamp>) with_text(v.value, true);
        else if constexpr (std::is_same_v<V, protocol::CursorScalar::Text>) with_text(v.value, false);
      },
      key->value.kind);
}

// The key text of an Other-kind column: numbers keep their exact JSON text, never a double.
std::string other_key_text(const RawValue& v) {
  switch (v.kind) {
    case RawValue::Kind::String:
      return std::string(v.string);
    case RawValue::Kind::Bool:
    case RawValue::Kind::Number:
    case RawValue::Kind::Null:
      return std::string(v.text);
    case RawValue::Kind::Nested:
      break;
  }
  return v.compact();
}

}  // namespace

std::string describe_sql(const std::string& schema, const std::string& table, const std::string& select_list) {
  return fmt::format("SELECT {} FROM {}.{} LIMIT 0", select_list, quote_ident(schema), quote_ident(table));
}

// The columns are named through the alias: a shipped column may itself be called "sub".
std::string snapshot_sql(const SnapshotPlan& plan, const std::vector<ColumnForm>& forms) {
  return fmt::format("SELECT {} FROM (SELECT {} FROM {}.{}) sub", select_expressions(plan.batch_columns, forms),
                     plan.select_list, quote_ident(plan.schema), quote_ident(plan.table));
}

PageQuery page_query(const IncrementalPlan& plan, const std::vector<ColumnForm>& forms,
                     const std::optional<protocol::Cursor>& current, bool first, uint32_t n) {
  PageQuery q;
  q.sql = fmt::format("SELECT {} FROM (SELECT {} FROM {}.{}", select_expressions(plan.batch_columns, forms),
                      plan.select_list, quote_ident(plan.schema), quote_ident(plan.table));
  std::string_view op = first ? ">=" : ">";
  if (current) {
    const auto* ks = std::get_if<protocol::Cursor::Keyset>(&current->kind);
    if (ks && !plan.keyset_columns.empty()) keyset_predicate(plan, ks->keys, op, q);
    else single_predicate(plan, *current, op, q);
  }
  q.sql += fmt::format(" ORDER BY {} LIMIT {}) sub", plan.order_by, n);
  return q;
}

namespace {

std::optional<std::size_t> position_of(const std::vector<protocol::ResultColumn>& columns, std::string_view name) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name == name) return i;
  }
  return std::nullopt;
}

// value(i): the value of keyset column i, or of the cursor column for i == npos; nothing when
// the row lacks it.
template <class Value>
Result<std::optional<protocol::Cursor>> derive_cursor(const IncrementalPlan& plan, const Value& value,
                                                      const std::optional<protocol::Cursor>& previous) {
  if (!plan.keyset_columns.empty()) {
    protocol::Cursor::Keyset ks;
    ks.keys.reserve(plan.keyset_columns.size());
    for (std::size_t i = 0; i < plan.keyset_columns.size(); ++i) {
      const auto& col = plan.keyset_columns[i];
      std::optional<RawValue> v = value(i);
      if (!v) return fail(fmt::format("keyset column '{}' missing from row", col.name));
      protocol::CursorScalar scalar;
      switch (col.kind) {
        case CursorKind::Integer: {
          auto n = raw_i64(*v);
          if (!n) return fail(fmt::format("keyset integer value not an integer: {}", v->compact()));
          scalar.kind = protocol::CursorScalar::Integer{*n};
          break;
        }
        case CursorKind::Timestamp:
          if (v->kind != RawValue::Kind::String) {
            return fail(fmt::format("keyset timestamp value not a string: {}", v->compact()));
          }
          scalar.kind = protocol::CursorScalar::Timestamp{std::string(v->string)};
          break;
        case CursorKind::Other:
          scalar.kind = protocol::CursorScalar::Text{other_key_text(*v)};
          break;
      }
      ks.keys.push_back(protocol::CursorKey{col.name, std::move(scalar)});
    }
    return protocol::Cursor{std::move(ks)};
  }
  std::optional<RawValue> v = value(std::string_view::npos);
  if (!v) return previous;
  if (plan.cursor_kind == CursorKind::Timestamp) {
    if (v->kind != RawValue::Kind::String) {
      return fail(fmt::format("cursor value not a timestamp string: {}", v->compact()));
    }
    return protocol::Cursor{protocol::Cursor::Timestamp{std::string(v->string)}};
  }
  auto n = raw_i64(*v);
  if (!n) return fail(fmt::format("cursor value not an integer: {}", v->compact()));
  return protocol::Cursor{protocol::Cursor::Integer{*n}};
}

std::string changed_message(std::string_view schema, std::string_view table) {
  return fmt::format("the columns of {}.{} changed while they were read", quote_ident(schema), quote_ident(table));
}

bool iso_dates(const Connection& conn) { return conn.parameter_status("DateStyle").starts_with("ISO"); }

// The forms of the shipped columns, from the types the server gives them.
awaitable<Result<RowShape>> describe(Connection& conn, const std::string& sql) {
  PG_CO_TRY(res, co_await conn.query(sql));
  std::vector<Oid> types;
  types.reserve(static_cast<std::size_t>(res.columns()));
  for (int i = 0; i < res.columns(); ++i) types.push_back(res.type(i));
  co_return row_shape(types, iso_dates(conn));
}

}  // namespace

CursorPositions cursor_positions(const IncrementalPlan& plan) {
  CursorPositions at;
  for (const auto& k : plan.keyset_columns) at.keyset.push_back(position_of(plan.batch_columns, k.name));
  at.cursor = position_of(plan.batch_columns, plan.cursor_column);
  return at;
}

Result<std::optional<protocol::Cursor>> next_cursor(const IncrementalPlan& plan, const RowJson& row,
                                                    const std::optional<protocol::Cursor>& previous) {
  auto value = [&](std::size_t i) {
    return row.find(i == std::string_view::npos ? plan.cursor_column : plan.keyset_columns[i].name);
  };
  return derive_cursor(plan, value, previous);
}

Result<std::optional<protocol::Cursor>> next_cursor(const IncrementalPlan& plan, const CursorPositions& at,
                                                    const std::vector<RawValue>& values,
                                                    const std::optional<protocol::Cursor>& previous) {
  auto value = [&](std::size_t i) -> std::optional<RawValue> {
    const auto& pos = i == std::string_view::npos ? at.cursor : at.keyset[i];
    if (!pos || *pos >= values.size()) return std::nullopt;
    return values[*pos];
  };
  return derive_cursor(plan, value, previous);
}

awaitable<Status> SnapshotReader::read_batches(std::optional<protocol::Cursor>, uint32_t batch_rows,
                                               BatchSender sender) {
  const uint32_t n = batch_size(batch_rows);
  const std::size_t reserve = std::min<std::size_t>(n, kMaxReserve);
  PG_CO_TRY(conn, co_await pool_->acquire());
  // One read-only transaction: the columns are described under the lock the description takes,
  // which holds them as they are until the copy has read the last row. The copy is one statement
  // for the whole table, held back as long as its consumer is: neither the session's statement
  // timeout nor its idle-in-transaction timeout may end it, for this transaction alone.
  if (auto s = co_await conn->execute("BEGIN READ ONLY; SET LOCAL statement_timeout = 0; "
                                      "SET LOCAL idle_in_transaction_session_timeout = 0");
      !s) {
    co_return fail(std::move(s.error()));
  }
  PG_CO_TRY(shape, co_await describe(*conn, describe_sql(plan_.schema, plan_.table, plan_.select_list)));
  // The rows as text, as a result would hold them, streamed: one allocation a row in libpq, not a
  // result of its own.
  const std::string sql = fmt::format("COPY ({}) TO STDOUT", snapshot_sql(plan_, shape.forms));
  RowDecoder decoder(std::move(shape));
  PG_CO_TRY(columns, co_await conn->start_copy_out(sql));
  if (static_cast<std::size_t>(columns) != decoder.columns()) co_return fail(changed_message(plan_.schema, plan_.table));
  RowFill pending = refill(spent_, reserve);
  std::vector<std::size_t> sizes;
  sizes.reserve(reserve);
  std::size_t pending_bytes = 0;
  for (;;) {
    PG_CO_TRY(line, co_await conn->copy_row());
    if (!line) break;
    if (auto d = decoder.decode_copy(*line); !d) co_return fail(std::move(d.error()));
    decoder.cells_into(pending.next());
    sizes.push_back(decoder.json_size());
    pending_bytes += decoder.bytes();
    if (pending.size() == n || pending_bytes >= kBatchBytes) {
      ExtractBatch batch{plan_.batch_columns, pending.finish(), std::nullopt, false, std::move(sizes)};
      pending = refill(spent_, reserve);
      sizes = {};
      sizes.reserve(reserve);
      pending_bytes = 0;
      if (!co_await sender.send(std::move(batch))) co_return Status{};
    }
  }
  if (auto s = co_await conn->execute("COMMIT"); !s) co_return fail(std::move(s.error()));
  ExtractBatch final_batch{plan_.batch_columns, pending.finish(), std::nullopt, true, std::move(sizes)};
  co_await sender.send(std::move(final_batch));
  co_return Status{};
}

awaitable<Status> IncrementalReader::read_batches(std::optional<protocol::Cursor> cursor, uint32_t batch_rows,
                                                  BatchSender sender) {
  const uint32_t n = batch_size(batch_rows);
  std::optional<protocol::Cursor> current = std::move(cursor);
  bool first = true;
  const CursorPositions at = cursor_positions(plan_);
  const std::string describe_text = describe_sql(plan_.schema, plan_.table, plan_.select_list);
  std::optional<RowDecoder> decoder;
  std::vector<ColumnForm> forms;
  // The page after this one, asked for from the cursor of this page's last row before this page
  // is converted: the server runs it while the rows are converted. The connection is kept from
  // page to page only while pages are asked for ahead; any other page comes through the pool,
  // which tests a connection before handing it out (the batches may have waited long).
  std::optional<Pool::Lease> conn;
  std::optional<Result<PgResult>> ahead;
  for (int attempt = 0;;) {
    PgResult res;
    if (ahead && *ahead) {
      res = std::move(**ahead);
      ahead.reset();
    } else {
      // A page asked for ahead that failed is asked for again, on a tested connection: only a
      // failure of that one is the job's.
      ahead.reset();
      conn.reset();
      PG_CO_TRY(lease, co_await pool_->acquire());
      conn.emplace(std::move(lease));
      if (decoder && decoder->iso_dates() != iso_dates(**conn)) decoder.reset();
      if (!decoder) {
        PG_CO_TRY(shape, co_await describe(**conn, describe_text));
        forms = shape.forms;
        decoder.emplace(std::move(shape));
      }
      PageQuery q = page_query(plan_, forms, current, first, n);
      PG_CO_TRY(page, co_await (*conn)->query(q.sql, q.params));
      res = std::move(page);
    }
    // A table altered since the columns were described: described again, once.
    if (!decoder->matches(res)) {
      if (++attempt > 1) co_return fail(changed_message(plan_.schema, plan_.table));
      decoder.reset();
      continue;
    }
    attempt = 0;
    const int count = res.rows();
    if (count == 0) {
      ExtractBatch final_batch{plan_.batch_columns, {}, std::move(current), true};
      co_await sender.send(std::move(final_batch));
      co_return Status{};
    }
    const bool last = static_cast<uint32_t>(count) < n;
    // Only from a cursor that the last row alone decides (a row without a cursor value carries
    // the one before it): else the next page is asked for once this one is converted.
    // A connection past the pool's lifetime goes back to it instead.
    std::optional<protocol::Cursor> asked;
    const bool young = std::chrono::steady_clock::now() - (*conn)->opened_at() < Pool::kMaxLifetime;
    if (!last && young && decoder->decode(res, count - 1)) {
      auto early = next_cursor(plan_, at, decoder->values(), std::nullopt);
      if (early && *early) {
        PageQuery q = page_query(plan_, forms, *early, false, n);
        if (co_await (*conn)->send_query(q.sql, q.params)) asked = std::move(*early);
      }
    }
    // The page is converted whole before any of it is sent, then sent in batches of at most
    // kBatchBytes, each with the cursor of its own last row.
    struct Piece {
      RowFill rows;
      std::optional<protocol::Cursor> cursor;
      std::vector<std::size_t> sizes;
    };
    std::vector<Piece> pieces;
    pieces.push_back(Piece{refill(spent_, static_cast<std::size_t>(count)), std::nullopt, {}});
    pieces.back().sizes.reserve(static_cast<std::size_t>(count));
    std::size_t piece_bytes = 0;
    std::optional<protocol::Cursor> next = current;
    for (int r = 0; r < count; ++r) {
      if (auto d = decoder->decode(res, r); !d) co_return fail(std::move(d.error()));
      if (piece_bytes >= kBatchBytes) {
        pieces.back().cursor = next;
        pieces.push_back(Piece{refill(spent_, 0), std::nullopt, {}});
        piece_bytes = 0;
      }
      decoder->cells_into(pieces.back().rows.next());
      pieces.back().sizes.push_back(decoder->json_size());
      piece_bytes += decoder->bytes();
      PG_CO_TRY(derived, next_cursor(plan_, at, decoder->values(), next));
      next = std::move(derived);
    }
    pieces.back().cursor = next;
    res = PgResult();  // the page's raw rows are no longer needed while the batches wait
    // Taken before the batches wait on the channel, so no statement stays open meanwhile. A page
    // asked for that this one's rows did not lead to is read and dropped.
    if (asked) {
      ahead = co_await (*conn)->take_query();
      if (*asked != next) ahead.reset();
    }
    // With no next page in hand the connection goes back to the pool before the batches wait.
    if (!ahead || !*ahead) conn.reset();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      ExtractBatch batch{plan_.batch_columns, pieces[i].rows.finish(), std::move(pieces[i].cursor),
                         last && i + 1 == pieces.size(), std::move(pieces[i].sizes)};
      if (!co_await sender.send(std::move(batch))) co_return Status{};
    }
    if (last) co_return Status{};
    current = std::move(next);
    first = false;
  }
}

}  // namespace pellox_connect::source::postgres

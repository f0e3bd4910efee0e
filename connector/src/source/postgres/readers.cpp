#include "source/postgres/readers.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "runtime/queue.hpp"

namespace pellox_connect::source::postgres {

// Batches are built into named locals before they are sent: g++ 12 mishandles a braced
// temporary inside a co_await expression (it is destroyed while the callee still owns a copy
// of its buffers).

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Batches grow as rows arrive: batch_rows may be as large as 2^32 - 1.
constexpr std::size_t kMaxReserve = 8192;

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

// to_jsonb(sub.*), not to_jsonb(sub): a shipped column named "sub" would shadow the row and
// its value would be read as the whole row.
std::string snapshot_sql(const SnapshotPlan& plan) {
  return fmt::format("SELECT to_jsonb(sub.*)::text AS row_json FROM (SELECT {} FROM {}.{}) sub", plan.select_list,
                     quote_ident(plan.schema), quote_ident(plan.table));
}

PageQuery page_query(const IncrementalPlan& plan, const std::optional<protocol::Cursor>& current, bool first,
                     uint32_t n) {
  PageQuery q;
  q.sql = fmt::format("SELECT to_jsonb(sub.*)::text AS row_json FROM (SELECT {} FROM {}.{}", plan.select_list,
                      quote_ident(plan.schema), quote_ident(plan.table));
  std::string_view op = first ? ">=" : ">";
  if (current) {
    const auto* ks = std::get_if<protocol::Cursor::Keyset>(&current->kind);
    if (ks && !plan.keyset_columns.empty()) keyset_predicate(plan, ks->keys, op, q);
    else single_predicate(plan, *current, op, q);
  }
  q.sql += fmt::format(" ORDER BY {} LIMIT {}) sub", plan.order_by, n);
  return q;
}

Result<std::optional<protocol::Cursor>> next_cursor(const IncrementalPlan& plan, const RowJson& row,
                                                    const std::optional<protocol::Cursor>& previous) {
  if (!plan.keyset_columns.empty()) {
    protocol::Cursor::Keyset ks;
    ks.keys.reserve(plan.keyset_columns.size());
    for (const auto& col : plan.keyset_columns) {
      auto v = row.find(col.name);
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
  auto v = row.find(plan.cursor_column);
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

awaitable<Status> SnapshotReader::read_batches(std::optional<protocol::Cursor>, uint32_t batch_rows,
                                               BatchSender sender) {
  const uint32_t n = batch_size(batch_rows);
  const std::size_t reserve = std::min<std::size_t>(n, kMaxReserve);
  PG_CO_TRY(conn, co_await pool_->acquire());
  if (auto s = co_await conn->start(snapshot_sql(plan_), {}, false); !s) co_return fail(std::move(s.error()));
  RowJson row;
  std::vector<protocol::Row> pending;
  pending.reserve(reserve);
  for (;;) {
    PG_CO_TRY(res, co_await conn->next());
    if (!res) break;
    auto st = res.status();
    if (st == PGRES_TUPLES_OK) continue;  // the statement's completion
    if (st != PGRES_SINGLE_TUPLE) co_return fail(result_error(res));
    if (auto p = row.parse(res.text(0, 0)); !p) co_return fail(std::move(p.error()));
    pending.push_back(row_cells(plan_.batch_columns, row));
    if (pending.size() == n) {
      ExtractBatch batch{plan_.batch_columns, std::move(pending), std::nullopt, false};
      pending = {};
      pending.reserve(reserve);
      if (!co_await sender.send(std::move(batch))) co_return Status{};
    }
  }
  ExtractBatch final_batch{plan_.batch_columns, std::move(pending), std::nullopt, true};
  co_await sender.send(std::move(final_batch));
  co_return Status{};
}

awaitable<Status> IncrementalReader::read_batches(std::optional<protocol::Cursor> cursor, uint32_t batch_rows,
                                                  BatchSender sender) {
  const uint32_t n = batch_size(batch_rows);
  std::optional<protocol::Cursor> current = std::move(cursor);
  bool first = true;
  RowJson row;
  for (;;) {
    PageQuery q = page_query(plan_, current, first, n);
    PgResult res;
    {
      PG_CO_TRY(conn, co_await pool_->acquire());
      PG_CO_TRY(page, co_await conn->query(q.sql, q.params));
      res = std::move(page);
    }
    const int count = res.rows();
    if (count == 0) {
      ExtractBatch final_batch{plan_.batch_columns, {}, std::move(current), true};
      co_await sender.send(std::move(final_batch));
      co_return Status{};
    }
    std::vector<protocol::Row> rows;
    rows.reserve(static_cast<std::size_t>(count));
    std::optional<protocol::Cursor> next = current;
    for (int r = 0; r < count; ++r) {
      if (auto p = row.parse(res.text(r, 0)); !p) co_return fail(std::move(p.error()));
      rows.push_back(row_cells(plan_.batch_columns, row));
      PG_CO_TRY(derived, next_cursor(plan_, row, next));
      next = std::move(derived);
    }
    res = PgResult();  // the page's raw rows are no longer needed while the batch waits
    const bool last = static_cast<uint32_t>(count) < n;
    ExtractBatch batch{plan_.batch_columns, std::move(rows), next, last};
    if (!co_await sender.send(std::move(batch))) co_return Status{};
    if (last) co_return Status{};
    current = std::move(next);
    first = false;
  }
}

}  // namespace pellox_connect::source::postgres

/*
 * Reads the rows of a planned extract from SQL Server and sends them on as batches. A snapshot
 * streams one SELECT and cuts it into batches without a cursor. An incremental read runs a loop of
 * TOP (n) pages on one connection: page_query turns the current cursor into a WHERE clause with
 * bound values, next_cursor takes the new cursor from the rows that come back, and that cursor
 * bounds the next page. The two must agree, since what next_cursor stores for a key is what
 * page_query later binds and compares. When a send returns false, either read ends without an
 * error.
 */
#include "source/sqlserver/readers.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "runtime/queue.hpp"

namespace pellox_connect::source::sqlserver {

// Batches are built into named locals before they are sent: g++ 12 mishandles a braced
// temporary inside a co_await expression.

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Caps the room set aside ahead of the rows, so a large batch size does not allocate it all at
// once; a batch may still grow past this.
constexpr std::size_t kMaxReserve = 8192;
constexpr std::size_t kFetchRows = 512;

// The pointer leads into keys and is valid as long as that vector is. Null means the cursor holds
// no value for the column, and callers then leave out the WHERE clause.
const protocol::CursorKey* find_key(const std::vector<protocol::CursorKey>& keys, std::string_view column) {
  for (const auto& k : keys)
    if (k.column == column) return &k;
  return nullptr;
}

Param timestamp_param(std::string_view value, uint8_t digits) {
  return Param::text(full_width_literal(timestamp_literal(value, digits)));
}

// The alternative stored in the cursor decides how the value is bound, not key.kind. The key adds
// the digits for a timestamp and the unicode flag for text.
Param scalar_param(const protocol::CursorScalar& s, const KeysetColumn& key) {
  return std::visit(
      [&](const auto& v) -> Param {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, protocol::CursorScalar::Integer>) return Param::integer(v.value);
        else if constexpr (std::is_same_v<V, protocol::CursorScalar::Timestamp>) return timestamp_param(v.value, key.digits);
        else if constexpr (std::is_same_v<V, protocol::CursorScalar::Text>) return Param::text(v.value, key.unicode);
        else return Param::bytes(v.value);
      },
      s.kind);
}

// Spells out "after this row" for several columns, as T-SQL has no row comparison. For keys a, b
// it gives (a > @P1) OR (a = @P1 AND b > @P2). With b alone compared by ">", rows with a larger a
// but a smaller b would be lost.
void keyset_predicate(const IncrementalPlan& plan, const std::vector<protocol::CursorKey>& keys, bool first,
                      PageQuery& q) {
  const auto& ks = plan.keyset_columns;
  std::vector<std::string> placeholders;
  std::vector<Param> params;
  // The query is written after the last key is found, so an early return leaves it with neither a
  // partial WHERE nor stray parameters. Placeholders count from 1 in key order and are reused
  // across the terms, so a value is bound once.
  for (std::size_t i = 0; i < ks.size(); ++i) {
    const auto* key = find_key(keys, ks[i].name);
    if (!key) return;  // an incomplete keyset reads from the start of the table
    params.push_back(scalar_param(key->value, ks[i]));
    // The value is bound as text; the cast makes the comparison follow uniqueidentifier order,
    // which differs from the order of the text form.
    placeholders.push_back(ks[i].kind == KeyKind::Uuid ? fmt::format("CAST(@P{} AS uniqueidentifier)", i + 1)
                                                       : fmt::format("@P{}", i + 1));
  }
  std::vector<std::string> disjuncts;
  for (std::size_t j = 0; j < ks.size(); ++j) {
    auto terms = key_equalities(ks, placeholders, 0, j);
    terms.push_back(fmt::format("{} > {}", quote_ident(ks[j].name), placeholders[j]));
    disjuncts.push_back(fmt::format("({})", fmt::join(terms, " AND ")));
  }
  // The first page also takes the row equal to the cursor. Later pages must not: with n = 1 the
  // same row would come back without end.
  if (first) disjuncts.push_back(fmt::format("({})", fmt::join(key_equalities(ks, placeholders, 0, ks.size()), " AND ")));
  q.sql += fmt::format(" WHERE ({})", fmt::join(disjuncts, " OR "));
  q.params = std::move(params);
}

// Compares the cursor column alone. With ">" this needs unique values: for n = 2 and values 7, 8,
// 8 the first page ends at 8, and "> 8" would skip the second 8. Plans whose cursor can repeat
// therefore carry keyset columns.
void single_predicate(const IncrementalPlan& plan, const protocol::Cursor& cursor, std::string_view op, PageQuery& q) {
  const std::string col = quote_ident(plan.cursor_column);
  auto plain = [&](Param p) {
    q.sql += fmt::format(" WHERE {} {} @P1", col, op);
    q.params.push_back(std::move(p));
  };
  // A rowversion is eight bytes, so the parameter is brought to binary(8) before it is compared.
  auto binary = [&](std::vector<uint8_t> b) {
    q.sql += fmt::format(" WHERE {} {} CAST(@P1 AS binary(8))", col, op);
    q.params.push_back(Param::bytes(std::move(b)));
  };
  if (const auto* i = std::get_if<protocol::Cursor::Integer>(&cursor.kind)) return plain(Param::integer(i->value));
  if (const auto* t = std::get_if<protocol::Cursor::Timestamp>(&cursor.kind))
    return plain(timestamp_param(t->value, plan.cursor_digits));
  if (const auto* r = std::get_if<protocol::Cursor::RowVersion>(&cursor.kind)) return binary(r->value);
  // What is left is taken to be a keyset, and std::get throws on anything else, so a new cursor
  // kind needs its own branch above. A keyset can meet a plan without keyset columns; its entry
  // for the cursor column is then used and the others are ignored.
  const auto& ks = std::get<protocol::Cursor::Keyset>(cursor.kind);
  const auto* key = find_key(ks.keys, plan.cursor_column);
  if (!key) return;
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, protocol::CursorScalar::Integer>) plain(Param::integer(v.value));
        else if constexpr (std::is_same_v<V, protocol::CursorScalar::Timestamp>)
          plain(timestamp_param(v.value, plan.cursor_digits));
        else if constexpr (std::is_same_v<V, protocol::CursorScalar::Text>) plain(Param::text(v.value));
        else binary(v.value);
      },
      key->value.kind);
}

std::optional<std::string> cell_text(const protocol::Cell& c) {
  if (const auto* s = std::get_if<std::string>(&c.value)) return *s;
  if (const auto* t = std::get_if<protocol::Cell::Timestamp>(&c.value)) return t->value;
  return std::nullopt;
}

// Connects and applies the job's isolation. READ UNCOMMITTED goes as a plain batch: set inside
// sp_executesql it would revert when the call returns.
awaitable<Result<Connection>> open_reader_connection(const std::string& dsn, const config::SqlServerAuth& auth,
                                                     bool read_uncommitted) {
  // dsn and auth are references held across the awaits, so they must outlive this coroutine; both
  // readers pass members of their own plan.
  auto conn = co_await connect(dsn, auth);
  if (!conn) co_return fail(std::move(conn.error()));
  if (read_uncommitted) {
    if (auto s = co_await conn->batch("SET TRANSACTION ISOLATION LEVEL READ UNCOMMITTED"); !s) co_return fail(std::move(s.error()));
  }
  co_return std::move(*conn);
}

}  // namespace

// Starts with a space so it can be appended directly to a statement. A limit of 0 is still
// written; an unset one gives no text.
std::string option_text(const std::optional<uint32_t>& max_dop) {
  return max_dop ? fmt::format(" OPTION (MAXDOP {})", *max_dop) : std::string();
}

// Covers the half-open range from..to, so equal bounds give no terms. Keys and placeholders are
// matched by position.
std::vector<std::string> key_equalities(const std::vector<KeysetColumn>& keys, const std::vector<std::string>& placeholders,
                                        std::size_t from, std::size_t to) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < to; ++i) out.push_back(fmt::format("{} = {}", quote_ident(keys[i].name), placeholders[i]));
  return out;
}

// The select list goes in as finished SQL text; schema and table are quoted here. There is no
// ORDER BY, so the rows give no position to resume from.
std::string snapshot_sql(const SnapshotPlan& plan) {
  return fmt::format("SELECT {} FROM {}.{}{}", plan.select_list, quote_ident(plan.schema), quote_ident(plan.table),
                     option_text(plan.max_dop));
}

PageQuery page_query(const IncrementalPlan& plan, const std::optional<protocol::Cursor>& current, bool first,
                     uint32_t n) {
  PageQuery where;
  if (current) {
    const auto* ks = std::get_if<protocol::Cursor::Keyset>(&current->kind);
    // A plain cursor under a keyset plan can occur on the first page alone, as next_cursor then
    // yields keysets. The ">=" rereads the rows sharing that value, since a plain cursor cannot
    // tell which of them were already sent.
    if (ks && !plan.keyset_columns.empty()) keyset_predicate(plan, ks->keys, first, where);
    else single_predicate(plan, *current, first ? ">=" : ">", where);
  }
  PageQuery q;
  // plan.order_by must sort ascending by the same columns, in the same order, as the predicate
  // compares them; otherwise TOP cuts the page at a row that does not bound the rest, and rows are
  // skipped.
  q.sql = fmt::format("SELECT TOP ({}) {} FROM {}.{}{} ORDER BY {}{}", n, plan.select_list, quote_ident(plan.schema),
                      quote_ident(plan.table), where.sql, plan.order_by, option_text(plan.max_dop));
  q.params = std::move(where.params);
  return q;
}

// Expects the row at full width, because key indexes may point past the columns that are shipped.
Result<protocol::Cursor> next_cursor(const IncrementalPlan& plan, const protocol::Row& cells) {
  if (!plan.keyset_columns.empty()) {
    protocol::Cursor::Keyset ks;
    ks.keys.reserve(plan.keyset_columns.size());
    for (const auto& key : plan.keyset_columns) {
      if (key.index >= cells.size()) return fail(fmt::format("keyset column '{}' missing from row", key.name));
      const auto& cell = cells[key.index];
      // A comparison with NULL is not true in SQL, so a NULL stored as the position would match no
      // further rows; the read fails instead.
      if (cell.type() == protocol::CellType::Null) {
        return fail(
            "keyset column value is NULL; incremental sync cannot order NULL cursor values — use a non-nullable cursor "
            "or snapshot mode (no cursor_column)");
      }
      protocol::CursorScalar scalar;
      bool ok = false;
      switch (key.kind) {
        case KeyKind::Integer:
          if (const auto* i = std::get_if<int64_t>(&cell.value)) scalar.kind = protocol::CursorScalar::Integer{*i}, ok = true;
          break;
        case KeyKind::DateTime:
          if (auto t = cell_text(cell)) scalar.kind = protocol::CursorScalar::Timestamp{*t}, ok = true;
          break;
        case KeyKind::Uuid:
          if (const auto* s = std::get_if<std::string>(&cell.value)) scalar.kind = protocol::CursorScalar::Text{*s}, ok = true;
          break;
        // Strings, decimals and integers are all carried as text here, so an integer 42 becomes
        // "42".
        case KeyKind::Other:
          if (const auto* s = std::get_if<std::string>(&cell.value)) scalar.kind = protocol::CursorScalar::Text{*s}, ok = true;
          else if (const auto* d = std::get_if<protocol::Cell::Decimal>(&cell.value))
            scalar.kind = protocol::CursorScalar::Text{d->value}, ok = true;
          else if (const auto* i = std::get_if<int64_t>(&cell.value))
            scalar.kind = protocol::CursorScalar::Text{std::to_string(*i)}, ok = true;
          break;
      }
      if (!ok) return fail(fmt::format("keyset cell {} does not match its column kind", protocol::fmt_cell(cell)));
      ks.keys.push_back(protocol::CursorKey{key.name, std::move(scalar)});
    }
    return protocol::Cursor{std::move(ks)};
  }
  if (plan.cursor_index >= cells.size()) return fail(fmt::format("keyset column '{}' missing from row", plan.cursor_column));
  const auto& cell = cells[plan.cursor_index];
  if (cell.type() == protocol::CellType::Null) {
    return fail(
        "cursor column value is NULL; incremental sync cannot order NULL cursor values — use a non-nullable cursor or "
        "snapshot mode (no cursor_column)");
  }
  // A matching cell returns from its case; leaving the switch means the cell does not fit the
  // planned kind, which is an error.
  switch (plan.cursor_kind) {
    case CursorKind::RowVersion:
      if (const auto* b = std::get_if<std::vector<uint8_t>>(&cell.value)) return protocol::Cursor{protocol::Cursor::RowVersion{*b}};
      break;
    case CursorKind::DateTime:
      if (auto t = cell_text(cell)) return protocol::Cursor{protocol::Cursor::Timestamp{*t}};
      break;
    case CursorKind::Integer:
      if (const auto* i = std::get_if<int64_t>(&cell.value)) return protocol::Cursor{protocol::Cursor::Integer{*i}};
      break;
    case CursorKind::Unsupported:
      break;
  }
  return fail(fmt::format("cursor cell {} does not match its column kind", protocol::fmt_cell(cell)));
}

awaitable<Status> SnapshotReader::read_batches(std::optional<protocol::Cursor>, uint32_t batch_rows, BatchSender sender) {
  const uint32_t n = batch_size(batch_rows);
  const std::size_t reserve = std::min<std::size_t>(n, kMaxReserve);
  auto conn = co_await open_reader_connection(plan_.dsn, plan_.auth, plan_.read_uncommitted);
  if (!conn) co_return fail(std::move(conn.error()));
  if (auto s = co_await conn->start(snapshot_sql(plan_)); !s) co_return fail(std::move(s.error()));
  std::vector<ClientColumn> columns;
  std::vector<protocol::Row> pending;
  pending.reserve(reserve);
  for (;;) {
    // Asks for no more than the batch still lacks. With n = 1000 and full chunks that is 512, then
    // 488. Sending at n keeps pending below n, so the subtraction does not wrap.
    auto chunk = co_await conn->next(std::min<std::size_t>(n - pending.size(), kFetchRows));
    if (!chunk) co_return fail(std::move(chunk.error()));
    if (chunk->end) break;
    if (chunk->new_result) columns = std::move(chunk->columns);
    for (auto& values : chunk->rows) {
      pending.push_back(row_to_cells(columns, values));
    }
    if (pending.size() >= n) {
      ExtractBatch batch{plan_.batch_columns, std::move(pending), std::nullopt, false};
      // The vector was moved from, so it is put back to a known empty state before reuse.
      pending = {};
      pending.reserve(reserve);
      if (!co_await sender.send(std::move(batch))) co_return Status{};
    }
  }
  // Sent even when empty, to carry the final flag: 1000 rows with n = 1000 give one full batch and
  // then an empty final one.
  ExtractBatch final_batch{plan_.batch_columns, std::move(pending), std::nullopt, true};
  co_await sender.send(std::move(final_batch));
  co_return Status{};
}

awaitable<Status> IncrementalReader::read_batches(std::optional<protocol::Cursor> cursor, uint32_t batch_rows,
                                                  BatchSender sender) {
  const uint32_t n = batch_size(batch_rows);
  auto conn = co_await open_reader_connection(plan_.dsn, plan_.auth, plan_.read_uncommitted);
  if (!conn) co_return fail(std::move(conn.error()));
  std::optional<protocol::Cursor> current = std::move(cursor);
  bool first = true;
  for (;;) {
    PageQuery q = page_query(plan_, current, first, n);
    if (auto s = co_await conn->start(std::move(q.sql), std::move(q.params)); !s) co_return fail(std::move(s.error()));
    std::vector<ClientColumn> columns;
    std::vector<protocol::Row> rows;
    std::optional<protocol::Cursor> next = current;
    int result_sets = 0;
    for (;;) {
      auto chunk = co_await conn->next(kFetchRows);
      if (!chunk) co_return fail(std::move(chunk.error()));
      if (chunk->end) break;
      if (chunk->new_result && ++result_sets == 1) columns = std::move(chunk->columns);
      // Later result sets are still read to the end, as the same connection runs the next page.
      if (result_sets != 1) continue;  // only the first result set counts
      for (auto& values : chunk->rows) {
        protocol::Row cells = row_to_cells(columns, values);
        // Must come before the resize below, which may cut off key columns. As the cursor is
        // derived for each row, a NULL key anywhere in the page fails the read before that page is
        // sent.
        auto derived = next_cursor(plan_, cells);
        if (!derived) co_return fail(std::move(derived.error()));
        next = std::move(*derived);
        if (cells.size() > plan_.shipped_count) cells.resize(plan_.shipped_count);
        rows.push_back(std::move(cells));
      }
    }
    // Reached when nothing lies past the cursor, also after a page that was exactly full. The
    // unchanged cursor goes out with the final batch, so the position is kept.
    if (rows.empty()) {
      ExtractBatch final_batch{plan_.batch_columns, {}, std::move(current), true};
      co_await sender.send(std::move(final_batch));
      co_return Status{};
    }
    // A short page ends the read without another query; 1200 rows with n = 500 give 500, 500 and
    // 200. The size must be taken before rows is moved into the batch.
    const bool last = rows.size() < n;
    ExtractBatch batch{plan_.batch_columns, std::move(rows), next, last};
    if (!co_await sender.send(std::move(batch))) co_return Status{};
    if (last) co_return Status{};
    current = std::move(next);
    first = false;
  }
}

}  // namespace pellox_connect::source::sqlserver

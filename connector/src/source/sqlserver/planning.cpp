/*
 * Turns a job's source fields into a reader for a snapshot or an incremental extract. Both open
 * functions connect, read the table's columns, build a plan from them and then add the DSN,
 * authentication and pacing that the reader needs. The incremental path first checks the cursor
 * column and, where its values may repeat, looks for a primary key to order by as well. The plan
 * functions do no I/O, and the planning connection is not handed to the reader but dropped when
 * the open function returns.
 */
#include "source/sqlserver/planning.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "source/plan.hpp"

namespace pellox_connect::source::sqlserver {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

std::vector<protocol::ResultColumn> result_columns(const std::vector<const ExtractColumn*>& shipped) {
  std::vector<protocol::ResultColumn> out;
  out.reserve(shipped.size());
  for (const auto* c : shipped) out.push_back(result_column(c->name, c->data_type));
  return out;
}

std::string join(const std::vector<std::string>& parts) { return fmt::format("{}", fmt::join(parts, ", ")); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Keeps the connection beside the columns because the incremental path still has to ask it about
// uniqueness and the primary key.
struct Planning {
  Connection conn;
  std::vector<ExtractColumn> catalogue;
};

// `source` is a reference held across suspensions, so the caller must keep it alive until the
// result is there. A table for which no columns come back is reported as not found.
awaitable<Result<Planning>> connect_and_read(std::string dsn, config::SqlServerAuth auth,
                                             const protocol::SourceFields& source) {
  auto conn = co_await connect(std::move(dsn), std::move(auth));
  if (!conn) co_return fail(std::move(conn.error()));
  auto columns = co_await extract_columns(*conn, source.schema, source.table);
  if (!columns) co_return fail(std::move(columns.error()));
  if (columns->empty()) co_return fail(plan::table_not_found(source.schema, source.table));
  co_return Planning{std::move(*conn), std::move(*columns)};
}

}  // namespace

std::vector<protocol::ResultColumn> batch_columns(const std::vector<ExtractColumn>& catalogue) {
  std::vector<protocol::ResultColumn> out;
  out.reserve(catalogue.size());
  for (const auto& c : catalogue) out.push_back(result_column(c.name, c.data_type));
  return out;
}

std::vector<std::string> quote_column_names(const std::vector<protocol::ResultColumn>& columns) {
  std::vector<std::string> out;
  out.reserve(columns.size());
  for (const auto& c : columns) out.push_back(quote_ident(c.name));
  return out;
}

// Ascending is written out for each key, in key order; the terms become the ORDER BY of the
// incremental plan.
std::vector<std::string> order_by_terms(const std::vector<KeysetColumn>& keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(fmt::format("{} ASC", quote_ident(k.name)));
  return out;
}

std::string nullable_cursor_message(std::string_view cursor, std::string_view schema, std::string_view table) {
  return fmt::format(
      "cursor column '{}' on {}.{} is nullable; rows where it is NULL cannot be ordered by an incremental cursor and "
      "would be dropped. Use a non-nullable cursor (an identity/primary-key or rowversion column is best), or run a "
      "snapshot (no cursor_column) to copy the whole table.",
      cursor, schema, table);
}

std::string unsupported_cursor_message(std::string_view data_type) {
  return fmt::format("unsupported cursor column type '{}' (need integer, datetime/date, or rowversion)", data_type);
}

std::string not_unique_message(std::string_view cursor, std::string_view schema, std::string_view table) {
  return fmt::format(
      "cursor column '{}' on {}.{} is not unique and the table has no primary key to break ties; incremental sync "
      "needs a total order to avoid dropped or duplicated rows. Use a unique/identity cursor, a rowversion column, add "
      "a primary key, or run a snapshot (no cursor_column) to copy the whole table.",
      cursor, schema, table);
}

std::string unusable_key_message(std::string_view key, std::string_view data_type, std::string_view schema,
                                 std::string_view table) {
  return fmt::format(
      "keyset column '{}' on {}.{} has type '{}', whose values cannot be carried in a keyset cursor; incremental sync "
      "needs primary-key columns of integer, date/time, uniqueidentifier, decimal or character types to break ties. "
      "Use a unique/identity cursor, a rowversion column, or run a snapshot (no cursor_column) to copy the whole table.",
      key, schema, table, data_type);
}

// Decides whether a column's values may serve in a keyset. Types that key_kind recognises pass
// first, the listed ones are then refused, and a type in neither group passes, so a new type that
// cannot be carried has to be added to the list.
bool usable_key_type(std::string_view data_type) {
  // Both comparisons work on lower-case names, so the catalogue's spelling does not matter.
  const std::string t = lower(data_type);
  if (key_kind(t) != KeyKind::Other) return true;
  static constexpr std::string_view kRefused[] = {"bit",    "real",  "float", "money",      "smallmoney",
                                                  "binary", "image", "varbinary", "rowversion", "timestamp"};
  for (auto r : kRefused)
    if (t == r) return false;
  return true;
}

// Ships the columns the source asks for. The select list is built from batch_columns, which keeps
// the selected values and the column descriptions in the same order.
Result<SnapshotPlan> snapshot_plan(const protocol::SourceFields& source, const std::vector<ExtractColumn>& catalogue) {
  auto shipped = plan::shipped_columns(catalogue, source.columns);
  if (!shipped) return fail(std::move(shipped.error()));
  SnapshotPlan p;
  p.schema = source.schema;
  p.table = source.table;
  p.batch_columns = result_columns(*shipped);
  p.select_list = join(quote_column_names(p.batch_columns));
  return p;
}

Result<const ExtractColumn*> check_cursor_column(const protocol::SourceFields& source,
                                                 const std::vector<ExtractColumn>& catalogue) {
  // Requires cursor_column to be set, since it is dereferenced unchecked. The pointer returned
  // comes from a lookup in `catalogue`, so the catalogue has to outlive its use.
  const std::string& name = *source.cursor_column;
  const ExtractColumn* c = plan::find_column(catalogue, name);
  if (!c) return fail(plan::cursor_not_found(name, source.schema, source.table));
  // A NULL never satisfies a "greater than" comparison, so such rows would be missed on every
  // resume; hence the refusal before any row is read.
  if (c->nullable) return fail(nullable_cursor_message(name, source.schema, source.table));
  if (cursor_kind(c->data_type) == CursorKind::Unsupported) return fail(unsupported_cursor_message(c->data_type));
  return c;
}

// `key_names` is empty when the cursor alone gives the order, and otherwise lists the columns to
// sort by. `cursor` must be the column that source.cursor_column names, because the plan takes the
// name from one and the type from the other.
Result<IncrementalPlan> incremental_plan(const protocol::SourceFields& source, const std::vector<ExtractColumn>& catalogue,
                                         const ExtractColumn& cursor, const std::vector<std::string>& key_names) {
  auto shipped = plan::shipped_columns(catalogue, source.columns);
  if (!shipped) return fail(std::move(shipped.error()));
  // Has to run before batch_columns, the select list and the cursor index are derived from
  // `shipped`, so that they cover whatever it appends.
  if (auto a = plan::append_incremental(*shipped, catalogue, cursor, key_names); !a) return fail(std::move(a.error()));
  for (const auto& key : key_names) {
    const ExtractColumn* c = plan::find_column(catalogue, key);
    // A key name that is not in the catalogue passes this check; only a column that was found is
    // judged by its type.
    if (c && !usable_key_type(c->data_type)) return fail(unusable_key_message(key, c->data_type, source.schema, source.table));
  }
  IncrementalPlan p;
  p.schema = source.schema;
  p.table = source.table;
  p.cursor_column = *source.cursor_column;
  p.batch_columns = result_columns(*shipped);
  p.select_list = join(quote_column_names(p.batch_columns));
  p.shipped_count = p.batch_columns.size();
  for (std::size_t i = 0; i < p.batch_columns.size(); ++i) {
    // The index counts within batch_columns, which is also the order of the select list, and not
    // within the table's own columns.
    if (p.batch_columns[i].name == p.cursor_column) {
      p.cursor_index = i;
      break;
    }
  }
  if (!key_names.empty()) p.keyset_columns = resolve_keyset_columns(key_names, p.batch_columns, catalogue);
  // Without keyset columns the order is the cursor alone. With keys a and b it is both names,
  // quoted, as "a ASC, b ASC".
  p.order_by = p.keyset_columns.empty() ? fmt::format("{} ASC", quote_ident(p.cursor_column))
                                        : join(order_by_terms(p.keyset_columns));
  p.cursor_kind = cursor_kind(cursor.data_type);
  p.cursor_digits = datetime_digits(cursor.data_type);
  return p;
}

awaitable<Result<ExtractReaderPtr>> open_snapshot(std::string dsn, config::SqlServerAuth auth,
                                                  const protocol::SourceFields& source, const protocol::Pacing& pacing) {
  // Passes copies of the DSN and the authentication, because the originals are moved into the plan
  // below for the reader.
  auto planning = co_await connect_and_read(dsn, auth, source);
  if (!planning) co_return fail(std::move(planning.error()));
  auto p = snapshot_plan(source, planning->catalogue);
  if (!p) co_return fail(std::move(p.error()));
  p->dsn = std::move(dsn);
  p->auth = std::move(auth);
  p->max_dop = pacing.max_dop;
  p->read_uncommitted = pacing.read_uncommitted;
  co_return std::make_unique<SnapshotReader>(std::move(*p));
}

awaitable<Result<ExtractReaderPtr>> open_incremental(std::string dsn, config::SqlServerAuth auth,
                                                     const protocol::SourceFields& source,
                                                     const protocol::Pacing& pacing) {
  auto planning = co_await connect_and_read(dsn, auth, source);
  if (!planning) co_return fail(std::move(planning.error()));
  auto cursor = check_cursor_column(source, planning->catalogue);
  if (!cursor) co_return fail(std::move(cursor.error()));
  std::vector<std::string> keys;
  // SQL Server generates a new rowversion value for each insert or update, so ties are not
  // expected and the uniqueness query is spared.
  if (cursor_kind((*cursor)->data_type) != CursorKind::RowVersion) {
    auto unique = co_await cursor_is_unique(planning->conn, source.schema, source.table, (*cursor)->name);
    if (!unique) co_return fail(std::move(unique.error()));
    if (!*unique) {
      // Say three rows share the cursor value 10 and a read stops after the second. Resuming after
      // 10 loses the third, and resuming at 10 repeats two. Sorting by the primary key too gives
      // each row its own position.
      auto pk = co_await primary_key_columns(planning->conn, source.schema, source.table);
      if (!pk) co_return fail(std::move(pk.error()));
      // Without a primary key nothing is left to break ties, so the job is refused instead of
      // running with an uncertain order.
      if (pk->empty()) co_return fail(not_unique_message((*cursor)->name, source.schema, source.table));
      keys = plan::key_names((*cursor)->name, *pk);
    }
  }
  // `**cursor` refers to a column found in planning->catalogue, so `planning` must stay whole
  // until the plan is built.
  auto p = incremental_plan(source, planning->catalogue, **cursor, keys);
  if (!p) co_return fail(std::move(p.error()));
  p->dsn = std::move(dsn);
  p->auth = std::move(auth);
  p->max_dop = pacing.max_dop;
  p->read_uncommitted = pacing.read_uncommitted;
  co_return std::make_unique<IncrementalReader>(std::move(*p));
}

}  // namespace pellox_connect::source::sqlserver

/*
 * Opens an extract job in two stages: catalogue queries on a pooled connection, then checks
 * without I/O that fill a plan with quoted SQL fragments. Both openers begin with
 * open_pool_and_catalogue, and the pool it opens passes to the reader they return. The incremental
 * path settles the sort order in between: a cursor that is unique by itself is enough, otherwise
 * the primary key joins it to break ties. The first check that fails ends the opening, and its
 * text comes back as the error of the Result.
 */
#include "source/postgres/planning.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "source/plan.hpp"

namespace pellox_connect::source::postgres {

namespace {

// The unexpected value converts to the error side of a Result of any value type, so functions with
// different results share this helper.
std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Keeps the order of shipped, which the select list built from the result depends on.
std::vector<protocol::ResultColumn> result_columns(const std::vector<const ExtractColumn*>& shipped) {
  std::vector<protocol::ResultColumn> out;
  out.reserve(shipped.size());
  for (const auto* c : shipped) out.push_back(result_column(c->name, c->data_type));
  return out;
}

// An empty list gives an empty string, which would not be a valid ORDER BY list; incremental_plan
// therefore handles the case without keyset columns itself.
std::string join(const std::vector<std::string>& parts) { return fmt::format("{}", fmt::join(parts, ", ")); }

// Steps B and D: the pool and a non-empty catalogue.
struct Opened {
  std::unique_ptr<Pool> pool;
  // open_incremental holds a pointer to an entry of this vector, so it must stay unchanged until
  // the plan is built.
  std::vector<ExtractColumn> catalogue;
};

// The source is held by reference across suspensions, so the caller must keep it alive until the
// coroutine finishes; the dsn is owned by the coroutine.
awaitable<Result<Opened>> open_pool_and_catalogue(std::string dsn, const protocol::SourceFields& source) {
  PG_CO_TRY(pool, co_await Pool::open(std::move(dsn)));
  // Declared outside the block so that the columns outlive the connection, which is destroyed
  // before the pool is moved out below.
  std::vector<ExtractColumn> catalogue;
  {
    PG_CO_TRY(conn, co_await pool->acquire());
    PG_CO_TRY(columns, co_await extract_columns(*conn, source.schema, source.table));
    catalogue = std::move(columns);
  }
  // No columns counts as no such table, so a table that exists with zero columns gets the same
  // message.
  if (catalogue.empty()) co_return fail(plan::table_not_found(source.schema, source.table));
  co_return Opened{std::move(pool), std::move(catalogue)};
}

}  // namespace

// Covers the whole catalogue, without applying the job's column choice.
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

std::vector<std::string> quote_names(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(quote_ident(n));
  return out;
}

// The order of keys is the sort priority: the first leads, and each later one decides between rows
// equal on those before it.
std::vector<std::string> order_by_terms(const std::vector<KeysetColumn>& keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(fmt::format("{} ASC", quote_ident(k.name)));
  return out;
}

std::string nullable_cursor_message(std::string_view cursor, std::string_view schema, std::string_view table) {
  return fmt::format(
      "cursor column '{}' on {}.{} is nullable; rows where it is NULL cannot be ordered by an incremental cursor "
      "and would be dropped. Use a non-nullable cursor (a serial/identity primary key is best), or run a snapshot "
      "(no cursor_column) to copy the whole table.",
      cursor, schema, table);
}

std::string unsupported_cursor_message(std::string_view data_type) {
  return fmt::format("unsupported cursor column type '{}' (need an integer or timestamp/date)", data_type);
}

std::string not_unique_message(std::string_view cursor, std::string_view schema, std::string_view table) {
  return fmt::format(
      "cursor column '{}' on {}.{} is not unique and the table has no primary key to break ties; incremental sync "
      "needs a total order to avoid dropped or duplicated rows. Use a unique cursor, add a primary key, or run a "
      "snapshot (no cursor_column) to copy the whole table.",
      cursor, schema, table);
}

// The text names the type last, so the format arguments run in a different order from the
// parameters; all are string views, and the compiler would not catch a swap.
std::string uncastable_key_message(std::string_view key, std::string_view type, std::string_view schema,
                                   std::string_view table) {
  return fmt::format(
      "keyset column '{}' on {}.{} is of type {}, whose values cannot be sent back to resume an incremental cursor; "
      "incremental sync needs tie-breakers of a scalar type. Use a unique cursor, or run a snapshot (no "
      "cursor_column) to copy the whole table.",
      key, schema, table, type);
}

Result<SnapshotPlan> snapshot_plan(const protocol::SourceFields& source, const std::vector<ExtractColumn>& catalogue) {
  PG_TRY(shipped, plan::shipped_columns(catalogue, source.columns));
  SnapshotPlan p;
  p.schema = source.schema;
  p.table = source.table;
  p.batch_columns = result_columns(shipped);
  // Built from batch_columns itself, so the field at each position of a row matches the batch
  // column at that position.
  p.select_list = join(quote_column_names(p.batch_columns));
  return p;
}

// Requires source.cursor_column to be set, as it is dereferenced without a check. The result
// points to a catalogue entry and is valid only as long as the catalogue. Nullability is tested
// before the type, so a nullable text cursor is reported as nullable.
Result<const ExtractColumn*> check_cursor_column(const protocol::SourceFields& source,
                                                 const std::vector<ExtractColumn>& catalogue) {
  const std::string& name = *source.cursor_column;
  const ExtractColumn* c = plan::find_column(catalogue, name);
  if (!c) return fail(plan::cursor_not_found(name, source.schema, source.table));
  if (c->nullable) return fail(nullable_cursor_message(name, source.schema, source.table));
  auto kind = cursor_kind(c->data_type);
  if (kind == CursorKind::Other) return fail(unsupported_cursor_message(c->data_type));
  return c;
}

Result<IncrementalPlan> incremental_plan(const protocol::SourceFields& source, const std::vector<ExtractColumn>& catalogue,
                                         const ExtractColumn& cursor, const std::vector<std::string>& key_names) {
  IncrementalPlan p;
  for (const auto& key : key_names) {
    const ExtractColumn* c = plan::find_column(catalogue, key);
    if (!c) return fail(plan::keyset_not_found(key));
    p.keyset_columns.push_back(KeysetColumn{c->name, c->udt_name, keyset_kind(c->udt_name), c->udt_schema});
  }
  PG_TRY(shipped, plan::shipped_columns(catalogue, source.columns));
  // Runs before the lists below are built, so that any change it makes to shipped reaches both
  // batch_columns and select_list.
  if (auto a = plan::append_incremental(shipped, catalogue, cursor, key_names); !a) return fail(std::move(a.error()));
  p.schema = source.schema;
  p.table = source.table;
  p.cursor_column = *source.cursor_column;
  p.batch_columns = result_columns(shipped);
  p.select_list = join(quote_column_names(p.batch_columns));
  // With no key names the cursor is the single sort term; with key names ts and id the rows sort
  // by ts, then by id among equal ts values.
  p.order_by = p.keyset_columns.empty() ? fmt::format("{} ASC", quote_ident(p.cursor_column))
                                        : join(order_by_terms(p.keyset_columns));
  p.cursor_kind = cursor_kind(cursor.data_type);
  p.cursor_udt_name = cursor.udt_name;
  return p;
}

awaitable<Result<ExtractReaderPtr>> open_snapshot(std::string dsn, const protocol::SourceFields& source) {
  PG_CO_TRY(opened, co_await open_pool_and_catalogue(std::move(dsn), source));
  PG_CO_TRY(p, snapshot_plan(source, opened.catalogue));
  co_return std::make_unique<SnapshotReader>(std::move(p), std::move(opened.pool));
}

awaitable<Result<ExtractReaderPtr>> open_incremental(std::string dsn, const protocol::SourceFields& source) {
  PG_CO_TRY(opened, co_await open_pool_and_catalogue(std::move(dsn), source));
  PG_CO_TRY(cursor, check_cursor_column(source, opened.catalogue));
  // Stays empty when the cursor is unique, which tells incremental_plan to order by the cursor
  // alone.
  std::vector<std::string> keys;
  {
    PG_CO_TRY(conn, co_await opened.pool->acquire());
    PG_CO_TRY(unique, co_await cursor_is_unique(*conn, source.schema, source.table, cursor->name));
    if (!unique) {
      // Read only for a cursor that is not unique, so a table without a primary key still works
      // with a unique one.
      PG_CO_TRY(pk, co_await primary_key_columns(*conn, source.schema, source.table));
      if (pk.empty()) co_return fail(not_unique_message(cursor->name, source.schema, source.table));
      keys = plan::key_names(cursor->name, pk);
      // Tie-breakers go back to the server as text cast to their own type: an array or a
      // composite, sent in its JSON form, would not cast, and the job would fail on its second page.
      for (const auto& key : keys) {
        const ExtractColumn* c = plan::find_column(opened.catalogue, key);
        if (!c) break;  // reported in key order by incremental_plan
        PG_CO_TRY(uncastable, co_await json_uncastable_type(*conn, *c));
        if (uncastable) co_return fail(uncastable_key_message(key, *uncastable, source.schema, source.table));
      }
    }
  }
  PG_CO_TRY(p, incremental_plan(source, opened.catalogue, *cursor, keys));
  // Only the pool leaves opened; the connection borrowed from it went out of scope with the block
  // above.
  co_return std::make_unique<IncrementalReader>(std::move(p), std::move(opened.pool));
}

}  // namespace pellox_connect::source::postgres

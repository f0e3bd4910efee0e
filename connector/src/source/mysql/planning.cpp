#include "source/mysql/planning.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "source/plan.hpp"

namespace pellox_connect::source::mysql {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

std::vector<protocol::ResultColumn> result_columns(const std::vector<const ExtractColumn*>& shipped) {
  std::vector<protocol::ResultColumn> out;
  out.reserve(shipped.size());
  for (const auto* c : shipped) out.push_back(result_column(c->name, c->data_type));
  return out;
}

// Steps B, C and D: the pool, the resolved schema and a non-empty catalogue.
struct Opened {
  std::unique_ptr<Pool> pool;
  std::string schema;
  std::vector<ExtractColumn> catalogue;
};

awaitable<Result<Opened>> open_pool_and_catalogue(std::string dsn, const protocol::SourceFields& source) {
  MY_CO_TRY(pool, co_await Pool::open(std::move(dsn), utc_session));
  MY_CO_TRY(schema, co_await schema_for_extract(source.schema, *pool));
  MY_CO_TRY(catalogue, co_await extract_columns(*pool, schema, source.table));
  if (catalogue.empty()) co_return fail(plan::table_not_found(schema, source.table));
  co_return Opened{std::move(pool), std::move(schema), std::move(catalogue)};
}

}  // namespace

std::vector<protocol::ResultColumn> batch_columns(const std::vector<ExtractColumn>& catalogue) {
  std::vector<protocol::ResultColumn> out;
  out.reserve(catalogue.size());
  for (const auto& c : catalogue) out.push_back(result_column(c.name, c.data_type));
  return out;
}

std::vector<std::string> order_by_terms(const std::vector<KeysetColumn>& keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(fmt::format("{} ASC", quote_ident(k.name)));
  return out;
}

std::string nullable_cursor_message(std::string_view cursor, std::string_view schema, std::string_view table) {
  return fmt::format(
      "cursor column '{}' on {}.{} is nullable; rows where it is NULL cannot be ordered by an incremental cursor "
      "and would be dropped. Use a non-nullable cursor (an auto-increment primary key is best), or run a snapshot "
      "(no cursor_column) to copy the whole table.",
      cursor, schema, table);
}

std::string unsupported_cursor_message(std::string_view data_type) {
  return fmt::format("unsupported cursor column type '{}' (need an integer or datetime/timestamp/date)", data_type);
}

std::string not_unique_message(std::string_view cursor, std::string_view schema, std::string_view table) {
  return fmt::format(
      "cursor column '{}' on {}.{} is not unique and the table has no primary key to break ties; incremental sync "
      "needs a total order to avoid dropped or duplicated rows. Use a unique cursor, add a primary key, or run a "
      "snapshot (no cursor_column) to copy the whole table.",
      cursor, schema, table);
}

std::string unusable_key_message(std::string_view key, std::string_view data_type, std::string_view schema,
                                 std::string_view table) {
  return fmt::format(
      "keyset column '{}' on {}.{} has type '{}', whose values cannot be carried in a keyset cursor; incremental sync "
      "needs primary-key columns of integer, date/time, decimal, double, binary or character types to break ties. "
      "Use a unique cursor, or run a snapshot (no cursor_column) to copy the whole table.",
      key, schema, table, data_type);
}

Result<SnapshotPlan> snapshot_plan(const protocol::SourceFields& source, const std::string& schema,
                                   const std::vector<ExtractColumn>& catalogue, const Connection& conn) {
  MY_TRY(shipped, plan::shipped_columns(catalogue, source.columns));
  SnapshotPlan p;
  p.schema = schema;
  p.table = source.table;
  p.batch_columns = result_columns(shipped);
  p.json_expr = json_object_expr(p.batch_columns, conn);
  return p;
}

Result<const ExtractColumn*> check_cursor_column(const protocol::SourceFields& source, const std::string& schema,
                                                 const std::vector<ExtractColumn>& catalogue) {
  const std::string& name = *source.cursor_column;
  const ExtractColumn* c = plan::find_column(catalogue, name);
  if (!c) return fail(plan::cursor_not_found(name, schema, source.table));
  if (c->nullable) return fail(nullable_cursor_message(name, schema, source.table));
  if (cursor_kind(c->data_type) == CursorKind::Unsupported) return fail(unsupported_cursor_message(c->data_type));
  return c;
}

Result<IncrementalPlan> incremental_plan(const protocol::SourceFields& source, const std::string& schema,
                                         const std::vector<ExtractColumn>& catalogue, const ExtractColumn& cursor,
                                         const std::vector<std::string>& key_names, const Connection& conn) {
  IncrementalPlan p;
  for (const auto& key : key_names) {
    const ExtractColumn* c = plan::find_column(catalogue, key);
    if (!c) return fail(plan::keyset_not_found(key));
    // A float, enum or set value bound back as text is compared as the server compares text
    // with that type (an enum's declaration order is not its text's), so pages would repeat or skip rows.
    if (c->data_type == "float" || c->data_type == "enum" || c->data_type == "set") {
      return fail(unusable_key_message(c->name, c->data_type, schema, source.table));
    }
    const KeyKind kind = key_kind(c->data_type);
    p.keyset_columns.push_back(KeysetColumn{c->name, keyset_placeholder(kind, c->data_type), kind, c->data_type});
  }
  MY_TRY(shipped, plan::shipped_columns(catalogue, source.columns));
  if (auto a = plan::append_incremental(shipped, catalogue, cursor, key_names); !a) return fail(std::move(a.error()));
  p.schema = schema;
  p.table = source.table;
  p.cursor_column = *source.cursor_column;
  p.batch_columns = result_columns(shipped);
  p.json_expr = json_object_expr(p.batch_columns, conn);
  p.order_by = p.keyset_columns.empty() ? fmt::format("{} ASC", quote_ident(p.cursor_column))
                                        : fmt::format("{}", fmt::join(order_by_terms(p.keyset_columns), ", "));
  p.cursor_kind = cursor_kind(cursor.data_type);
  p.cursor_data_type = cursor.data_type;
  return p;
}

awaitable<Result<ExtractReaderPtr>> open_snapshot(std::string dsn, const protocol::SourceFields& source) {
  MY_CO_TRY(opened, co_await open_pool_and_catalogue(std::move(dsn), source));
  SnapshotPlan p;
  {
    MY_CO_TRY(conn, co_await opened.pool->acquire());
    MY_CO_TRY(planned, snapshot_plan(source, opened.schema, opened.catalogue, *conn));
    p = std::move(planned);
  }
  co_return std::make_unique<SnapshotReader>(std::move(p), std::move(opened.pool));
}

awaitable<Result<ExtractReaderPtr>> open_incremental(std::string dsn, const protocol::SourceFields& source) {
  MY_CO_TRY(opened, co_await open_pool_and_catalogue(std::move(dsn), source));
  MY_CO_TRY(cursor, check_cursor_column(source, opened.schema, opened.catalogue));
  IncrementalPlan p;
  {
    MY_CO_TRY(conn, co_await opened.pool->acquire());
    std::vector<std::string> keys;
    MY_CO_TRY(unique, co_await cursor_is_unique(*conn, opened.schema, source.table, cursor->name));
    if (!unique) {
      MY_CO_TRY(pk, co_await primary_key_columns(*conn, opened.schema, source.table));
      if (pk.empty()) co_return fail(not_unique_message(cursor->name, opened.schema, source.table));
      keys = plan::key_names(cursor->name, pk);
    }
    MY_CO_TRY(planned, incremental_plan(source, opened.schema, opened.catalogue, *cursor, keys, *conn));
    p = std::move(planned);
  }
  co_return std::make_unique<IncrementalReader>(std::move(p), std::move(opened.pool));
}

}  // namespace pellox_connect::source::mysql

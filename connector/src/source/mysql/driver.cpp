#include "source/mysql/driver.hpp"

#include "source/mysql/catalog.hpp"
#include "source/mysql/planning.hpp"
#include "source/mysql/query.hpp"

namespace pellox_connect::source::mysql {

namespace {

awaitable<Result<ExtractReaderPtr>> snapshot(const config::Connection& c, const protocol::JobSpec& job) {
  co_return co_await open_snapshot(c.dsn, protocol::source_fields(job.source));
}

awaitable<Result<ExtractReaderPtr>> incremental(const config::Connection& c, const protocol::JobSpec& job) {
  co_return co_await open_incremental(c.dsn, protocol::source_fields(job.source));
}

awaitable<Result<std::vector<protocol::TableSummary>>> tables(const config::Connection& c) {
  MY_CO_TRY(conn, co_await connect(c.dsn));
  co_return co_await list_tables(conn);
}

// The schema is resolved on the same connection: an empty one is the DSN's default database.
awaitable<Result<std::vector<protocol::ColumnDescription>>> columns(const config::Connection& c, std::string schema,
                                                                    std::string table) {
  MY_CO_TRY(conn, co_await connect(c.dsn));
  MY_CO_TRY(resolved, co_await schema_for_describe(schema, conn));
  co_return co_await describe_columns(conn, resolved, table);
}

awaitable<Result<protocol::TableDescription>> table(const config::Connection& c, std::string schema,
                                                    std::string table) {
  co_return co_await describe_table(c.dsn, std::move(schema), std::move(table));
}

awaitable<Result<protocol::QueryResult>> query(const config::Connection& c, std::string sql, protocol::QueryMode mode,
                                               uint32_t max_rows, uint64_t budget_ms) {
  co_return co_await run_query(c.dsn, std::move(sql), mode, max_rows, budget_ms);
}

awaitable<Result<std::string>> version(const config::Connection& c) { co_return co_await server_version(c.dsn); }

}  // namespace

const EngineDriver& driver() {
  static constexpr EngineDriver kDriver{snapshot, incremental, tables, columns, table, query, version};
  return kDriver;
}

}  // namespace pellox_connect::source::mysql

/*
 * Adapts this engine's planning, catalogue and query functions to the signatures that the driver
 * table holds. Snapshot and incremental jobs go straight to the planning functions with the
 * connection's DSN, its authentication and the job's source fields and pacing. The table and
 * column listings open a connection for one call and drop it when the coroutine ends; the other
 * entries only forward their arguments.
 */
#include "source/sqlserver/driver.hpp"

#include "source/sqlserver/catalog.hpp"
#include "source/sqlserver/planning.hpp"
#include "source/sqlserver/query.hpp"

namespace pellox_connect::source::sqlserver {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

awaitable<Result<ExtractReaderPtr>> snapshot(const config::Connection& c, const protocol::JobSpec& job) {
  // The call is awaited within the same expression, so a temporary made for the source fields
  // outlives the reference that open_snapshot holds across its suspensions.
  co_return co_await open_snapshot(c.dsn, c.auth, protocol::source_fields(job.source), job.pacing);
}

awaitable<Result<ExtractReaderPtr>> incremental(const config::Connection& c, const protocol::JobSpec& job) {
  co_return co_await open_incremental(c.dsn, c.auth, protocol::source_fields(job.source), job.pacing);
}

awaitable<Result<std::vector<protocol::TableSummary>>> tables(const config::Connection& c) {
  auto conn = co_await connect(c.dsn, c.auth);
  if (!conn) co_return fail(std::move(conn.error()));
  co_return co_await list_tables(*conn);
}

awaitable<Result<std::vector<protocol::ColumnDescription>>> columns(const config::Connection& c, std::string schema,
                                                                    std::string table) {
  auto conn = co_await connect(c.dsn, c.auth);
  if (!conn) co_return fail(std::move(conn.error()));
  co_return co_await describe_columns(*conn, schema, table);
}

awaitable<Result<protocol::TableDescription>> table(const config::Connection& c, std::string schema,
                                                    std::string table) {
  co_return co_await describe_table(c.dsn, c.auth, std::move(schema), std::move(table));
}

awaitable<Result<protocol::QueryResult>> query(const config::Connection& c, std::string sql, protocol::QueryMode mode,
                                               uint32_t max_rows, uint64_t budget_ms) {
  co_return co_await run_query(c, std::move(sql), mode, max_rows, budget_ms);
}

awaitable<Result<std::string>> version(const config::Connection& c) { co_return co_await server_version(c.dsn, c.auth); }

}  // namespace

const EngineDriver& driver() {
  // The entries fill EngineDriver by position, so their order has to follow the order of its
  // members.
  static constexpr EngineDriver kDriver{snapshot, incremental, tables, columns, table, query, version};
  return kDriver;
}

}  // namespace pellox_connect::source::sqlserver

/*
 * Turns a connection name or record into a call on the driver of its engine. The registry's
 * methods look the name up with get, and driver_for then picks the driver, either directly or
 * inside the free functions, which start from a record and skip the lookup. A failed lookup, an
 * engine mismatch, a missing driver or a policy refusal comes back as an error text before any
 * driver is called. Queries take a longer path: policy_refusal, query_with_budget in query.cpp,
 * then back to run_query here for the driver.
 */
#include "source/registry.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "source/driver.hpp"
#include "source/engines.hpp"
#include "source/plan.hpp"
#include "source/query.hpp"

// The engine drivers: each plugs in here and in driver_for below.
#include "source/mysql/driver.hpp"
#include "source/postgres/driver.hpp"
#include "source/sqlserver/driver.hpp"

namespace pellox_connect::source {

namespace {

// Carries only the error, so the same call converts to whichever Result<T> the calling coroutine
// returns.
std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// The one place that chooses a driver by engine; nullptr when this build has none for it.
const EngineDriver* driver_for(config::Engine engine) {
  // Without a default case a compiler can warn when a new Engine value is not handled. A value
  // that matches no case reaches the nullptr below, which callers must test before use.
  switch (engine) {
    case config::Engine::Postgres:
      return &postgres::driver();
    case config::Engine::SqlServer:
      return &sqlserver::driver();
    case config::Engine::MySql:
      return &mysql::driver();
  }
  return nullptr;
}

// The engine a job's source names.
config::Engine source_engine(const protocol::SourceSpec& s) {
  // Relies on the order of the alternatives in SourceSpec: 0 is Postgres, 1 is SqlServer and the
  // rest count as MySql. Reordering them, or adding a fourth, would pick the wrong engine here
  // without a compile error.
  switch (s.index()) {
    case 0:
      return config::Engine::Postgres;
    case 1:
      return config::Engine::SqlServer;
    default:
      return config::Engine::MySql;
  }
}

}  // namespace

bool engine_built(config::Engine engine) { return driver_for(engine) != nullptr; }

// Copies the entries, so the registry does not depend on the lifetime of the map it was given.
ConnectionRegistry::ConnectionRegistry(const config::ConnectionMap& connections)
    : connections_(connections.begin(), connections.end()) {}

Result<const config::Connection*> ConnectionRegistry::get(std::string_view connection_ref) const {
  auto it = connections_.find(std::string(connection_ref));
  if (it == connections_.end()) return fail(fmt::format("unknown connection_ref '{}'", connection_ref));
  // Points into the registry's own map. Callers keep the pointer across co_await, so the registry
  // must outlive their operations and the map must not drop entries meanwhile.
  return &it->second;
}

std::vector<std::string> ConnectionRegistry::connection_names() const {
  std::vector<std::string> names;
  names.reserve(connections_.size());
  for (const auto& [name, _] : connections_) names.push_back(name);
  // The hash map yields names in no fixed order; sorting makes the list the same for the same
  // configuration.
  std::sort(names.begin(), names.end());
  return names;
}

awaitable<std::vector<std::string>> ConnectionRegistry::list_connections() { co_return connection_names(); }

// The job is held by reference and read after the coroutine starts, so the caller must keep it
// alive until the await ends.
awaitable<Result<ExtractReaderPtr>> ConnectionRegistry::open_extract(const protocol::JobSpec& job) {
  const auto& source = protocol::source_fields(job.source);
  auto conn = get(source.connection_ref);
  if (!conn) co_return fail(std::move(conn.error()));
  const config::Engine engine = source_engine(job.source);
  // The job and the configuration each state an engine, and they must agree before a driver is
  // chosen. A job whose source is alternative 1 (SqlServer) on a connection configured as MySql
  // ends here.
  if ((*conn)->engine != engine) {
    co_return fail(plan::wrong_engine(source.connection_ref, engine_name((*conn)->engine), engine_name(engine)));
  }
  const EngineDriver* driver = driver_for(engine);
  if (!driver) co_return fail(engine_unavailable(engine));
  // The presence of a cursor column alone decides the kind of reader; the choice is made once,
  // when the extract is opened.
  if (source.cursor_column) co_return co_await driver->open_incremental(**conn, job);
  co_return co_await driver->open_snapshot(**conn, job);
}

awaitable<Result<std::vector<protocol::TableSummary>>> list_tables_for(const config::Connection& connection) {
  const EngineDriver* driver = driver_for(connection.engine);
  if (!driver) co_return fail(engine_unavailable(connection.engine));
  co_return co_await driver->list_tables(connection);
}

// The names are taken by value so that the coroutine owns them while it is suspended; the
// connection is only referenced and must stay alive.
awaitable<Result<std::vector<protocol::ColumnDescription>>> describe_columns(const config::Connection& connection,
                                                                            std::string schema, std::string table) {
  const EngineDriver* driver = driver_for(connection.engine);
  if (!driver) co_return fail(engine_unavailable(connection.engine));
  co_return co_await driver->describe_columns(connection, std::move(schema), std::move(table));
}

awaitable<Result<ProbeResult>> probe_connection(const config::Connection& connection) {
  const EngineDriver* driver = driver_for(connection.engine);
  if (!driver) co_return fail(engine_unavailable(connection.engine));
  ProbeResult out;
  auto version = co_await driver->server_version(connection);
  // A failure here ends the probe before the tables are listed, and a failure there discards the
  // version, so a caller gets both parts or one error.
  if (!version) co_return fail(std::move(version.error()));
  out.version = std::move(*version);
  auto tables = co_await list_tables_for(connection);
  if (!tables) co_return fail(std::move(tables.error()));
  out.tables = std::move(*tables);
  co_return out;
}

awaitable<Result<std::vector<protocol::TableSummary>>> ConnectionRegistry::list_tables(std::string connection_ref) {
  auto conn = get(connection_ref);
  if (!conn) co_return fail(std::move(conn.error()));
  co_return co_await list_tables_for(**conn);
}

awaitable<Result<std::vector<protocol::ColumnDescription>>> ConnectionRegistry::list_columns(std::string connection_ref,
                                                                                         std::string schema,
                                                                                         std::string table) {
  auto conn = get(connection_ref);
  if (!conn) co_return fail(std::move(conn.error()));
  co_return co_await source::describe_columns(**conn, std::move(schema), std::move(table));
}

awaitable<Result<protocol::TableDescription>> ConnectionRegistry::describe_table(std::string connection_ref,
                                                                             std::string schema, std::string table) {
  auto conn = get(connection_ref);
  if (!conn) co_return fail(std::move(conn.error()));
  const EngineDriver* driver = driver_for((*conn)->engine);
  if (!driver) co_return fail(engine_unavailable((*conn)->engine));
  co_return co_await driver->describe_table(**conn, std::move(schema), std::move(table));
}

awaitable<Result<protocol::QueryResult>> ConnectionRegistry::query(std::string connection_ref, std::string sql,
                                                                   protocol::QueryMode mode, uint32_t max_rows,
                                                                   uint64_t timeout_ms) {
  auto conn = get(connection_ref);
  if (!conn) co_return fail(std::move(conn.error()));
  // Comes before query_with_budget, which does not check the policy itself. A Write on a
  // connection set to Read is turned away here, with no budget started and no driver called.
  if (auto refusal = policy_refusal(connection_ref, (*conn)->query, mode)) co_return fail(std::move(*refusal));
  co_return co_await query_with_budget(**conn, std::move(sql), mode, max_rows, timeout_ms);
}

// Sets no timer and clamps nothing: max_rows and budget_ms go to the driver as received. The time
// limit comes from query_with_budget, which cancels this coroutine on expiry, so a direct call
// would run without that limit.
awaitable<Result<protocol::QueryResult>> run_query(const config::Connection& connection, std::string sql,
                                                   protocol::QueryMode mode, uint32_t max_rows, uint64_t budget_ms) {
  const EngineDriver* driver = driver_for(connection.engine);
  if (!driver) co_return fail(engine_unavailable(connection.engine));
  co_return co_await driver->run_query(connection, std::move(sql), mode, max_rows, budget_ms);
}

}  // namespace pellox_connect::source

#include "source/registry.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "source/engines.hpp"
#include "source/plan.hpp"
#include "source/postgres/catalog.hpp"
#include "source/postgres/planning.hpp"
#include "source/query.hpp"
#include "source/sqlserver/catalog.hpp"
#include "source/sqlserver/planning.hpp"

namespace pellox_connect::source {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// The engine a job's source names, with its name as connections.json spells it.
config::Engine source_engine(const protocol::SourceSpec& s) {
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

ConnectionRegistry::ConnectionRegistry(const config::ConnectionMap& connections)
    : connections_(connections.begin(), connections.end()) {}

Result<const config::Connection*> ConnectionRegistry::get(std::string_view connection_ref) const {
  auto it = connections_.find(std::string(connection_ref));
  if (it == connections_.end()) return fail(fmt::format("unknown connection_ref '{}'", connection_ref));
  return &it->second;
}

std::vector<std::string> ConnectionRegistry::connection_names() const {
  std::vector<std::string> names;
  names.reserve(connections_.size());
  for (const auto& [name, _] : connections_) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

awaitable<std::vector<std::string>> ConnectionRegistry::list_connections() { co_return connection_names(); }

awaitable<Result<ExtractReaderPtr>> ConnectionRegistry::open_extract(const protocol::JobSpec& job) {
  const auto& source = protocol::source_fields(job.source);
  auto conn = get(source.connection_ref);
  if (!conn) co_return fail(std::move(conn.error()));
  const config::Engine engine = source_engine(job.source);
  if ((*conn)->engine != engine) {
    co_return fail(plan::wrong_engine(source.connection_ref, engine_name((*conn)->engine), engine_name(engine)));
  }
  const bool incremental = source.cursor_column.has_value();
  switch (engine) {
    case config::Engine::Postgres:
      if (incremental) co_return co_await postgres::open_incremental((*conn)->dsn, source);
      co_return co_await postgres::open_snapshot((*conn)->dsn, source);
    case config::Engine::SqlServer:
      if (incremental) co_return co_await sqlserver::open_incremental((*conn)->dsn, (*conn)->auth, source, job.pacing);
      co_return co_await sqlserver::open_snapshot((*conn)->dsn, (*conn)->auth, source, job.pacing);
    case config::Engine::MySql:
      break;
  }
  co_return fail(engine_unavailable(engine));
}

awaitable<Result<std::vector<protocol::TableSummary>>> list_tables_for(const config::Connection& connection) {
  switch (connection.engine) {
    case config::Engine::Postgres: {
      auto conn = co_await postgres::connect(connection.dsn);
      if (!conn) co_return fail(std::move(conn.error()));
      co_return co_await postgres::list_tables(*conn);
    }
    case config::Engine::SqlServer: {
      auto conn = co_await sqlserver::connect(connection.dsn, connection.auth);
      if (!conn) co_return fail(std::move(conn.error()));
      co_return co_await sqlserver::list_tables(*conn);
    }
    case config::Engine::MySql:
      break;
  }
  co_return fail(engine_unavailable(connection.engine));
}

awaitable<Result<std::vector<protocol::ColumnDescription>>> describe_columns(const config::Connection& connection,
                                                                            std::string schema, std::string table) {
  switch (connection.engine) {
    case config::Engine::Postgres: {
      auto conn = co_await postgres::connect(connection.dsn);
      if (!conn) co_return fail(std::move(conn.error()));
      co_return co_await postgres::describe_columns(*conn, schema, table);
    }
    case config::Engine::SqlServer: {
      auto conn = co_await sqlserver::connect(connection.dsn, connection.auth);
      if (!conn) co_return fail(std::move(conn.error()));
      co_return co_await sqlserver::describe_columns(*conn, schema, table);
    }
    case config::Engine::MySql:
      break;
  }
  co_return fail(engine_unavailable(connection.engine));
}

awaitable<Result<ProbeResult>> probe_connection(const config::Connection& connection) {
  ProbeResult out;
  switch (connection.engine) {
    case config::Engine::Postgres: {
      auto version = co_await postgres::server_version(connection.dsn);
      if (!version) co_return fail(std::move(version.error()));
      out.version = std::move(*version);
      break;
    }
    case config::Engine::SqlServer: {
      auto version = co_await sqlserver::server_version(connection.dsn, connection.auth);
      if (!version) co_return fail(std::move(version.error()));
      out.version = std::move(*version);
      break;
    }
    case config::Engine::MySql:
      co_return fail(engine_unavailable(connection.engine));
  }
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
  switch ((*conn)->engine) {
    case config::Engine::Postgres:
      co_return co_await postgres::describe_table((*conn)->dsn, std::move(schema), std::move(table));
    case config::Engine::SqlServer:
      co_return co_await sqlserver::describe_table((*conn)->dsn, (*conn)->auth, std::move(schema), std::move(table));
    case config::Engine::MySql:
      break;
  }
  co_return fail(engine_unavailable((*conn)->engine));
}

awaitable<Result<protocol::QueryResult>> ConnectionRegistry::query(std::string connection_ref, std::string sql,
                                                                   protocol::QueryMode mode, uint32_t max_rows,
                                                                   uint64_t timeout_ms) {
  auto conn = get(connection_ref);
  if (!conn) co_return fail(std::move(conn.error()));
  if (auto refusal = policy_refusal(connection_ref, (*conn)->query, mode)) co_return fail(std::move(*refusal));
  co_return co_await query_with_budget(**conn, std::move(sql), mode, max_rows, timeout_ms);
}

}  // namespace pellox_connect::source

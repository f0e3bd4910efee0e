// The configured database connections by name, behind the Sources interface. Filled once from
// the effective configuration and never changed; every operation opens its own connection.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "config/config.hpp"
#include "source/sources.hpp"

namespace pellox_connect::source {

class ConnectionRegistry final : public Sources {
 public:
  explicit ConnectionRegistry(const config::ConnectionMap& connections);

  // The connection stored under exactly this name, or "unknown connection_ref '{}'".
  Result<const config::Connection*> get(std::string_view connection_ref) const;

  awaitable<Result<ExtractReaderPtr>> open_extract(const protocol::JobSpec& job) override;
  awaitable<std::vector<std::string>> list_connections() override;
  awaitable<Result<std::vector<protocol::TableSummary>>> list_tables(std::string connection_ref) override;
  awaitable<Result<std::vector<protocol::ColumnDescription>>> list_columns(std::string connection_ref,
                                                                           std::string schema,
                                                                           std::string table) override;
  awaitable<Result<protocol::TableDescription>> describe_table(std::string connection_ref, std::string schema,
                                                               std::string table) override;
  awaitable<Result<protocol::QueryResult>> query(std::string connection_ref, std::string sql, protocol::QueryMode mode,
                                                 uint32_t max_rows, uint64_t timeout_ms) override;

  // The sorted names (ascending byte order); synchronous form of list_connections.
  std::vector<std::string> connection_names() const;

 private:
  std::unordered_map<std::string, config::Connection> connections_;
};

// list_tables after its lookup, for one connection record (also the probe's table step).
awaitable<Result<std::vector<protocol::TableSummary>>> list_tables_for(const config::Connection& connection);

// The doctor's preflight: the server's version text, then the tables the login can see, each
// step on a connection of its own.
struct ProbeResult {
  std::string version;
  std::vector<protocol::TableSummary> tables;
};
awaitable<Result<ProbeResult>> probe_connection(const config::Connection& connection);

// The doctor's column description: list_columns for a connection record (no lookup, no policy).
awaitable<Result<std::vector<protocol::ColumnDescription>>> describe_columns(const config::Connection& connection,
                                                                            std::string schema, std::string table);

}  // namespace pellox_connect::source

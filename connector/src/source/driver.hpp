// What the registry's engine dispatch asks of an engine driver: one entry per operation whose
// work differs by engine. Each driver fills one table in its own folder; the registry picks the
// table by the connection's kind (registry.cpp, `driver_for`), the one engine-neutral place that
// names the engines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "protocol/commands.hpp"
#include "protocol/reports.hpp"
#include "protocol/requests.hpp"
#include "source/sources.hpp"

namespace pellox_connect::source {

// Every entry opens its own database connection from the record and drops it when it ends. The
// record and the job are borrowed until the returned coroutine ends.
struct EngineDriver {
  // Extract planning after the registry's lookup and engine check (the job names this engine).
  awaitable<Result<ExtractReaderPtr>> (*open_snapshot)(const config::Connection&, const protocol::JobSpec&);
  awaitable<Result<ExtractReaderPtr>> (*open_incremental)(const config::Connection&, const protocol::JobSpec&);
  awaitable<Result<std::vector<protocol::TableSummary>>> (*list_tables)(const config::Connection&);
  awaitable<Result<std::vector<protocol::ColumnDescription>>> (*describe_columns)(const config::Connection&,
                                                                                  std::string schema,
                                                                                  std::string table);
  awaitable<Result<protocol::TableDescription>> (*describe_table)(const config::Connection&, std::string schema,
                                                                  std::string table);
  // One ad-hoc run. Cancelled when the budget expires: before it ends it must have told the
  // server to stop the statement in flight (the caller reports the time-out only afterwards).
  awaitable<Result<protocol::QueryResult>> (*run_query)(const config::Connection&, std::string sql,
                                                        protocol::QueryMode mode, uint32_t max_rows,
                                                        uint64_t budget_ms);
  // The server's version text, for the doctor's probe.
  awaitable<Result<std::string>> (*server_version)(const config::Connection&);
};

}  // namespace pellox_connect::source

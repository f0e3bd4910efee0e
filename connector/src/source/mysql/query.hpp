// Ad-hoc queries on MySQL: a fresh connection, a read-only session unless writing is asked for,
// a server-side statement time-out where the server has one, and the SQL text sent whole as one
// text-protocol batch whose every result is walked.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/reports.hpp"
#include "protocol/requests.hpp"
#include "source/mysql/connection.hpp"

namespace pellox_connect::source::mysql {

namespace protocol = pellox_channel::protocol;

awaitable<Result<protocol::QueryResult>> run_query(std::string dsn, std::string sql, protocol::QueryMode mode,
                                                   uint32_t max_rows, uint64_t budget_ms);

// The run on an open connection, after the read-mode text check (which tests leave out to reach
// the check after the batch: its transaction must still be the one the run began).
awaitable<Result<protocol::QueryResult>> run_on(Connection& conn, const std::string& sql, protocol::QueryMode mode,
                                                uint32_t max_rows, uint64_t budget_ms);

// budget_ms / 1000 in its shortest decimal form: "30" for 30000, "1.5" for 1500.
std::string seconds_text(uint64_t budget_ms);

// One DEBUG event: the server refused both statement time-outs.
void log_no_server_timeout(const std::string& error);

}  // namespace pellox_connect::source::mysql

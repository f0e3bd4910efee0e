// Ad-hoc queries on SQL Server: a fresh connection, the batch sent as sp_executesql, and in read
// mode one transaction that is always rolled back. Read mode refuses what read_only.hpp names,
// and checks afterwards that the batch is still inside that very transaction: by its id (SQL
// Server 2016 and later), or on older servers by a savepoint of a name the batch cannot know,
// which a transaction begun in its place lacks.
#pragma once

#include <cstdint>
#include <string>

#include "config/config.hpp"
#include "protocol/reports.hpp"
#include "protocol/requests.hpp"
#include "source/result.hpp"

namespace pellox_connect::source::sqlserver {

namespace protocol = pellox_channel::protocol;

awaitable<Result<protocol::QueryResult>> run_query(const config::Connection& connection, std::string sql,
                                                   protocol::QueryMode mode, uint32_t max_rows, uint64_t budget_ms);

}  // namespace pellox_connect::source::sqlserver

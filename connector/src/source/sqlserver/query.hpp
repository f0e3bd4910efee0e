// Ad-hoc queries on SQL Server: a fresh connection, the batch sent as sp_executesql, and in read
// mode one transaction that is always rolled back. Read mode refuses the statements that end,
// nest or change that transaction, and checks afterwards that the batch is still inside that
// very transaction: by its id (SQL Server 2016 and later), or on older servers by a savepoint of
// a name the batch cannot know, which a transaction begun in its place lacks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "protocol/reports.hpp"
#include "protocol/requests.hpp"
#include "source/result.hpp"

namespace pellox_connect::source::sqlserver {

namespace protocol = pellox_channel::protocol;

// The refusal of a batch that contains a transaction-control statement, or dynamic SQL whose
// text holds one or is not a literal, or nothing. Quotes, [bracketed] and "quoted" names and
// comments are skipped.
std::optional<std::string> read_mode_refusal(std::string_view sql);

// {}: what showed it ("@@TRANCOUNT was 0 afterwards, not 1", ...).
inline constexpr std::string_view kEscapedTransaction =
    "the batch ended the read-only transaction it ran in ({}); statements after that point may have been committed. "
    "Read mode must not end or change its transaction (stored procedures included)";

awaitable<Result<protocol::QueryResult>> run_query(const config::Connection& connection, std::string sql,
                                                   protocol::QueryMode mode, uint32_t max_rows, uint64_t budget_ms);

}  // namespace pellox_connect::source::sqlserver

// The T-SQL statements a read-mode batch may not hold. SQL Server has no read-only transaction:
// read mode is one transaction that is rolled back afterwards, so a batch may not end, nest or
// change it, nor run what may do so out of the check's sight: a stored procedure (it, or a
// trigger it fires, may commit), or dynamic SQL whose text is not a literal. A few system
// procedures that only read the catalogue may run.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "source/sql/read_only.hpp"

namespace pellox_connect::source::sqlserver {

std::optional<std::string> refused_in_read_mode(const sql::Statement& statement);

// The refusal text for the first such statement of the batch, or nothing when it may run.
std::optional<std::string> read_mode_refusal(std::string_view sql);

// The system procedures read mode runs, by these exact names, unqualified or in schema sys.
inline constexpr std::array<std::string_view, 10> kCatalogueProcedures = {
    "sp_help",  "sp_helptext", "sp_helpindex", "sp_columns",           "sp_tables",
    "sp_pkeys", "sp_fkeys",    "sp_databases", "sp_stored_procedures", "sp_who"};

// {}: what showed it ("@@TRANCOUNT was 0 afterwards, not 1", ...).
inline constexpr std::string_view kEscapedTransaction =
    "the batch ended the read-only transaction it ran in ({}); statements after that point may have been committed. "
    "Read mode must not end or change its transaction (stored procedures included)";

}  // namespace pellox_connect::source::sqlserver

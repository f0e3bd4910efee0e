// SQL Server catalogue reads: the extract column list, full column descriptions, the planner's
// uniqueness probe and primary key, the table listing, the table description and the version.
// A table is named to OBJECT_ID as QUOTENAME(@schema) + '.' + QUOTENAME(@table), so that no dot
// or bracket inside a name can make the server resolve another object.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "protocol/reports.hpp"
#include "source/sqlserver/connection.hpp"

namespace pellox_connect::source::sqlserver {

// The object of a schema and a table name, for the statements below.
inline constexpr std::string_view kObject = "OBJECT_ID(QUOTENAME(@P1) + '.' + QUOTENAME(@P2))";

awaitable<Result<std::vector<ExtractColumn>>> extract_columns(Connection& conn, const std::string& schema,
                                                              const std::string& table);
awaitable<Result<std::vector<protocol::ColumnDescription>>> describe_columns(Connection& conn, const std::string& schema,
                                                                             const std::string& table);
// A unique index of the cursor column alone; filtered and disabled indexes prove nothing.
awaitable<Result<bool>> cursor_is_unique(Connection& conn, const std::string& schema, const std::string& table,
                                         const std::string& column);
awaitable<Result<std::vector<std::string>>> primary_key_columns(Connection& conn, const std::string& schema,
                                                                const std::string& table);
awaitable<Result<std::vector<protocol::TableSummary>>> list_tables(Connection& conn);
awaitable<Result<protocol::TableDescription>> describe_table(std::string dsn, config::SqlServerAuth auth,
                                                             std::string schema, std::string table);
awaitable<Result<std::string>> server_version(std::string dsn, config::SqlServerAuth auth);

// Rows of the check statement as (name, definition), NULL read as the empty text.
std::vector<protocol::CheckConstraint> string_pairs_from_rows(const Rows& rows);

}  // namespace pellox_connect::source::sqlserver

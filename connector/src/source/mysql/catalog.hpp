// MySQL catalogue reads from information_schema: the default schema, the extract column list,
// full column descriptions, the table listing, the table description and the server version.
// Schema and table are bound as text parameters and compared by the server as given.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protocol/reports.hpp"
#include "source/mysql/connection.hpp"

namespace pellox_connect::source::mysql {

namespace protocol = pellox_channel::protocol;

struct ExtractColumn {
  std::string name;
  std::string data_type;  // lower case, without size: int, varchar, datetime, blob
  bool nullable = false;
  bool operator==(const ExtractColumn&) const = default;
};

// One row of the column statement of describe_columns.
struct ColumnRow {
  std::string name;
  std::string data_type;
  std::string is_nullable;
  std::optional<std::string> column_default;
  std::optional<int64_t> max_length;
  std::optional<int64_t> numeric_precision;
  std::optional<int64_t> numeric_scale;
  std::string extra;
  std::string comment;
};

inline constexpr std::string_view kNoDefaultDatabaseDescribe =
    "the connection's DSN selects no default database; give the table as `database.table`";
inline constexpr std::string_view kNoDefaultDatabaseExtract =
    "the connection's DSN selects no default database; set `schema` (the database name) on the source";

// A non-empty schema as given; an empty one is the connection's default database.
awaitable<Result<std::string>> schema_for_describe(const std::string& requested, Connection& conn);
awaitable<Result<std::string>> schema_for_extract(const std::string& requested, Pool& pool);

awaitable<Result<std::vector<ExtractColumn>>> extract_columns(Pool& pool, const std::string& schema,
                                                              const std::string& table);
awaitable<Result<std::vector<protocol::ColumnDescription>>> describe_columns(Connection& conn, const std::string& schema,
                                                                             const std::string& table);
// mariadb: the server writes COLUMN_DEFAULT as an SQL expression (a NULL default as the text
// NULL, a string as a quoted literal); MySQL writes the value itself and SQL NULL for none.
std::vector<protocol::ColumnDescription> columns_from_rows(std::vector<ColumnRow> rows,
                                                           const std::map<std::string, uint32_t>& pk_positions,
                                                           const std::set<std::string>& unique_columns, bool mariadb);
// The column's default as MySQL shows it, from MariaDB's expression form; nullopt for NULL.
std::optional<std::string> mariadb_default(std::string expression);
// EXTRA names a virtual or stored generated column (MySQL's DEFAULT_GENERATED is a default).
bool extra_is_generated(std::string_view extra);

// A unique index that consists of the column alone (the primary key included).
awaitable<Result<bool>> cursor_is_unique(Connection& conn, const std::string& schema, const std::string& table,
                                         const std::string& column);
// The primary key's column names in key order.
awaitable<Result<std::vector<std::string>>> primary_key_columns(Connection& conn, const std::string& schema,
                                                                const std::string& table);

awaitable<Result<std::vector<protocol::TableSummary>>> list_tables(Connection& conn);
awaitable<Result<protocol::TableDescription>> describe_table(std::string dsn, std::string schema, std::string table);
// "MySQL " and the server's VERSION().
awaitable<Result<std::string>> server_version(std::string dsn);

inline constexpr std::string_view kNoRows = "no rows returned by a query that expected to return at least one row";

}  // namespace pellox_connect::source::mysql

// PostgreSQL catalogue reads: the extract column list, full column descriptions, the table
// listing, the table description and the server version. Schema and table are bound as text
// parameters and compared by the server exactly as given.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "protocol/reports.hpp"
#include "source/postgres/connection.hpp"

namespace pellox_connect::source::postgres {

namespace protocol = pellox_channel::protocol;

struct ExtractColumn {
  std::string name;
  std::string data_type;  // catalogue name: integer, character varying, USER-DEFINED, ...
  std::string udt_name;   // internal name: int4, varchar, ...
  bool nullable = false;
  std::string udt_schema = "pg_catalog";  // the schema of udt_name
  bool operator==(const ExtractColumn&) const = default;
};

// One row of the column statement of describe_columns.
struct ColumnRow {
  std::string name;
  std::string data_type;
  std::string is_nullable;
  std::optional<std::string> column_default;
  std::optional<int32_t> max_length;
  std::optional<int32_t> numeric_precision;
  std::optional<int32_t> numeric_scale;
  std::string is_identity;
  std::string is_generated;
};

awaitable<Result<std::vector<ExtractColumn>>> extract_columns(Connection& conn, const std::string& schema,
                                                              const std::string& table);
awaitable<Result<std::vector<protocol::ColumnDescription>>> describe_columns(Connection& conn, const std::string& schema,
                                                                             const std::string& table);
std::vector<protocol::ColumnDescription> columns_from_rows(std::vector<ColumnRow> rows,
                                                           const std::map<std::string, uint32_t>& pk_positions,
                                                           const std::set<std::string>& unique_columns,
                                                           const std::map<std::string, std::string>& comments);

// The single-column unique index probe of extract planning; partial indexes do not count.
awaitable<Result<bool>> cursor_is_unique(Connection& conn, const std::string& schema, const std::string& table,
                                         const std::string& column);
// The primary key's column names in the order of its index.
awaitable<Result<std::vector<std::string>>> primary_key_columns(Connection& conn, const std::string& schema,
                                                                const std::string& table);

// For a column whose values do not cast back from their JSON form (an array or a composite,
// directly or through a domain), the type's name as the server writes it ("integer[]"); else
// nothing. Only ARRAY and USER-DEFINED columns are looked up.
awaitable<Result<std::optional<std::string>>> json_uncastable_type(Connection& conn, const ExtractColumn& column);

// reltuples as approx_rows: truncated toward zero, saturating, NaN giving 0.
int64_t approx_rows_from_reltuples(float reltuples);
awaitable<Result<std::vector<protocol::TableSummary>>> list_tables(Connection& conn);

// "a" NO ACTION, "r" RESTRICT, "c" CASCADE, "n" SET NULL, "d" SET DEFAULT; else nothing.
std::optional<std::string> foreign_key_action(std::string_view code);
struct ForeignKeyRecord {
  std::string name;
  std::vector<std::string> columns;
  std::string ref_schema;
  std::string ref_table;
  std::vector<std::string> ref_columns;
  std::string delete_code;
  std::string update_code;
};
std::vector<protocol::ForeignKeyDescription> foreign_keys_from_rows(std::vector<ForeignKeyRecord> rows);

awaitable<Result<protocol::TableDescription>> describe_table(std::string dsn, std::string schema, std::string table);
awaitable<Result<std::string>> server_version(std::string dsn);

// The no-rows failure of a statement that must yield a row.
inline constexpr std::string_view kNoRows = "no rows returned by a query that expected to return at least one row";

}  // namespace pellox_connect::source::postgres

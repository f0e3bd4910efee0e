#include "source/mysql/catalog.hpp"

#include <charconv>

#include <fmt/core.h>

#include "source/describe.hpp"
#include "source/mysql/types.hpp"

namespace pellox_connect::source::mysql {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

std::vector<Param> schema_table(const std::string& schema, const std::string& table) {
  return {Param::text(schema), Param::text(table)};
}

constexpr const char* kExtractColumns =
    "SELECT COLUMN_NAME, DATA_TYPE, IS_NULLABLE FROM information_schema.columns WHERE table_schema = ? AND "
    "table_name = ? ORDER BY ordinal_position";

constexpr const char* kDescribeColumns =
    "SELECT COLUMN_NAME, DATA_TYPE, IS_NULLABLE, COLUMN_DEFAULT, CAST(CHARACTER_MAXIMUM_LENGTH AS SIGNED), "
    "CAST(NUMERIC_PRECISION AS SIGNED), CAST(NUMERIC_SCALE AS SIGNED), EXTRA, COLUMN_COMMENT FROM "
    "information_schema.columns WHERE table_schema = ? AND table_name = ? ORDER BY ordinal_position";

constexpr const char* kPrimaryKeyPositions =
    "SELECT COLUMN_NAME, CAST(ORDINAL_POSITION AS SIGNED) FROM information_schema.key_column_usage WHERE "
    "table_schema = ? AND table_name = ? AND constraint_name = 'PRIMARY' ORDER BY ORDINAL_POSITION";

constexpr const char* kPrimaryKeyNames =
    "SELECT COLUMN_NAME FROM information_schema.key_column_usage WHERE table_schema = ? AND table_name = ? AND "
    "constraint_name = 'PRIMARY' ORDER BY ORDINAL_POSITION";

// The inner count takes every key part, an expression part (MySQL's functional indexes, whose
// COLUMN_NAME is NULL) included, so that only an index of the column alone counts.
constexpr const char* kUniqueColumns =
    "SELECT s.column_name FROM information_schema.statistics s WHERE s.table_schema = ? AND s.table_name = ? AND "
    "s.non_unique = 0 AND s.seq_in_index = 1 AND (SELECT COUNT(*) FROM information_schema.statistics s2 WHERE "
    "s2.table_schema = s.table_schema AND s2.table_name = s.table_name AND s2.index_name = s.index_name) = 1";

constexpr const char* kCursorUnique =
    "SELECT COUNT(*) FROM information_schema.statistics s WHERE s.table_schema = ? AND s.table_name = ? AND "
    "s.non_unique = 0 AND s.column_name = ? AND s.seq_in_index = 1 AND (SELECT COUNT(*) FROM "
    "information_schema.statistics s2 WHERE s2.table_schema = s.table_schema AND s2.table_name = s.table_name AND "
    "s2.index_name = s.index_name) = 1";

// MariaDB lists system-versioned tables under their own type; they are base tables all the same.
constexpr const char* kListTables =
    "SELECT table_schema, table_name, CAST(table_rows AS SIGNED) FROM information_schema.tables WHERE table_type IN "
    "('BASE TABLE', 'SYSTEM VERSIONED') AND table_schema NOT IN ('mysql', 'information_schema', "
    "'performance_schema', 'sys') ORDER BY table_schema, table_name";

constexpr const char* kTableStatement =
    "SELECT TABLE_COMMENT, CAST(TABLE_ROWS AS SIGNED), CAST(DATA_LENGTH + INDEX_LENGTH AS SIGNED) FROM "
    "information_schema.tables WHERE table_schema = ? AND table_name = ? AND table_type IN ('BASE TABLE', "
    "'SYSTEM VERSIONED')";

constexpr const char* kIndexes =
    "SELECT INDEX_NAME, CAST(NON_UNIQUE AS SIGNED), INDEX_TYPE, COLUMN_NAME FROM information_schema.statistics "
    "WHERE table_schema = ? AND table_name = ? ORDER BY INDEX_NAME, SEQ_IN_INDEX";

constexpr const char* kForeignKeys =
    "SELECT k.CONSTRAINT_NAME, k.COLUMN_NAME, k.REFERENCED_TABLE_SCHEMA, k.REFERENCED_TABLE_NAME, "
    "k.REFERENCED_COLUMN_NAME, r.DELETE_RULE, r.UPDATE_RULE FROM information_schema.key_column_usage k JOIN "
    "information_schema.referential_constraints r ON r.CONSTRAINT_SCHEMA = k.CONSTRAINT_SCHEMA AND "
    "r.CONSTRAINT_NAME = k.CONSTRAINT_NAME AND r.TABLE_NAME = k.TABLE_NAME WHERE k.table_schema = ? AND "
    "k.table_name = ? AND k.REFERENCED_TABLE_NAME IS NOT NULL ORDER BY k.CONSTRAINT_NAME, k.ORDINAL_POSITION";

constexpr const char* kChecks =
    "SELECT cc.CONSTRAINT_NAME, cc.CHECK_CLAUSE FROM information_schema.check_constraints cc JOIN "
    "information_schema.table_constraints tc ON tc.CONSTRAINT_SCHEMA = cc.CONSTRAINT_SCHEMA AND tc.CONSTRAINT_NAME = "
    "cc.CONSTRAINT_NAME WHERE tc.table_schema = ? AND tc.table_name = ? AND tc.CONSTRAINT_TYPE = 'CHECK' ORDER BY "
    "cc.CONSTRAINT_NAME";
// MariaDB names checks per table (every JSON column has one named after it), so the join also
// needs the table; MySQL's check_constraints has no TABLE_NAME, its names are per schema.
constexpr const char* kChecksMariaDb =
    "SELECT cc.CONSTRAINT_NAME, cc.CHECK_CLAUSE FROM information_schema.check_constraints cc JOIN "
    "information_schema.table_constraints tc ON tc.CONSTRAINT_SCHEMA = cc.CONSTRAINT_SCHEMA AND tc.CONSTRAINT_NAME = "
    "cc.CONSTRAINT_NAME AND tc.TABLE_NAME = cc.TABLE_NAME WHERE tc.table_schema = ? AND tc.table_name = ? AND "
    "tc.CONSTRAINT_TYPE = 'CHECK' ORDER BY cc.CONSTRAINT_NAME";

std::string decode_error(std::size_t col, std::string_view what) {
  return fmt::format("error decoding column {}: {}", col, what);
}

Result<std::string> get_text(const Row& r, std::size_t c) {
  if (!r.at(c)) return fail(decode_error(c, "unexpected null"));
  return lossy_string(*r[c]);
}

Result<std::optional<int64_t>> get_opt_i64(const Row& r, std::size_t c) {
  if (!r.at(c)) return std::optional<int64_t>{};
  const auto& t = *r[c];
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return fail(decode_error(c, fmt::format("not an integer: {}", t)));
  return std::optional<int64_t>(v);
}

Result<int64_t> get_i64(const Row& r, std::size_t c) {
  MY_TRY(v, get_opt_i64(r, c));
  if (!v) return fail(decode_error(c, "unexpected null"));
  return *v;
}

std::optional<int32_t> narrow_i32(std::optional<int64_t> v) {
  if (!v) return std::nullopt;
  return static_cast<int32_t>(*v);
}

awaitable<Result<std::optional<std::string>>> default_database(Connection& conn) {
  MY_CO_TRY(res, co_await conn.query("SELECT DATABASE()"));
  if (res.rows.empty()) co_return fail(std::string(kNoRows));
  const auto& v = res.rows[0].at(0);
  co_return v ? std::optional<std::string>(lossy_string(*v)) : std::nullopt;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

awaitable<Result<std::string>> schema_for_describe(const std::string& requested, Connection& conn) {
  if (!requested.empty()) co_return requested;
  MY_CO_TRY(db, co_await default_database(conn));
  if (!db) co_return fail(std::string(kNoDefaultDatabaseDescribe));
  co_return std::move(*db);
}

awaitable<Result<std::string>> schema_for_extract(const std::string& requested, Pool& pool) {
  if (!requested.empty()) co_return requested;
  MY_CO_TRY(conn, co_await pool.acquire());
  MY_CO_TRY(db, co_await default_database(*conn));
  if (!db) co_return fail(std::string(kNoDefaultDatabaseExtract));
  co_return std::move(*db);
}

awaitable<Result<std::vector<ExtractColumn>>> extract_columns(Pool& pool, const std::string& schema,
                                                              const std::string& table) {
  MY_CO_TRY(conn, co_await pool.acquire());
  auto params = schema_table(schema, table);
  MY_CO_TRY(res, co_await conn->query(kExtractColumns, params));
  std::vector<ExtractColumn> out;
  for (auto& [name, type, nullable] : extract_columns_from_rows(std::move(res.rows))) {
    out.push_back(ExtractColumn{std::move(name), std::move(type), nullable});
  }
  co_return out;
}

std::optional<std::string> mariadb_default(std::string e) {
  if (e == "NULL") return std::nullopt;
  if (e.size() < 2 || e.front() != '\'' || e.back() != '\'') return e;
  std::string out;
  for (std::size_t i = 1; i + 1 < e.size(); ++i) {
    char c = e[i];
    if (c == '\'' && i + 2 < e.size() && e[i + 1] == '\'') {
      out.push_back('\'');
      ++i;
    } else if (c == '\\' && i + 2 < e.size()) {
      char n = e[++i];
      switch (n) {
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case '0': out.push_back('\0'); break;
        case 'Z': out.push_back('\x1a'); break;
        default: out.push_back(n); break;
      }
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool extra_is_generated(std::string_view extra) {
  std::string e = ascii_lower(extra);
  for (auto at = e.find("default_generated"); at != std::string::npos; at = e.find("default_generated")) {
    e.erase(at, std::string_view("default_generated").size());
  }
  return e.find("generated") != std::string::npos;
}

std::vector<protocol::ColumnDescription> columns_from_rows(std::vector<ColumnRow> rows,
                                                           const std::map<std::string, uint32_t>& pk_positions,
                                                           const std::set<std::string>& unique_columns, bool mariadb) {
  std::vector<protocol::ColumnDescription> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    protocol::ColumnDescription d;
    auto kind = cursor_kind(r.data_type);
    d.cursor_candidate = kind != CursorKind::Unsupported;
    d.nullable = r.is_nullable == "YES";
    if (auto it = pk_positions.find(r.name); it != pk_positions.end()) d.pk_position = it->second;
    d.unique = unique_columns.contains(r.name);
    const std::string extra = ascii_lower(r.extra);
    d.identity = extra.find("auto_increment") != std::string::npos;
    d.generated = extra_is_generated(extra);
    if (r.column_default) d.default_value = mariadb ? mariadb_default(std::move(*r.column_default)) : std::move(r.column_default);
    if (r.max_length) d.max_length = *r.max_length;
    d.numeric_precision = narrow_i32(r.numeric_precision);
    d.numeric_scale = narrow_i32(r.numeric_scale);
    if (!r.comment.empty()) d.comment = std::move(r.comment);
    d.name = std::move(r.name);
    d.data_type = std::move(r.data_type);
    out.push_back(std::move(d));
  }
  return out;
}

awaitable<Result<std::vector<protocol::ColumnDescription>>> describe_columns(Connection& conn, const std::string& schema,
                                                                             const std::string& table) {
  auto params = schema_table(schema, table);
  MY_CO_TRY(cols, co_await conn.query(kDescribeColumns, params));
  if (cols.rows.empty()) co_return fail(fmt::format("table {}.{} not found or has no columns", schema, table));
  std::vector<ColumnRow> rows;
  for (const auto& r : cols.rows) {
    ColumnRow row;
    MY_CO_TRY(name, get_text(r, 0));
    MY_CO_TRY(data_type, get_text(r, 1));
    MY_CO_TRY(is_nullable, get_text(r, 2));
    MY_CO_TRY(max_length, get_opt_i64(r, 4));
    MY_CO_TRY(precision, get_opt_i64(r, 5));
    MY_CO_TRY(scale, get_opt_i64(r, 6));
    MY_CO_TRY(extra, get_text(r, 7));
    MY_CO_TRY(comment, get_text(r, 8));
    row.name = std::move(name);
    row.data_type = std::move(data_type);
    row.is_nullable = std::move(is_nullable);
    if (r.at(3)) row.column_default = lossy_string(*r[3]);
    row.max_length = max_length;
    row.numeric_precision = precision;
    row.numeric_scale = scale;
    row.extra = std::move(extra);
    row.comment = std::move(comment);
    rows.push_back(std::move(row));
  }

  MY_CO_TRY(pk, co_await conn.query(kPrimaryKeyPositions, params));
  std::map<std::string, uint32_t> pk_positions;
  for (const auto& r : pk.rows) {
    MY_CO_TRY(name, get_text(r, 0));
    MY_CO_TRY(pos, get_i64(r, 1));
    pk_positions[std::move(name)] = static_cast<uint32_t>(pos);
  }

  MY_CO_TRY(uniq, co_await conn.query(kUniqueColumns, params));
  std::set<std::string> unique_columns;
  for (const auto& r : uniq.rows) {
    if (r.at(0)) unique_columns.insert(lossy_string(*r[0]));  // an expression key part has no name
  }
  co_return columns_from_rows(std::move(rows), pk_positions, unique_columns, conn.is_mariadb());
}

awaitable<Result<bool>> cursor_is_unique(Connection& conn, const std::string& schema, const std::string& table,
                                         const std::string& column) {
  std::vector<Param> params{Param::text(schema), Param::text(table), Param::text(column)};
  MY_CO_TRY(res, co_await conn.query(kCursorUnique, params));
  if (res.rows.empty()) co_return fail(std::string(kNoRows));
  MY_CO_TRY(count, get_i64(res.rows[0], 0));
  co_return count > 0;
}

awaitable<Result<std::vector<std::string>>> primary_key_columns(Connection& conn, const std::string& schema,
                                                                const std::string& table) {
  auto params = schema_table(schema, table);
  MY_CO_TRY(res, co_await conn.query(kPrimaryKeyNames, params));
  std::vector<std::string> out;
  for (const auto& r : res.rows) {
    MY_CO_TRY(name, get_text(r, 0));
    out.push_back(std::move(name));
  }
  co_return out;
}

awaitable<Result<std::vector<protocol::TableSummary>>> list_tables(Connection& conn) {
  MY_CO_TRY(res, co_await conn.query(kListTables));
  co_return tables_from_rows(std::move(res.rows));
}

awaitable<Result<protocol::TableDescription>> describe_table(std::string dsn, std::string requested, std::string table) {
  MY_CO_TRY(conn, co_await connect(std::move(dsn)));
  MY_CO_TRY(schema, co_await schema_for_describe(requested, conn));
  auto params = schema_table(schema, table);

  MY_CO_TRY(head, co_await conn.query(kTableStatement, params));
  if (head.rows.empty()) co_return fail(fmt::format("table {}.{} not found", schema, table));
  protocol::TableDescription out;
  const Row& h = head.rows[0];
  MY_CO_TRY(comment, get_text(h, 0));
  MY_CO_TRY(approx, get_opt_i64(h, 1));
  MY_CO_TRY(size, get_opt_i64(h, 2));
  if (!comment.empty()) out.comment = std::move(comment);
  out.approx_rows = approx.value_or(-1);
  out.size_bytes = size;

  MY_CO_TRY(columns, co_await describe_columns(conn, schema, table));
  out.columns = std::move(columns);

  MY_CO_TRY(idx, co_await conn.query(kIndexes, params));
  std::vector<IndexRow> index_rows;
  for (const auto& r : idx.rows) {
    if (!r.at(3)) continue;  // an expression key part (MySQL's functional indexes) names no column
    MY_CO_TRY(name, get_text(r, 0));
    MY_CO_TRY(non_unique, get_i64(r, 1));
    MY_CO_TRY(kind, get_text(r, 2));
    MY_CO_TRY(column, get_text(r, 3));
    const bool primary = name == "PRIMARY";
    index_rows.push_back(IndexRow{std::move(name), non_unique == 0, primary, std::move(kind), std::move(column)});
  }
  out.indexes = group_indexes(std::move(index_rows));

  MY_CO_TRY(fks, co_await conn.query(kForeignKeys, params));
  std::vector<ForeignKeyRow> fk_rows;
  for (const auto& r : fks.rows) {
    ForeignKeyRow f;
    MY_CO_TRY(name, get_text(r, 0));
    MY_CO_TRY(column, get_text(r, 1));
    MY_CO_TRY(ref_schema, get_text(r, 2));
    MY_CO_TRY(ref_table, get_text(r, 3));
    MY_CO_TRY(ref_column, get_text(r, 4));
    MY_CO_TRY(del, get_text(r, 5));
    MY_CO_TRY(upd, get_text(r, 6));
    fk_rows.push_back(ForeignKeyRow{std::move(name), std::move(column), std::move(ref_schema), std::move(ref_table),
                                    std::move(ref_column), std::move(del), std::move(upd)});
  }
  out.foreign_keys = group_foreign_keys(std::move(fk_rows));

  MY_CO_TRY(checks, co_await conn.query(conn.is_mariadb() ? kChecksMariaDb : kChecks, params));
  for (const auto& r : checks.rows) {
    if (!r.at(0) || !r.at(1)) co_return fail(decode_error(r.at(0) ? 1 : 0, "unexpected null"));
  }
  for (auto& [name, definition] : string_pairs_from_rows(std::move(checks.rows))) {
    out.check_constraints.push_back(protocol::CheckConstraint{std::move(name), std::move(definition)});
  }
  out.schema = std::move(schema);
  out.name = std::move(table);
  co_return out;
}

awaitable<Result<std::string>> server_version(std::string dsn) {
  MY_CO_TRY(conn, co_await connect(std::move(dsn)));
  MY_CO_TRY(res, co_await conn.query("SELECT VERSION()"));
  if (res.rows.empty()) co_return fail(std::string(kNoRows));
  if (!res.rows[0].at(0)) co_return fail(decode_error(0, "unexpected null"));
  co_return fmt::format("MySQL {}", lossy_string(*res.rows[0][0]));
}

}  // namespace pellox_connect::source::mysql

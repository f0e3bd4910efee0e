#include "source/sqlserver/catalog.hpp"

#include <map>
#include <set>

#include <fmt/core.h>

#include "source/describe.hpp"
#include "source/plan.hpp"

namespace pellox_connect::source::sqlserver {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

std::optional<std::string> opt_text(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v.v)) return *s;
  if (const auto* x = std::get_if<Value::Xml>(&v.v)) return x->text;
  return std::nullopt;
}
std::string text(const Value& v) { return opt_text(v).value_or(""); }

bool flag(const Value& v) { return integer_of(v).value_or(0) != 0; }

std::vector<Param> object_params(const std::string& schema, const std::string& table) {
  return {Param::text(schema), Param::text(table)};
}

const std::string kColumnQuery = fmt::format(
    "SELECT c.name, t.name AS data_type, c.is_nullable, dc.definition, c.max_length, c.precision, c.scale, "
    "c.is_identity, c.is_computed, CAST(ep.value AS nvarchar(4000)) AS comment FROM sys.columns c JOIN sys.types t ON "
    "t.user_type_id = c.user_type_id LEFT JOIN sys.default_constraints dc ON dc.parent_object_id = c.object_id AND "
    "dc.parent_column_id = c.column_id LEFT JOIN sys.extended_properties ep ON ep.class = 1 AND ep.major_id = "
    "c.object_id AND ep.minor_id = c.column_id AND ep.name = 'MS_Description' WHERE c.object_id = {} ORDER BY "
    "c.column_id",
    kObject);

const std::string kPrimaryKeyQuery = fmt::format(
    "SELECT col.name, ic.key_ordinal FROM sys.indexes ix JOIN sys.index_columns ic ON ic.object_id = ix.object_id AND "
    "ic.index_id = ix.index_id JOIN sys.columns col ON col.object_id = ic.object_id AND col.column_id = ic.column_id "
    "WHERE ix.is_primary_key = 1 AND ix.object_id = {}",
    kObject);

// Single-column unique indexes that hold for every row: a filtered index covers only some rows
// and a disabled one is not maintained.
const std::string kUniqueQuery = fmt::format(
    "SELECT col.name FROM sys.indexes ix JOIN sys.index_columns ic ON ic.object_id = ix.object_id AND ic.index_id = "
    "ix.index_id JOIN sys.columns col ON col.object_id = ic.object_id AND col.column_id = ic.column_id WHERE "
    "ix.is_unique = 1 AND ix.has_filter = 0 AND ix.is_disabled = 0 AND ix.object_id = {} AND (SELECT COUNT(*) FROM "
    "sys.index_columns ic2 WHERE ic2.object_id = ix.object_id AND ic2.index_id = ix.index_id) = 1",
    kObject);

const std::string kProbeQuery = fmt::format(
    "SELECT CASE WHEN EXISTS ( SELECT 1 FROM sys.indexes ix JOIN sys.index_columns ic ON ic.object_id = ix.object_id "
    "AND ic.index_id = ix.index_id JOIN sys.columns col ON col.object_id = ic.object_id AND col.column_id = "
    "ic.column_id WHERE ix.is_unique = 1 AND ix.has_filter = 0 AND ix.is_disabled = 0 AND ix.object_id = {} AND "
    "col.name = @P3 AND (SELECT COUNT(*) FROM sys.index_columns ic2 WHERE ic2.object_id = ix.object_id AND "
    "ic2.index_id = ix.index_id) = 1 ) THEN 1 ELSE 0 END",
    kObject);

const std::string kTablesQuery =
    "SELECT s.name AS schema_name, t.name AS table_name, SUM(p.rows) AS approx_rows FROM sys.tables t JOIN sys.schemas "
    "s ON s.schema_id = t.schema_id JOIN sys.partitions p ON p.object_id = t.object_id AND p.index_id IN (0, 1) GROUP BY "
    "s.name, t.name ORDER BY s.name, t.name";

const std::string kTableQuery = fmt::format(
    "SELECT CAST(ep.value AS nvarchar(4000)) AS comment, (SELECT SUM(p.rows) FROM sys.partitions p WHERE p.object_id = "
    "t.object_id AND p.index_id IN (0, 1)) AS approx_rows, (SELECT SUM(CAST(ps.reserved_page_count AS bigint)) * 8192 "
    "FROM sys.dm_db_partition_stats ps WHERE ps.object_id = t.object_id) AS size_bytes FROM sys.tables t LEFT JOIN "
    "sys.extended_properties ep ON ep.class = 1 AND ep.major_id = t.object_id AND ep.minor_id = 0 AND ep.name = "
    "'MS_Description' WHERE t.object_id = {}",
    kObject);

const std::string kIndexQuery = fmt::format(
    "SELECT ix.name, ix.is_unique, ix.is_primary_key, ix.type_desc, col.name, ic.key_ordinal FROM sys.indexes ix JOIN "
    "sys.index_columns ic ON ic.object_id = ix.object_id AND ic.index_id = ix.index_id JOIN sys.columns col ON "
    "col.object_id = ic.object_id AND col.column_id = ic.column_id WHERE ix.object_id = {} AND ix.type > 0 AND "
    "ic.key_ordinal > 0 ORDER BY ix.name, ic.key_ordinal",
    kObject);

const std::string kForeignKeyQuery = fmt::format(
    "SELECT fk.name, pc.name, rs.name, rt.name, rc.name, fk.delete_referential_action_desc, "
    "fk.update_referential_action_desc FROM sys.foreign_keys fk JOIN sys.foreign_key_columns fkc ON "
    "fkc.constraint_object_id = fk.object_id JOIN sys.columns pc ON pc.object_id = fkc.parent_object_id AND "
    "pc.column_id = fkc.parent_column_id JOIN sys.tables rt ON rt.object_id = fkc.referenced_object_id JOIN sys.schemas "
    "rs ON rs.schema_id = rt.schema_id JOIN sys.columns rc ON rc.object_id = fkc.referenced_object_id AND rc.column_id "
    "= fkc.referenced_column_id WHERE fk.parent_object_id = {} ORDER BY fk.name, fkc.constraint_column_id",
    kObject);

const std::string kCheckQuery = fmt::format(
    "SELECT cc.name, cc.definition FROM sys.check_constraints cc WHERE cc.parent_object_id = {} ORDER BY cc.name",
    kObject);

std::optional<std::string> action(const Value& v) {
  auto t = opt_text(v);
  if (!t) return std::nullopt;
  for (char& c : *t)
    if (c == '_') c = ' ';
  return t;
}

}  // namespace

awaitable<Result<std::vector<ExtractColumn>>> extract_columns(Connection& conn, const std::string& schema,
                                                              const std::string& table) {
  auto rows = co_await conn.query(
      "SELECT COLUMN_NAME, DATA_TYPE, IS_NULLABLE FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = @P1 AND "
      "TABLE_NAME = @P2 ORDER BY ORDINAL_POSITION",
      object_params(schema, table));
  if (!rows) co_return fail(std::move(rows.error()));
  std::vector<ExtractColumn> out;
  for (const auto& r : *rows) {
    if (r.size() < 3) continue;
    auto nullable = opt_text(r[2]);
    bool yes = !nullable || (nullable->size() == 3 && std::tolower(static_cast<unsigned char>((*nullable)[0])) == 'y' &&
                             std::tolower(static_cast<unsigned char>((*nullable)[1])) == 'e' &&
                             std::tolower(static_cast<unsigned char>((*nullable)[2])) == 's');
    out.push_back(ExtractColumn{text(r[0]), text(r[1]), yes});
  }
  co_return out;
}

awaitable<Result<std::vector<protocol::ColumnDescription>>> describe_columns(Connection& conn, const std::string& schema,
                                                                             const std::string& table) {
  auto rows = co_await conn.query(kColumnQuery, object_params(schema, table));
  if (!rows) co_return fail(std::move(rows.error()));
  if (rows->empty()) co_return fail(plan::table_not_found(schema, table));
  std::vector<protocol::ColumnDescription> out;
  for (const auto& r : *rows) {
    if (r.size() < 10) co_return fail("column statement returned too few values");
    protocol::ColumnDescription d;
    d.name = text(r[0]);
    d.data_type = text(r[1]);
    d.nullable = !integer_of(r[2]) || flag(r[2]);
    d.cursor_candidate = cursor_kind(d.data_type) != CursorKind::Unsupported;
    d.default_value = opt_text(r[3]);
    d.max_length = max_length(d.data_type, static_cast<int16_t>(integer_of(r[4]).value_or(0)));
    const auto precision = static_cast<int32_t>(integer_of(r[5]).value_or(0));
    if (precision != 0) {
      d.numeric_precision = precision;
      d.numeric_scale = static_cast<int32_t>(integer_of(r[6]).value_or(0));
    }
    d.identity = flag(r[7]);
    d.generated = flag(r[8]);
    d.comment = opt_text(r[9]);
    out.push_back(std::move(d));
  }
  auto pk = co_await conn.query(kPrimaryKeyQuery, object_params(schema, table));
  if (!pk) co_return fail(std::move(pk.error()));
  std::map<std::string, uint32_t> positions;
  for (const auto& r : *pk) {
    if (r.size() < 2) continue;
    auto name = opt_text(r[0]);
    auto ordinal = integer_of(r[1]);
    if (!name || name->empty() || !ordinal || *ordinal == 0) continue;
    positions[*name] = static_cast<uint32_t>(*ordinal);
  }
  auto unique = co_await conn.query(kUniqueQuery, object_params(schema, table));
  if (!unique) co_return fail(std::move(unique.error()));
  std::set<std::string> unique_names;
  for (const auto& r : *unique) {
    if (r.empty()) continue;
    if (auto name = opt_text(r[0]); name && !name->empty()) unique_names.insert(*name);
  }
  for (auto& d : out) {
    if (auto it = positions.find(d.name); it != positions.end()) d.pk_position = it->second;
    d.unique = unique_names.count(d.name) > 0;
  }
  co_return out;
}

awaitable<Result<bool>> cursor_is_unique(Connection& conn, const std::string& schema, const std::string& table,
                                         const std::string& column) {
  auto params = object_params(schema, table);
  params.push_back(Param::text(column));
  auto rows = co_await conn.query(kProbeQuery, std::move(params));
  if (!rows) co_return fail(std::move(rows.error()));
  co_return !rows->empty() && !rows->front().empty() && integer_of(rows->front()[0]) == 1;
}

awaitable<Result<std::vector<std::string>>> primary_key_columns(Connection& conn, const std::string& schema,
                                                                const std::string& table) {
  auto rows = co_await conn.query(kPrimaryKeyQuery + " ORDER BY ic.key_ordinal", object_params(schema, table));
  if (!rows) co_return fail(std::move(rows.error()));
  std::vector<std::string> out;
  for (const auto& r : *rows)
    if (!r.empty()) out.push_back(text(r[0]));
  co_return out;
}

awaitable<Result<std::vector<protocol::TableSummary>>> list_tables(Connection& conn) {
  auto rows = co_await conn.query(kTablesQuery);
  if (!rows) co_return fail(std::move(rows.error()));
  std::vector<protocol::TableSummary> out;
  for (const auto& r : *rows) {
    if (r.size() < 3) continue;
    out.push_back(protocol::TableSummary{text(r[0]), text(r[1]), integer_of(r[2]).value_or(-1)});
  }
  co_return out;
}

std::vector<protocol::CheckConstraint> string_pairs_from_rows(const Rows& rows) {
  std::vector<protocol::CheckConstraint> out;
  for (const auto& r : rows) {
    if (r.size() < 2) continue;
    out.push_back(protocol::CheckConstraint{text(r[0]), text(r[1])});
  }
  return out;
}

awaitable<Result<protocol::TableDescription>> describe_table(std::string dsn, config::SqlServerAuth auth,
                                                             std::string schema, std::string table) {
  auto conn = co_await connect(std::move(dsn), std::move(auth));
  if (!conn) co_return fail(std::move(conn.error()));
  auto head = co_await conn->query(kTableQuery, object_params(schema, table));
  if (!head) co_return fail(std::move(head.error()));
  if (head->empty()) co_return fail(fmt::format("table {}.{} not found", schema, table));
  protocol::TableDescription d;
  d.schema = schema;
  d.name = table;
  const auto& first = head->front();
  if (first.size() >= 3) {
    d.comment = opt_text(first[0]);
    d.approx_rows = integer_of(first[1]).value_or(-1);
    d.size_bytes = integer_of(first[2]);
  }
  auto columns = co_await describe_columns(*conn, schema, table);
  if (!columns) co_return fail(std::move(columns.error()));
  d.columns = std::move(*columns);

  auto indexes = co_await conn->query(kIndexQuery, object_params(schema, table));
  if (!indexes) co_return fail(std::move(indexes.error()));
  std::vector<IndexRow> index_rows;
  for (const auto& r : *indexes) {
    if (r.size() < 5) continue;
    index_rows.push_back(IndexRow{text(r[0]), flag(r[1]), flag(r[2]), opt_text(r[3]), text(r[4])});
  }
  d.indexes = group_indexes(std::move(index_rows));

  auto fks = co_await conn->query(kForeignKeyQuery, object_params(schema, table));
  if (!fks) co_return fail(std::move(fks.error()));
  std::vector<ForeignKeyRow> fk_rows;
  for (const auto& r : *fks) {
    if (r.size() < 7) continue;
    fk_rows.push_back(ForeignKeyRow{text(r[0]), text(r[1]), text(r[2]), text(r[3]), text(r[4]), action(r[5]), action(r[6])});
  }
  d.foreign_keys = group_foreign_keys(std::move(fk_rows));

  auto checks = co_await conn->query(kCheckQuery, object_params(schema, table));
  if (!checks) co_return fail(std::move(checks.error()));
  d.check_constraints = string_pairs_from_rows(*checks);
  co_return d;
}

awaitable<Result<std::string>> server_version(std::string dsn, config::SqlServerAuth auth) {
  auto conn = co_await connect(std::move(dsn), std::move(auth));
  if (!conn) co_return fail(std::move(conn.error()));
  auto rows = co_await conn->query("SELECT @@VERSION");
  if (!rows) co_return fail(std::move(rows.error()));
  if (rows->empty() || rows->front().empty()) co_return std::string();
  co_return text(rows->front()[0]);
}

}  // namespace pellox_connect::source::sqlserver

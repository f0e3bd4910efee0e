/*
 * Reads table structure from the PostgreSQL catalogues, both for planning an extract and for
 * describing a table in full. Each reader runs a fixed statement and picks its cells by position,
 * so a statement's select list and the indexes in its reader must change together. describe_table
 * drives the full description over one connection of its own, with describe_columns supplying the
 * column part. The functions that take rows rather than a connection do no I/O and only reshape
 * what was read.
 */
#include "source/postgres/catalog.hpp"

#include <cmath>
#include <limits>

#include <fmt/core.h>

#include "source/describe.hpp"
#include "source/postgres/types.hpp"

namespace pellox_connect::source::postgres {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Catalogue statements bind the schema and the table as $1 and $2, typed text: an untyped
// parameter compared with a name column becomes a name, cut to 63 bytes, and a longer name
// would match the table whose name is its first 63 bytes.
std::vector<Param> schema_table(const std::string& schema, const std::string& table) {
  return {Param::text(schema), Param::text(table)};
}

// information_schema shows only columns the current role owns or has some privilege on, so a table
// closed to the role looks the same as a missing one: no rows.
constexpr const char* kExtractColumns =
    "SELECT column_name, data_type, udt_name, is_nullable, udt_schema FROM information_schema.columns "
    "WHERE table_schema = $1::text AND table_name = $2::text ORDER BY ordinal_position";

// format_type turns an internal name into the SQL one, _int4 into integer[] for example. The
// schema is part of the filter because two schemas may each hold a type of the same name.
constexpr const char* kTypeKind =
    "SELECT format_type(t.oid, NULL), t.typtype::text, t.typcategory::text FROM pg_catalog.pg_type t "
    "JOIN pg_catalog.pg_namespace n ON n.oid = t.typnamespace WHERE n.nspname = $1::text AND t.typname = $2::text";

// The default sits at position 3, between the nullable flag and the three sizes. The identity and
// generated flags come as words (YES or NO, ALWAYS or NEVER), not as booleans.
constexpr const char* kDescribeColumns =
    "SELECT column_name, data_type, is_nullable, column_default, character_maximum_length::int, "
    "numeric_precision::int, numeric_scale::int, is_identity, is_generated FROM information_schema.columns "
    "WHERE table_schema = $1::text AND table_name = $2::text ORDER BY ordinal_position";

// The key columns only: a primary key's INCLUDE columns follow them in indkey.
constexpr const char* kPrimaryKeyPositions =
    "SELECT a.attname, k.ord FROM pg_index i JOIN pg_class c ON c.oid = i.indrelid "
    "JOIN pg_namespace n ON n.oid = c.relnamespace "
    "JOIN LATERAL unnest(string_to_array(i.indkey::text, ' ')) WITH ORDINALITY AS k(attnum, ord) ON true "
    "JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum = k.attnum::smallint "
    "WHERE i.indisprimary AND k.ord <= i.indnkeyatts AND n.nspname = $1::text AND c.relname = $2::text ORDER BY k.ord";

// indkey prints as "3 1" for a key on the table's third and then first column. Split with
// ordinality it gives (3, 1) and (1, 2), and ordering by the second number returns the key's order
// instead of the table's.
constexpr const char* kPrimaryKeyNames =
    "SELECT a.attname FROM pg_index i JOIN pg_class c ON c.oid = i.indrelid "
    "JOIN pg_namespace n ON n.oid = c.relnamespace "
    "JOIN LATERAL unnest(string_to_array(i.indkey::text, ' ')) WITH ORDINALITY AS k(attnum, ord) ON true "
    "JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum = k.attnum::smallint "
    "WHERE i.indisprimary AND k.ord <= i.indnkeyatts AND n.nspname = $1::text AND c.relname = $2::text ORDER BY k.ord";

// A partial unique index holds only for the rows its predicate selects, and an invalid one (a failed
// concurrent build) holds for none: neither proves uniqueness.
constexpr const char* kUniqueColumns =
    "SELECT a.attname FROM pg_index i JOIN pg_class c ON c.oid = i.indrelid "
    "JOIN pg_namespace n ON n.oid = c.relnamespace "
    "JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum = i.indkey[0] "
    "WHERE i.indisunique AND i.indisvalid AND i.indnkeyatts = 1 AND i.indpred IS NULL AND n.nspname = $1::text AND c.relname = $2::text";

// Applies the uniqueness conditions of kUniqueColumns to one column, bound as $3. indkey counts
// from 0, and an index on an expression holds 0 there, which matches no attribute, so unique
// lower(email) does not make email unique.
constexpr const char* kCursorUnique =
    "SELECT EXISTS ( SELECT 1 FROM pg_index i JOIN pg_class c ON c.oid = i.indrelid "
    "JOIN pg_namespace n ON n.oid = c.relnamespace "
    "JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum = i.indkey[0] "
    "WHERE i.indisunique AND i.indisvalid AND i.indnkeyatts = 1 AND i.indpred IS NULL AND n.nspname = $1::text AND c.relname = $2::text "
    "AND a.attname = $3::text )";

// objsubid is the column number for a column's comment and 0 for the table's own, so the join
// leaves the table comment out. A column without a comment gives no row.
constexpr const char* kComments =
    "SELECT a.attname, d.description FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid "
    "JOIN pg_namespace n ON n.oid = c.relnamespace "
    "JOIN pg_description d ON d.objoid = a.attrelid AND d.objsubid = a.attnum "
    "WHERE n.nspname = $1::text AND c.relname = $2::text AND a.attnum > 0 AND NOT a.attisdropped";

// relkind 'r' means ordinary tables: views, foreign tables and partitioned parents are left out,
// while the partitions themselves are listed. reltuples is the planner's estimate and is read here
// as a float.
constexpr const char* kListTables =
    "SELECT n.nspname, c.relname, c.reltuples FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
    "WHERE c.relkind = 'r' AND n.nspname NOT IN ('pg_catalog', 'information_schema') "
    "AND n.nspname NOT LIKE 'pg_toast%' ORDER BY n.nspname, c.relname";

// The size takes in indexes and TOAST data as well as the table's own pages. Here the server casts
// the row estimate to bigint, so it does not pass through approx_rows_from_reltuples.
constexpr const char* kTableStatement =
    "SELECT obj_description(c.oid, 'pg_class'), pg_total_relation_size(c.oid), c.reltuples::bigint "
    "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
    "WHERE n.nspname = $1::text AND c.relname = $2::text AND c.relkind = 'r'";

// Gives one row per key column, with the rows of one index together and in key order. INCLUDE
// columns are cut off by indnkeyatts.
constexpr const char* kIndexes =
    "SELECT i.relname, ix.indisunique, ix.indisprimary, am.amname, a.attname, k.ord FROM pg_index ix "
    "JOIN pg_class c ON c.oid = ix.indrelid JOIN pg_namespace n ON n.oid = c.relnamespace "
    "JOIN pg_class i ON i.oid = ix.indexrelid JOIN pg_am am ON am.oid = i.relam "
    "JOIN LATERAL unnest(string_to_array(ix.indkey::text, ' ')) WITH ORDINALITY AS k(attnum, ord) ON true "
    "JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum = k.attnum::smallint "
    "WHERE n.nspname = $1::text AND c.relname = $2::text AND k.ord <= ix.indnkeyatts ORDER BY i.relname, k.ord";

// Both subqueries order by the position within the constraint, which keeps the two lists paired:
// FOREIGN KEY (a, b) REFERENCES t (x, y) gives {a,b} and {x,y}, so a still points at x. conkey
// numbers are resolved on the referencing table, confkey numbers on the referenced one.
constexpr const char* kForeignKeys =
    "SELECT con.conname, (SELECT array_agg(a.attname::text ORDER BY x.ord) FROM unnest(con.conkey) "
    "WITH ORDINALITY x(attnum, ord) JOIN pg_attribute a ON a.attrelid = con.conrelid AND a.attnum = x.attnum), "
    "rn.nspname, rc.relname, (SELECT array_agg(a.attname::text ORDER BY x.ord) FROM unnest(con.confkey) "
    "WITH ORDINALITY x(attnum, ord) JOIN pg_attribute a ON a.attrelid = con.confrelid AND a.attnum = x.attnum), "
    "con.confdeltype::text, con.confupdtype::text FROM pg_constraint con JOIN pg_class c ON c.oid = con.conrelid "
    "JOIN pg_namespace n ON n.oid = c.relnamespace JOIN pg_class rc ON rc.oid = con.confrelid "
    "JOIN pg_namespace rn ON rn.oid = rc.relnamespace WHERE n.nspname = $1::text AND c.relname = $2::text "
    "AND con.contype = 'f' ORDER BY con.conname";

// pg_get_constraintdef returns the whole clause, such as CHECK ((qty > 0)), not the bare
// expression.
constexpr const char* kChecks =
    "SELECT con.conname, pg_get_constraintdef(con.oid) FROM pg_constraint con JOIN pg_class c ON c.oid = con.conrelid "
    "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = $1::text AND c.relname = $2::text AND con.contype = 'c' "
    "ORDER BY con.conname";

std::string not_found_or_no_columns(const std::string& schema, const std::string& table) {
  return fmt::format("table {}.{} not found or has no columns", schema, table);
}

}  // namespace

// A table that is missing or hidden from the role is no error here: the result is an empty vector,
// and the caller has to notice it. describe_columns refuses the same case itself.
awaitable<Result<std::vector<ExtractColumn>>> extract_columns(Connection& conn, const std::string& schema,
                                                              const std::string& table) {
  auto params = schema_table(schema, table);
  PG_CO_TRY(res, co_await conn.query(kExtractColumns, params));
  std::vector<ExtractColumn> out;
  for (int r = 0; r < res.rows(); ++r) {
    ExtractColumn c;
    PG_CO_TRY(name, get_text(res, r, 0));
    PG_CO_TRY(data_type, get_text(res, r, 1));
    PG_CO_TRY(udt_name, get_text(res, r, 2));
    PG_CO_TRY(nullable, get_text(res, r, 3));
    c.name = std::move(name);
    c.data_type = std::move(data_type);
    c.udt_name = std::move(udt_name);
    c.nullable = nullable == "YES";
    // Without a value the field keeps its default and the call goes on.
    if (auto s = get_opt_text(res, r, 4)) c.udt_schema = std::move(*s);
    out.push_back(std::move(c));
  }
  co_return out;
}

// Joins the column rows with the key positions, unique names and comments by exact column name.
// Row order is kept, and a column absent from a map simply keeps that field's default.
std::vector<protocol::ColumnDescription> columns_from_rows(std::vector<ColumnRow> rows,
                                                           const std::map<std::string, uint32_t>& pk_positions,
                                                           const std::set<std::string>& unique_columns,
                                                           const std::map<std::string, std::string>& comments) {
  std::vector<protocol::ColumnDescription> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    protocol::ColumnDescription d;
    auto kind = cursor_kind(r.data_type);
    d.cursor_candidate = kind == CursorKind::Integer || kind == CursorKind::Timestamp;
    d.nullable = r.is_nullable == "YES";
    if (auto it = pk_positions.find(r.name); it != pk_positions.end()) d.pk_position = it->second;
    d.unique = unique_columns.contains(r.name);
    // A serial column shows up by its default, such as nextval('t_id_seq'::regclass), while an
    // identity column has no default and shows up by its flag. The test must come before
    // column_default is moved away below.
    d.identity = (r.column_default && r.column_default->starts_with("nextval(")) || r.is_identity == "YES";
    // True for computed columns only: GENERATED ALWAYS AS IDENTITY reports NEVER here and is
    // covered by the identity flag.
    d.generated = r.is_generated == "ALWAYS";
    d.default_value = std::move(r.column_default);
    if (r.max_length) d.max_length = *r.max_length;
    d.numeric_precision = r.numeric_precision;
    d.numeric_scale = r.numeric_scale;
    if (auto it = comments.find(r.name); it != comments.end()) d.comment = it->second;
    // The name is moved only now because the lookups above search by it.
    d.name = std::move(r.name);
    d.data_type = std::move(r.data_type);
    out.push_back(std::move(d));
  }
  return out;
}

// Runs four statements in turn on the caller's connection and merges their results at the end. The
// column query goes first, so an unknown table is refused before the other three are sent.
awaitable<Result<std::vector<protocol::ColumnDescription>>> describe_columns(Connection& conn, const std::string& schema,
                                                                             const std::string& table) {
  auto params = schema_table(schema, table);
  PG_CO_TRY(cols, co_await conn.query(kDescribeColumns, params));
  if (cols.rows() == 0) co_return fail(not_found_or_no_columns(schema, table));
  std::vector<ColumnRow> rows;
  for (int r = 0; r < cols.rows(); ++r) {
    ColumnRow row;
    PG_CO_TRY(name, get_text(cols, r, 0));
    PG_CO_TRY(data_type, get_text(cols, r, 1));
    PG_CO_TRY(is_nullable, get_text(cols, r, 2));
    // The sizes are optional because each applies to some types only: varchar(40) gives 40 and two
    // nulls, numeric(10,2) gives null, 10 and 2.
    PG_CO_TRY(max_length, get_opt_i32(cols, r, 4));
    PG_CO_TRY(precision, get_opt_i32(cols, r, 5));
    PG_CO_TRY(scale, get_opt_i32(cols, r, 6));
    PG_CO_TRY(is_identity, get_text(cols, r, 7));
    PG_CO_TRY(is_generated, get_text(cols, r, 8));
    row.name = std::move(name);
    row.data_type = std::move(data_type);
    row.is_nullable = std::move(is_nullable);
    row.column_default = get_opt_text(cols, r, 3);
    row.max_length = max_length;
    row.numeric_precision = precision;
    row.numeric_scale = scale;
    row.is_identity = std::move(is_identity);
    row.is_generated = std::move(is_generated);
    rows.push_back(std::move(row));
  }

  PG_CO_TRY(pk, co_await conn.query(kPrimaryKeyPositions, params));
  std::map<std::string, uint32_t> pk_positions;
  for (int r = 0; r < pk.rows(); ++r) {
    PG_CO_TRY(name, get_text(pk, r, 0));
    PG_CO_TRY(ord, get_i64(pk, r, 1));
    // Ordinality counts from 1, so the leading key column gets position 1. PostgreSQL limits an
    // index to a few dozen columns, so the narrowing loses nothing.
    pk_positions[std::move(name)] = static_cast<uint32_t>(ord);
  }

  PG_CO_TRY(uniq, co_await conn.query(kUniqueColumns, params));
  // Two unique indexes on the same column return its name twice; the set keeps one.
  std::set<std::string> unique_columns;
  for (int r = 0; r < uniq.rows(); ++r) {
    PG_CO_TRY(name, get_text(uniq, r, 0));
    unique_columns.insert(std::move(name));
  }

  PG_CO_TRY(notes, co_await conn.query(kComments, params));
  std::map<std::string, std::string> comments;
  for (int r = 0; r < notes.rows(); ++r) {
    PG_CO_TRY(name, get_text(notes, r, 0));
    PG_CO_TRY(text, get_text(notes, r, 1));
    comments[std::move(name)] = std::move(text);
  }
  co_return columns_from_rows(std::move(rows), pk_positions, unique_columns, comments);
}

// A single-column primary key counts, since its index is unique as well. A unique index on (a, b)
// proves nothing about a alone and gives false.
awaitable<Result<bool>> cursor_is_unique(Connection& conn, const std::string& schema, const std::string& table,
                                         const std::string& column) {
  std::vector<Param> params{Param::text(schema), Param::text(table), Param::text(column)};
  PG_CO_TRY(res, co_await conn.query(kCursorUnique, params));
  if (res.rows() == 0) co_return fail(std::string(kNoRows));
  co_return get_bool(res, 0, 0);
}

// Without a primary key the result is empty, not an error. The order matters to plan::key_names,
// which puts the cursor first and keeps the rest as given: cursor updated_at with key (tenant, id)
// becomes updated_at, tenant, id.
awaitable<Result<std::vector<std::string>>> primary_key_columns(Connection& conn, const std::string& schema,
                                                                const std::string& table) {
  auto params = schema_table(schema, table);
  PG_CO_TRY(res, co_await conn.query(kPrimaryKeyNames, params));
  std::vector<std::string> out;
  for (int r = 0; r < res.rows(); ++r) {
    PG_CO_TRY(name, get_text(res, r, 0));
    out.push_back(std::move(name));
  }
  co_return out;
}

// Returns the SQL name of an array or composite type, and nothing for other types or for one the
// catalogue does not find. Built-in scalar types are answered by the first line without a query.
awaitable<Result<std::optional<std::string>>> json_uncastable_type(Connection& conn, const ExtractColumn& column) {
  if (column.data_type != "ARRAY" && column.data_type != "USER-DEFINED") co_return std::optional<std::string>{};
  std::vector<Param> params{Param::text(column.udt_schema), Param::text(column.udt_name)};
  PG_CO_TRY(res, co_await conn.query(kTypeKind, params));
  if (res.rows() == 0) co_return std::optional<std::string>{};
  PG_CO_TRY(name, get_text(res, 0, 0));
  PG_CO_TRY(typtype, get_text(res, 0, 1));
  PG_CO_TRY(category, get_text(res, 0, 2));
  // An array has the same typtype as a plain base type, so it is told by its category "A"; a
  // composite is told by typtype "c". An enum matches neither and yields nothing.
  if (typtype == "c" || category == "A") co_return std::optional<std::string>(std::move(name));
  co_return std::optional<std::string>{};
}

// Converting NaN or an out-of-range float to int64_t is undefined behaviour, so those cases are
// settled before the cast. Within range, a fraction is cut towards zero.
int64_t approx_rows_from_reltuples(float reltuples) {
  if (std::isnan(reltuples)) return 0;
  // As a float this literal rounds up to 2^63, one more than the largest int64_t, hence >= and not
  // >. The next float below it, 2^63 - 2^39, converts exactly.
  if (reltuples >= 9223372036854775807.0f) return std::numeric_limits<int64_t>::max();
  if (reltuples <= -9223372036854775808.0f) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(reltuples);
}

awaitable<Result<std::vector<protocol::TableSummary>>> list_tables(Connection& conn) {
  PG_CO_TRY(res, co_await conn.query(kListTables));
  std::vector<protocol::TableSummary> out;
  for (int r = 0; r < res.rows(); ++r) {
    PG_CO_TRY(schema, get_text(res, r, 0));
    PG_CO_TRY(name, get_text(res, r, 1));
    PG_CO_TRY(rows, get_f32(res, r, 2));
    out.push_back(protocol::TableSummary{std::move(schema), std::move(name), approx_rows_from_reltuples(rows)});
  }
  co_return out;
}

// Takes the one-letter codes of pg_constraint. An unknown letter gives no action instead of an
// error, so the rest of the foreign key is still reported.
std::optional<std::string> foreign_key_action(std::string_view code) {
  if (code == "a") return "NO ACTION";
  if (code == "r") return "RESTRICT";
  if (code == "c") return "CASCADE";
  if (code == "n") return "SET NULL";
  if (code == "d") return "SET DEFAULT";
  return std::nullopt;
}

std::vector<protocol::ForeignKeyDescription> foreign_keys_from_rows(std::vector<ForeignKeyRecord> rows) {
  std::vector<protocol::ForeignKeyDescription> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    protocol::ForeignKeyDescription d;
    d.name = std::move(r.name);
    d.columns = std::move(r.columns);
    d.ref_schema = std::move(r.ref_schema);
    d.ref_table = std::move(r.ref_table);
    d.ref_columns = std::move(r.ref_columns);
    d.on_delete = foreign_key_action(r.delete_code);
    d.on_update = foreign_key_action(r.update_code);
    out.push_back(std::move(d));
  }
  return out;
}

// The strings are taken by value so that they live in the coroutine's frame across every
// suspension. describe_columns only borrows them, which holds because it is awaited on the spot.
awaitable<Result<protocol::TableDescription>> describe_table(std::string dsn, std::string schema, std::string table) {
  PG_CO_TRY(conn, co_await connect(std::move(dsn)));
  auto params = schema_table(schema, table);

  // This statement decides whether the table exists, and it accepts ordinary tables only. A view
  // stops here as not found, although information_schema.columns would list its columns.
  PG_CO_TRY(head, co_await conn.query(kTableStatement, params));
  if (head.rows() == 0) co_return fail(fmt::format("table {}.{} not found", schema, table));
  protocol::TableDescription out;
  out.comment = get_opt_text(head, 0, 0);
  PG_CO_TRY(size, get_i64(head, 0, 1));
  PG_CO_TRY(approx, get_i64(head, 0, 2));
  out.size_bytes = size;
  out.approx_rows = approx;

  PG_CO_TRY(columns, co_await describe_columns(conn, schema, table));
  out.columns = std::move(columns);

  PG_CO_TRY(idx, co_await conn.query(kIndexes, params));
  // Holds one entry per index column in the statement's order: an index on (a, b) gives two
  // entries that differ only in the column, a before b.
  std::vector<IndexRow> index_rows;
  for (int r = 0; r < idx.rows(); ++r) {
    PG_CO_TRY(name, get_text(idx, r, 0));
    PG_CO_TRY(unique, get_bool(idx, r, 1));
    PG_CO_TRY(primary, get_bool(idx, r, 2));
    PG_CO_TRY(kind, get_text(idx, r, 3));
    PG_CO_TRY(column, get_text(idx, r, 4));
    PG_CO_TRY(ord, get_i64(idx, r, 5));
    (void)ord;  // orders the rows only
    index_rows.push_back(IndexRow{std::move(name), unique, primary, std::move(kind), std::move(column)});
  }
  out.indexes = group_indexes(std::move(index_rows));

  PG_CO_TRY(fks, co_await conn.query(kForeignKeys, params));
  std::vector<ForeignKeyRecord> fk_rows;
  for (int r = 0; r < fks.rows(); ++r) {
    ForeignKeyRecord f;
    PG_CO_TRY(name, get_text(fks, r, 0));
    PG_CO_TRY(cols, get_text_array(fks, r, 1));
    PG_CO_TRY(ref_schema, get_text(fks, r, 2));
    PG_CO_TRY(ref_table, get_text(fks, r, 3));
    PG_CO_TRY(ref_cols, get_text_array(fks, r, 4));
    PG_CO_TRY(del, get_text(fks, r, 5));
    PG_CO_TRY(upd, get_text(fks, r, 6));
    fk_rows.push_back(ForeignKeyRecord{std::move(name), std::move(cols), std::move(ref_schema), std::move(ref_table),
                                       std::move(ref_cols), std::move(del), std::move(upd)});
  }
  out.foreign_keys = foreign_keys_from_rows(std::move(fk_rows));

  PG_CO_TRY(checks, co_await conn.query(kChecks, params));
  for (int r = 0; r < checks.rows(); ++r) {
    PG_CO_TRY(name, get_text(checks, r, 0));
    PG_CO_TRY(definition, get_text(checks, r, 1));
    out.check_constraints.push_back(protocol::CheckConstraint{std::move(name), std::move(definition)});
  }
  // Moved last, since describe_columns and the not-found text above still read both names.
  out.schema = std::move(schema);
  out.name = std::move(table);
  co_return out;
}

// Returns the server's whole banner, with platform and build details, not a bare version number.
// It opens a connection of its own, so it also shows whether the DSN works.
awaitable<Result<std::string>> server_version(std::string dsn) {
  PG_CO_TRY(conn, co_await connect(std::move(dsn)));
  PG_CO_TRY(res, co_await conn.query("SELECT version()"));
  if (res.rows() == 0) co_return fail(std::string(kNoRows));
  co_return get_text(res, 0, 0);
}

}  // namespace pellox_connect::source::postgres

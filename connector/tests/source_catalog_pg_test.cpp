// Catalogue reads against the seeded test database: table listing, column descriptions, full
// table descriptions, the connection probe and the doctor's column description.
#include <algorithm>
#include <stdexcept>
#include <tuple>

#include <fmt/core.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pg/pg_test.hpp"
#include "source/query.hpp"
#include "source/registry.hpp"

namespace source = pellox_connect::source;
namespace config = pellox_connect::config;
namespace protocol = pellox_channel::protocol;
using pellox_testing::pg::PgTest;
using pellox_testing::pg::run;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Checks catalogue reads against a seeded PostgreSQL database: which relations are listed, how
// columns, keys and indexes are described, and which error texts come back. SetUp registers a
// single connection, "pg", and the helpers columns and describe read through it, recording a
// failure and returning an empty value when a read fails. Tests that expect an error use the
// registry directly. Other tests may create and drop tables on the same server meanwhile, so
// listings are checked for contained names or compared only while they hold still.
class CataloguePg : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    registry.emplace(config::ConnectionMap{{"pg", connection(config::QueryAccess::None)}});
  }
  std::vector<protocol::ColumnDescription> columns(const std::string& schema, const std::string& table) {
    auto r = run(registry->list_columns("pg", schema, table));
    // Not fatal: the caller continues with an empty vector, after which a size assertion or
    // named() stops the test.
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? *r : std::vector<protocol::ColumnDescription>{};
  }
  protocol::TableDescription describe(const std::string& schema, const std::string& table) {
    auto r = run(registry->describe_table("pg", schema, table));
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? *r : protocol::TableDescription{};
  }
  std::optional<source::ConnectionRegistry> registry;
};

// The result refers into cols. Passing a temporary vector works only if the reference is used
// within the same full expression, as the stale_uniq check does.
const protocol::ColumnDescription& named(const std::vector<protocol::ColumnDescription>& cols, std::string_view name) {
  auto it = std::find_if(cols.begin(), cols.end(), [&](const auto& c) { return c.name == name; });
  if (it == cols.end()) throw std::runtime_error("no column " + std::string(name));
  return *it;
}

}  // namespace

TEST_F(CataloguePg, ListsOrdinaryTablesInSchemaThenNameOrder) {
  auto r = run(registry->list_tables("pg"));
  ASSERT_TRUE(r.has_value()) << r.error();
  std::vector<std::string> names;
  for (const auto& t : *r) names.push_back(t.schema + "." + t.name);
  // std::string compares bytes, so the listing must be in byte order and not a locale's:
  // "Odd.Schema" precedes "public" because 'O' is below 'p'. Schema and name are compared as a
  // pair since joined strings can sort differently: schema "a" precedes "a!b", yet "a!b.x"
  // precedes "a.z".
  EXPECT_TRUE(std::is_sorted(r->begin(), r->end(), [](const auto& a, const auto& b) {
    return std::tie(a.schema, a.name) < std::tie(b.schema, b.name);
  }));
  EXPECT_THAT(names, ::testing::IsSupersetOf({"Odd.Schema.Mixed\"Case.Table", "public.events", "public.parted_2024",
                                              "public.type_families", "public.empty_table"}));
  // The partitioned parent holds no rows itself and is left out, while its partition parted_2024
  // is an ordinary table and must be listed above.
  for (const char* hidden : {"public.events_view", "public.events_mat", "public.parted"}) {
    EXPECT_THAT(names, ::testing::Not(::testing::Contains(hidden)));
  }
  for (const auto& t : *r) {
    EXPECT_NE(t.schema, "pg_catalog");
    EXPECT_NE(t.schema, "information_schema");
    EXPECT_FALSE(t.schema.starts_with("pg_toast"));
    if (t.name == "events") {
      // An exact match on an estimate: it holds only while the seeded rows stay unchanged and the
      // server's statistics have been gathered for them.
      EXPECT_EQ(t.approx_rows, 103);
    }
  }
}

TEST_F(CataloguePg, ColumnDescriptionsOfEveryTypeFamily) {
  auto cols = columns("public", "type_families");
  ASSERT_EQ(cols.size(), 20u);
  const auto& id = named(cols, "id");
  EXPECT_EQ(id.data_type, "integer");
  EXPECT_EQ(id.pk_position, 1u);
  EXPECT_EQ(id.unique, true);
  // A serial column is an integer with a sequence default, not an SQL identity column, yet it must
  // count as identity. Its nextval default is still reported below.
  EXPECT_EQ(id.identity, true);  // serial
  EXPECT_TRUE(id.cursor_candidate);
  EXPECT_FALSE(id.nullable);
  // PostgreSQL counts integer precision in bits, hence 32, and the double precision column below
  // likewise has 53 with no scale.
  EXPECT_EQ(id.numeric_precision, 32);
  EXPECT_EQ(id.numeric_scale, 0);
  // value_or turns a missing default into an empty text, so the check fails cleanly instead of
  // reading an empty optional.
  EXPECT_THAT(id.default_value.value_or(""), StartsWith("nextval("));

  const auto& vc = named(cols, "vc");
  EXPECT_EQ(vc.data_type, "character varying");
  EXPECT_EQ(vc.max_length, 40);
  EXPECT_FALSE(vc.numeric_precision.has_value());
  EXPECT_EQ(vc.comment, "a short label");
  EXPECT_EQ(vc.unique, false);
  EXPECT_FALSE(vc.pk_position.has_value());

  const auto& n = named(cols, "n");
  EXPECT_EQ(n.numeric_precision, 12);
  EXPECT_EQ(n.numeric_scale, 2);
  EXPECT_FALSE(n.cursor_candidate);
  const auto& free = named(cols, "n_free");
  // A numeric declared without precision accepts any, so both values stay absent instead of
  // becoming 0, which would read as a real limit.
  EXPECT_FALSE(free.numeric_precision.has_value());
  EXPECT_FALSE(free.numeric_scale.has_value());
  const auto& d = named(cols, "d");
  EXPECT_EQ(d.numeric_precision, 53);
  EXPECT_FALSE(d.numeric_scale.has_value());
  const auto& tx = named(cols, "tx");
  EXPECT_FALSE(tx.max_length.has_value());
  EXPECT_FALSE(tx.comment.has_value());

  EXPECT_TRUE(named(cols, "day").cursor_candidate);  // nullable, still a candidate
  EXPECT_TRUE(named(cols, "tz").cursor_candidate);
  EXPECT_FALSE(named(cols, "u").cursor_candidate);
  EXPECT_FALSE(named(cols, "t").cursor_candidate);
  // Every array type is reported as the single word ARRAY, as in information_schema, so the
  // element type cannot be told from data_type.
  EXPECT_EQ(named(cols, "arr").data_type, "ARRAY");
  EXPECT_EQ(named(cols, "tz").data_type, "timestamp with time zone");
  for (const auto& c : cols) {
    EXPECT_TRUE(c.unique.has_value() && c.identity.has_value() && c.generated.has_value()) << c.name;
  }
}

TEST_F(CataloguePg, KeysUniquenessIdentityAndGeneratedColumns) {
  auto comp = columns("public", "composite_pk");
  EXPECT_EQ(named(comp, "tenant_id").pk_position, 1u);
  EXPECT_EQ(named(comp, "id").pk_position, 2u);
  // Neither column is unique alone, only the pair is; a reader relying on one of them as a unique
  // key could meet the same value twice.
  EXPECT_EQ(named(comp, "tenant_id").unique, false);
  EXPECT_EQ(named(comp, "id").unique, false);

  auto uniq = columns("public", "uniq");
  EXPECT_EQ(named(uniq, "id").unique, true);
  EXPECT_EQ(named(uniq, "code").unique, true);
  EXPECT_EQ(named(uniq, "incl_key").unique, true);  // INCLUDE columns beside one key column
  EXPECT_EQ(named(uniq, "part_key").unique, false);  // a partial index proves nothing for all rows
  EXPECT_EQ(named(uniq, "expr_key").unique, false);
  // The temporary vector lives until the end of this statement, long enough for the reference from
  // named() to be read.
  EXPECT_EQ(named(columns("public", "stale_uniq"), "stale_key").unique, false);  // invalid index

  auto child = columns("public", "child");
  std::vector<std::string> names;
  for (const auto& c : child) names.push_back(c.name);
  // Columns come in table order, not by name: sorted names would put price before qty and
  // tenant_id before total.
  EXPECT_EQ(names, (std::vector<std::string>{"id", "pa", "pb", "tenant_id", "qty", "price", "total"}));
  EXPECT_EQ(named(child, "id").identity, true);
  EXPECT_EQ(named(child, "id").generated, false);
  EXPECT_EQ(named(child, "total").generated, true);
  // Generated and identity are separate facts: a computed column is not an identity, and the
  // serial id is not generated.
  EXPECT_EQ(named(child, "total").identity, false);
  EXPECT_EQ(named(child, "qty").default_value, "1");
  EXPECT_EQ(named(child, "price").comment, "unit price");
}

TEST_F(CataloguePg, NamesAreMatchedExactly) {
  auto odd = columns("Odd.Schema", "Mixed\"Case.Table");
  ASSERT_EQ(odd.size(), 3u);
  EXPECT_EQ(odd[1].name, "we\"ird.col");
  EXPECT_EQ(odd[0].pk_position, 1u);
  // In turn: a folded table name, a name already quoted as an identifier, a folded schema, an
  // empty table and an empty schema. Unlike MySQL, an empty schema has no default here, so the
  // last pair gives "table .events not found or has no columns".
  for (auto [schema, table] : std::vector<std::pair<std::string, std::string>>{
           {"Odd.Schema", "mixed\"case.table"}, {"Odd.Schema", "\"Mixed\"\"Case.Table\""}, {"odd.schema", "Mixed\"Case.Table"},
           {"public", ""}, {"", "events"}}) {
    auto r = run(registry->list_columns("pg", schema, table));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), fmt::format("table {}.{} not found or has no columns", schema, table));
  }
}

// The server cuts a name to 63 bytes: a longer name sent as a name would match the table whose
// name is its first 63 bytes. Sent as text it matches nothing.
TEST_F(CataloguePg, NamesLongerThanTheServersLimitMatchNothing) {
  const std::string name63(63, 'n');
  // Creating the table needs write access, which the fixture's registered connection lacks, so a
  // separate one is used. The table is not dropped afterwards, and IF NOT EXISTS lets a later run
  // pass over it.
  auto made = run(source::query_with_budget(connection(config::QueryAccess::Write),
                                            fmt::format("CREATE TABLE IF NOT EXISTS public.\"{}\" (id int PRIMARY KEY)", name63),
                                            protocol::QueryMode::Write, 1, 10000));
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(columns("public", name63).size(), 1u);
  EXPECT_EQ(describe("public", name63).columns.size(), 1u);
  // One byte over the limit. Cut to 63 bytes it would equal name63, which now exists, so any
  // truncation on the way shows up as a successful read.
  const std::string name64 = name63 + "x";
  auto listed = run(registry->list_columns("pg", "public", name64));
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error(), fmt::format("table public.{} not found or has no columns", name64));
  EXPECT_FALSE(run(registry->describe_table("pg", "public", name64)).has_value());
  // The schema is 6 + 60 = 66 bytes, so the limit is exercised on the schema argument as well,
  // with a table name that does exist.
  EXPECT_FALSE(run(registry->describe_table("pg", "public" + std::string(60, 'p'), name63)).has_value());
}

TEST_F(CataloguePg, DescribesKeysForeignKeysAndChecks) {
  auto child = describe("public", "child");
  EXPECT_EQ(child.schema, "public");
  EXPECT_EQ(child.name, "child");
  EXPECT_FALSE(child.comment.has_value());
  ASSERT_TRUE(child.size_bytes.has_value());
  EXPECT_GT(*child.size_bytes, 0);
  // A table description must carry exactly the columns that list_columns returns, in the same
  // order.
  EXPECT_EQ(child.columns, columns("public", "child"));
  ASSERT_EQ(child.foreign_keys.size(), 1u);
  const auto& fk = child.foreign_keys[0];
  EXPECT_EQ(fk.name, "child_parent_fk");
  // Order follows the constraint, pairing pb with b and pa with a; it differs from the table
  // order, where pa comes first.
  EXPECT_EQ(fk.columns, (std::vector<std::string>{"pb", "pa"}));
  EXPECT_EQ(fk.ref_schema, "public");
  EXPECT_EQ(fk.ref_table, "parent");
  EXPECT_EQ(fk.ref_columns, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(fk.on_delete, "CASCADE");
  EXPECT_EQ(fk.on_update, "NO ACTION");
  ASSERT_EQ(child.check_constraints.size(), 2u);
  EXPECT_EQ(child.check_constraints[0].name, "child_price_check");
  // The text is PostgreSQL's own rendering of the constraint, with the CHECK keyword, added
  // parentheses and an explicit cast, not the SQL as it was typed.
  EXPECT_EQ(child.check_constraints[0].definition, "CHECK ((price >= (0)::numeric))");
  EXPECT_EQ(child.check_constraints[1].name, "child_qty_check");
  // Only the primary key has an index: PostgreSQL does not create one for the referencing side of
  // a foreign key, as InnoDB does.
  ASSERT_EQ(child.indexes.size(), 1u);
  EXPECT_EQ(child.indexes[0], (protocol::IndexDescription{"child_pkey", true, true, {"id"}, "btree"}));

  auto parent = describe("public", "parent");
  ASSERT_EQ(parent.indexes.size(), 1u);
  EXPECT_EQ(parent.indexes[0].columns, (std::vector<std::string>{"b", "a"}));  // key order
  EXPECT_TRUE(parent.foreign_keys.empty());
  EXPECT_TRUE(parent.check_constraints.empty());

  auto grand = describe("public", "grandchild");
  ASSERT_EQ(grand.foreign_keys.size(), 1u);
  EXPECT_EQ(grand.foreign_keys[0].on_delete, "RESTRICT");
  EXPECT_EQ(grand.foreign_keys[0].on_update, "SET NULL");
}

TEST_F(CataloguePg, DescribesIndexesByNameWithoutIncludedOrExpressionColumns) {
  auto uniq = describe("public", "uniq");
  std::vector<std::string> names;
  for (const auto& i : uniq.indexes) names.push_back(i.name);
  // The order is by name, and the positions used below depend on it: 0 is the hash index, 2 the
  // one with INCLUDE columns, 3 the partial one.
  EXPECT_EQ(names, (std::vector<std::string>{"uniq_code_hash", "uniq_code_key", "uniq_incl_key", "uniq_part_key_live",
                                             "uniq_pkey"}));
  EXPECT_EQ(uniq.indexes[0], (protocol::IndexDescription{"uniq_code_hash", false, false, {"code"}, "hash"}));
  // Included columns are stored in the index but are not part of its key, so only the key column
  // is named.
  EXPECT_EQ(uniq.indexes[2].columns, (std::vector<std::string>{"incl_key"}));
  // The partial index is itself unique, although part_key is not reported as unique: uniqueness
  // holds only for the rows the index covers.
  EXPECT_TRUE(uniq.indexes[3].unique);

  auto types = describe("public", "type_families");
  EXPECT_EQ(types.comment, "one column per type family");
  EXPECT_EQ(types.approx_rows, 3);
  auto none = describe("public", "no_pk");
  EXPECT_TRUE(none.indexes.empty());
  EXPECT_TRUE(none.foreign_keys.empty());
  EXPECT_TRUE(none.check_constraints.empty());
}

TEST_F(CataloguePg, OnlyOrdinaryTablesAreDescribed) {
  // Views, materialized views and partitioned parents get the same text as a missing table,
  // matching what the listing leaves out.
  for (const char* table : {"events_view", "events_mat", "parted", "nope"}) {
    auto r = run(registry->describe_table("pg", "public", table));
    ASSERT_FALSE(r.has_value()) << table;
    EXPECT_EQ(r.error(), fmt::format("table public.{} not found", table));
  }
  EXPECT_TRUE(run(registry->describe_table("pg", "public", "parted_2024")).has_value());
  auto odd = describe("Odd.Schema", "Mixed\"Case.Table");
  // at() throws if describe returned an empty value after a failed read, where operator[] would be
  // undefined. The column name keeps its capital letter.
  EXPECT_EQ(odd.indexes.at(0).columns, (std::vector<std::string>{"Id"}));
}

TEST_F(CataloguePg, ProbeReadsTheVersionThenTheTables) {
  // The same tables; their row estimates may move between the two reads (autovacuum's analyze).
  auto names = [](const std::vector<protocol::TableSummary>& tables) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& t : tables) out.emplace_back(t.schema, t.name);
    return out;
  };
  // Tests running alongside create and drop tables: the probe is compared with a listing that
  // did not change around it.
  bool compared = false;
  // Each attempt puts the probe between two listings. If their names differ, a table came or went
  // meanwhile and the attempt is discarded; otherwise the probe must show the same names in the
  // same order.
  for (int attempt = 0; attempt < 20 && !compared; ++attempt) {
    auto before = run(registry->list_tables("pg"));
    ASSERT_TRUE(before.has_value());
    auto p = run(source::probe_connection(connection(config::QueryAccess::None)));
    ASSERT_TRUE(p.has_value()) << p.error();
    // Ties the test to a server of major version 15; running it against another major version
    // needs this text changed.
    EXPECT_THAT(p->version, StartsWith("PostgreSQL 15"));
    auto after = run(registry->list_tables("pg"));
    ASSERT_TRUE(after.has_value());
    if (names(*before) != names(*after)) continue;
    EXPECT_EQ(names(p->tables), names(*after));
    compared = true;
  }
  // Without this check, twenty disturbed attempts would end the loop with nothing compared and the
  // test would still pass.
  EXPECT_TRUE(compared) << "the tables kept changing";

  config::Connection gone = connection();
  gone.dsn = "postgres://postgres@127.0.0.1:1/none";
  auto failed = run(source::probe_connection(gone));
  ASSERT_FALSE(failed.has_value());
  // The operating system's reason is looked for inside the text because libpq puts the host and
  // port before it.
  EXPECT_THAT(failed.error(), HasSubstr("Connection refused"));
}

TEST_F(CataloguePg, DoctorColumnsEqualTheListing) {
  // The schema is named here, as an empty one matches nothing on PostgreSQL.
  auto doctor = run(source::describe_columns(connection(config::QueryAccess::None), "public", "child"));
  ASSERT_TRUE(doctor.has_value()) << doctor.error();
  EXPECT_EQ(*doctor, columns("public", "child"));
  auto missing = run(source::describe_columns(connection(), "public", "nope"));
  EXPECT_EQ(missing.error(), "table public.nope not found or has no columns");
}

TEST_F(CataloguePg, RefusedLoginIsTheClientsText) {
  config::Connection wrong = connection();
  wrong.dsn = wrong_password_dsn();
  // A registry of its own keeps the wrong DSN apart from the fixture's working connection, though
  // both use the name "pg".
  source::ConnectionRegistry reg({{"pg", wrong}});
  auto r = run(reg.list_tables("pg"));
  ASSERT_FALSE(r.has_value());
  // A substring again, since libpq writes connection details ahead of the server's message.
  EXPECT_THAT(r.error(), HasSubstr("password authentication failed for user \"postgres\""));
}

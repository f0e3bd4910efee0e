// Catalogue reads against the seeded test MariaDB: table listing, column descriptions, full
// table descriptions, the default schema, the connection probe and the doctor's columns.
#include <algorithm>
#include <stdexcept>
#include <tuple>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mysql/mysql_test.hpp"
#include "source/mysql/catalog.hpp"
#include "source/registry.hpp"

namespace source = pellox_connect::source;
namespace config = pellox_connect::config;
namespace protocol = pellox_channel::protocol;
namespace my = pellox_connect::source::mysql;
using pellox_testing::mysql::MySqlTest;
using pellox_testing::mysql::run;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Checks catalogue reads against a seeded MariaDB by comparing listings, column and table
// descriptions and error texts with literal expectations. SetUp builds a registry holding two
// connections: "my" with the test DSN and "bare" with a DSN that names no database. The helpers
// columns and describe read through "my" and turn a failed read into a recorded failure plus an
// empty value, so tests that expect an error call the registry directly. The free functions
// probe_connection and describe_columns take a connection instead of a registered name, and their
// results are held against what the registry returns.
class CatalogueMySql : public MySqlTest {
 protected:
  void SetUp() override {
    MySqlTest::SetUp();
    config::Connection bare = connection(config::QueryAccess::None);
    // Only the DSN differs from "my", so an error seen under "bare" alone comes from the absent
    // default database.
    bare.dsn = no_database_dsn();
    registry.emplace(config::ConnectionMap{{"my", connection(config::QueryAccess::None)}, {"bare", bare}});
  }
  std::vector<protocol::ColumnDescription> columns(const std::string& schema, const std::string& table) {
    auto r = run(registry->list_columns("my", schema, table));
    // The failure is not fatal and r.error() is evaluated only when the check fails, so the test
    // goes on with the empty vector returned below. Callers that index the result assert its size
    // first.
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? *r : std::vector<protocol::ColumnDescription>{};
  }
  protocol::TableDescription describe(const std::string& schema, const std::string& table) {
    auto r = run(registry->describe_table("my", schema, table));
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? *r : protocol::TableDescription{};
  }
  std::optional<source::ConnectionRegistry> registry;
};

// Returns a reference into cols, so the vector must outlive it; callers that keep the reference
// hold the vector in a local. A missing name throws, which GoogleTest reports as a failure of the
// running test, since there is no element to refer to.
const protocol::ColumnDescription& named(const std::vector<protocol::ColumnDescription>& cols, std::string_view name) {
  auto it = std::find_if(cols.begin(), cols.end(), [&](const auto& c) { return c.name == name; });
  if (it == cols.end()) throw std::runtime_error("no column " + std::string(name));
  return *it;
}

}  // namespace

TEST_F(CatalogueMySql, ListsBaseTablesOutsideTheSystemSchemas) {
  auto r = run(registry->list_tables("my"));
  ASSERT_TRUE(r.has_value()) << r.error();
  std::vector<std::string> names;
  for (const auto& t : *r) names.push_back(t.schema + "." + t.name);
  // A superset check, so further tables on the server do not break the test. The first entry has a
  // dot and a backtick in the schema and another dot in the table name; the joined string is only
  // for comparison and could not be split back.
  EXPECT_THAT(names, ::testing::IsSupersetOf({"odd.db`x.Mixed.Case", "pellox_test.events", "pellox_test.type_families",
                                              "pellox_test.we`ird.table", "pellox_test.empty_table"}));
  EXPECT_THAT(names, ::testing::Not(::testing::Contains("pellox_test.events_view")));
  for (const auto& t : *r) {
    EXPECT_THAT(t.schema, ::testing::Not(::testing::AnyOf("mysql", "information_schema", "performance_schema", "sys")));
    if (t.name == "events") {
      // The figure is an estimate, so only its sign is checked. If events were not listed this
      // line would not run, but the superset check above already requires it.
      EXPECT_GT(t.approx_rows, 0);
    }
  }
}

TEST_F(CatalogueMySql, ColumnDescriptionsOfEveryTypeFamily) {
  auto cols = columns("pellox_test", "type_families");
  ASSERT_EQ(cols.size(), 27u);
  const auto& id = named(cols, "id");
  EXPECT_EQ(id.data_type, "int");
  // Key positions count from 1, so the single key column has 1 and a column outside the key has no
  // value at all.
  EXPECT_EQ(id.pk_position, 1u);
  // unique, identity and generated are optionals: comparing with true or false also fails when the
  // value is absent, so each check covers presence too.
  EXPECT_EQ(id.unique, true);
  EXPECT_EQ(id.identity, true);
  EXPECT_EQ(id.generated, false);
  EXPECT_TRUE(id.cursor_candidate);
  // MariaDB gives integer precision in decimal digits, so an int has 10; the PostgreSQL test
  // expects 32 because that server counts bits.
  EXPECT_EQ(id.numeric_precision, 10);
  EXPECT_EQ(id.numeric_scale, 0);
  EXPECT_FALSE(id.max_length.has_value());
  EXPECT_FALSE(id.default_value.has_value());

  const auto& vc = named(cols, "vc");
  EXPECT_EQ(vc.data_type, "varchar");
  EXPECT_EQ(vc.max_length, 40);
  EXPECT_FALSE(vc.numeric_precision.has_value());
  EXPECT_EQ(vc.comment, "a short label");
  EXPECT_FALSE(vc.default_value.has_value());  // DEFAULT NULL, which MariaDB writes as the text NULL
  EXPECT_FALSE(vc.pk_position.has_value());
  const auto& dc = named(cols, "dc");
  EXPECT_EQ(dc.numeric_precision, 12);
  EXPECT_EQ(dc.numeric_scale, 2);
  EXPECT_FALSE(dc.max_length.has_value());
  // dc has scale 2 and is no cursor candidate, while the integer id above is one. The streamed
  // name tells which column of the loop failed.
  for (const char* name : {"bits", "yr", "t", "dc"}) EXPECT_FALSE(named(cols, name).cursor_candidate) << name;
  for (const char* name : {"day", "dt", "ts", "bi"}) EXPECT_TRUE(named(cols, name).cursor_candidate) << name;
  EXPECT_TRUE(named(cols, "ts").nullable);
  // MariaDB stores a missing column comment as an empty string; the description must give no value
  // for it instead of an empty text.
  EXPECT_FALSE(named(cols, "tx").comment.has_value());
  for (const auto& c : cols) {
    EXPECT_TRUE(c.unique.has_value() && c.identity.has_value() && c.generated.has_value()) << c.name;
  }
}

TEST_F(CatalogueMySql, KeysDefaultsAndGeneratedColumns) {
  auto comp = columns("pellox_test", "composite_pk");
  EXPECT_EQ(named(comp, "tenant_id").pk_position, 1u);
  EXPECT_EQ(named(comp, "id").pk_position, 2u);
  // A column of a composite key is not unique by itself: the rows (1, 7) and (2, 7) are both
  // allowed and share the same id.
  EXPECT_EQ(named(comp, "tenant_id").unique, false);
  EXPECT_EQ(named(comp, "id").unique, false);

  auto uniq = columns("pellox_test", "uniq");
  EXPECT_EQ(named(uniq, "id").unique, true);
  EXPECT_EQ(named(uniq, "code").unique, true);
  EXPECT_EQ(named(uniq, "pair_a").unique, false);  // first of a two-column unique index
  EXPECT_EQ(named(uniq, "pair_b").unique, false);
  EXPECT_EQ(named(uniq, "seq_no").unique, false);  // a plain index
  // This column is both generated and covered by its own unique index, so the two flags must be
  // worked out independently.
  EXPECT_EQ(named(uniq, "lower_code").unique, true);
  EXPECT_EQ(named(uniq, "lower_code").generated, true);

  auto child = columns("pellox_test", "child");
  EXPECT_EQ(named(child, "id").identity, true);
  EXPECT_EQ(named(child, "total").generated, true);
  EXPECT_EQ(named(child, "half").generated, true);
  EXPECT_EQ(named(child, "created_at").generated, false);  // DEFAULT CURRENT_TIMESTAMP is a default
  EXPECT_EQ(named(child, "touched_at").generated, false);
  EXPECT_EQ(named(child, "created_at").default_value, "current_timestamp()");
  EXPECT_EQ(named(child, "qty").default_value, "1");
  EXPECT_EQ(named(child, "status").default_value, "new");
  // MariaDB reports a string default as a quoted SQL literal, so the surrounding quotes and the
  // escaping of the inner quote must be undone to get this text.
  EXPECT_EQ(named(child, "quoted").default_value, "it's");
  // A string default spelling NULL is kept as text, whereas DEFAULT NULL on vc gives no value.
  // Only the quotes in the server's text tell them apart, so the check for NULL has to happen
  // before unquoting.
  EXPECT_EQ(named(child, "literal_null").default_value, "NULL");
  EXPECT_FALSE(named(child, "note").default_value.has_value());
  EXPECT_FALSE(named(child, "note").comment.has_value());
  EXPECT_EQ(named(child, "price").comment, "unit price");
}

// Names are compared as plain data, so quotes, dots and backslashes in them carry no meaning, and
// the index checks rely on columns coming back in table order.
TEST_F(CatalogueMySql, NamesAreMatchedAsGiven) {
  auto odd = columns("pellox_test", "we`ird.table");
  ASSERT_EQ(odd.size(), 5u);
  EXPECT_EQ(odd[1].name, "sel`ect.col");
  // The C++ literal holds a single backslash; a lookup or result that treated it as an escape
  // would lose it.
  EXPECT_EQ(odd[2].name, "it's\\back");
  EXPECT_EQ(odd[3].name, "prénom");
  EXPECT_EQ(odd[4].name, "order");
  EXPECT_EQ(columns("odd.db`x", "Mixed.Case").size(), 2u);
  // The first pair is the odd table's name already quoted as an identifier, which must miss
  // because nothing is unquoted. An empty schema is absent from this list since it stands for the
  // DSN's database, while an empty table name is simply not found.
  for (auto [schema, table] : std::vector<std::pair<std::string, std::string>>{
           {"pellox_test", "`we``ird.table`"}, {"pellox_test", "nope"}, {"pellox_test", ""}, {"nope", "events"}}) {
    auto r = run(registry->list_columns("my", schema, table));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), fmt::format("table {}.{} not found or has no columns", schema, table));
  }
}

TEST_F(CatalogueMySql, AnEmptySchemaIsTheDsnsDatabase) {
  EXPECT_EQ(columns("", "events"), columns("pellox_test", "events"));
  auto d = describe("", "events");
  // The description carries the resolved schema, not the empty string that was passed in; the
  // error text below does the same.
  EXPECT_EQ(d.schema, "pellox_test");
  auto missing = run(registry->describe_table("my", "", "nope"));
  EXPECT_EQ(missing.error(), "table pellox_test.nope not found");

  const std::string no_db = std::string(my::kNoDefaultDatabaseDescribe);
  // All three entry points must give the same message when neither the call nor the DSN supplies a
  // database. Naming the schema, as done further down, is enough to make the same connection work.
  EXPECT_EQ(run(registry->list_columns("bare", "", "events")).error(), no_db);
  EXPECT_EQ(run(registry->describe_table("bare", "", "events")).error(), no_db);
  EXPECT_EQ(run(source::describe_columns(*registry->get("bare").value(), "", "events")).error(), no_db);
  auto named_schema = run(registry->list_columns("bare", "pellox_test", "events"));
  ASSERT_TRUE(named_schema.has_value()) << named_schema.error();
  EXPECT_EQ(named_schema->size(), 3u);
}

TEST_F(CatalogueMySql, DescribesKeysForeignKeysAndChecks) {
  auto child = describe("pellox_test", "child");
  EXPECT_EQ(child.schema, "pellox_test");
  EXPECT_EQ(child.name, "child");
  EXPECT_FALSE(child.comment.has_value());
  EXPECT_TRUE(child.size_bytes.has_value());
  EXPECT_EQ(child.columns, columns("pellox_test", "child"));
  ASSERT_EQ(child.foreign_keys.size(), 1u);
  const auto& fk = child.foreign_keys[0];
  EXPECT_EQ(fk.name, "child_parent_fk");
  // Referencing and referenced columns pair up by position: pb points to b and pa to a. Sorting
  // either list by name would break the pairing.
  EXPECT_EQ(fk.columns, (std::vector<std::string>{"pb", "pa"}));
  EXPECT_EQ(fk.ref_schema, "pellox_test");
  EXPECT_EQ(fk.ref_table, "parent");
  EXPECT_EQ(fk.ref_columns, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(fk.on_delete, "CASCADE");
  EXPECT_EQ(fk.on_update, "RESTRICT");
  ASSERT_EQ(child.check_constraints.size(), 2u);
  EXPECT_EQ(child.check_constraints[0].name, "child_price_check");
  // The definition is the bare expression, without the CHECK keyword that the PostgreSQL
  // description includes.
  EXPECT_EQ(child.check_constraints[0].definition, "`price` >= 0");
  EXPECT_EQ(child.check_constraints[1].name, "child_qty_check");
  std::vector<std::string> index_names;
  for (const auto& i : child.indexes) index_names.push_back(i.name);
  // Index names sort without regard to case here; byte order would put the upper-case PRIMARY
  // first. InnoDB needs an index on the foreign key columns, which explains a non-unique one
  // bearing the constraint's name.
  EXPECT_EQ(index_names, (std::vector<std::string>{"child_parent_fk", "PRIMARY"}));
  EXPECT_EQ(child.indexes[1], (protocol::IndexDescription{"PRIMARY", true, true, {"id"}, "BTREE"}));
  EXPECT_EQ(child.indexes[0], (protocol::IndexDescription{"child_parent_fk", false, false, {"pb", "pa"}, "BTREE"}));

  auto parent = describe("pellox_test", "parent");
  ASSERT_EQ(parent.indexes.size(), 1u);
  EXPECT_EQ(parent.indexes[0].columns, (std::vector<std::string>{"b", "a"}));  // key order
  EXPECT_TRUE(parent.foreign_keys.empty());
  EXPECT_TRUE(parent.check_constraints.empty());

  auto grand = describe("pellox_test", "grandchild");
  ASSERT_EQ(grand.foreign_keys.size(), 1u);
  EXPECT_EQ(grand.foreign_keys[0].on_delete, "RESTRICT");
  EXPECT_EQ(grand.foreign_keys[0].on_update, "SET NULL");

  auto types = describe("pellox_test", "type_families");
  EXPECT_EQ(types.comment, "one column per type family");
  // MariaDB guards a JSON column with a check named after it; only this table's one is shown.
  ASSERT_EQ(types.check_constraints.size(), 1u);
  EXPECT_EQ(types.check_constraints[0].name, "js");
  auto none = describe("pellox_test", "no_pk");
  EXPECT_TRUE(none.indexes.empty());
  EXPECT_TRUE(none.foreign_keys.empty());
  EXPECT_TRUE(none.check_constraints.empty());
  auto uniq = describe("pellox_test", "uniq");
  std::vector<std::string> uniq_names;
  for (const auto& i : uniq.indexes) uniq_names.push_back(i.name);
  EXPECT_EQ(uniq_names, (std::vector<std::string>{"PRIMARY", "uniq_code", "uniq_lower", "uniq_pair", "uniq_seq"}));
  // Positions follow the sorted names checked above: 3 is uniq_pair and 4 is uniq_seq.
  EXPECT_EQ(uniq.indexes[3].columns, (std::vector<std::string>{"pair_a", "pair_b"}));
  EXPECT_FALSE(uniq.indexes[4].unique);
}

TEST_F(CatalogueMySql, OnlyBaseTablesAreDescribed) {
  // A view gets the same answer as a name that does not exist, so the message does not reveal
  // which case applied.
  for (const char* table : {"events_view", "nope"}) {
    auto r = run(registry->describe_table("my", "pellox_test", table));
    ASSERT_FALSE(r.has_value()) << table;
    EXPECT_EQ(r.error(), fmt::format("table pellox_test.{} not found", table));
  }
}

TEST_F(CatalogueMySql, ProbeReadsTheVersionThenTheTables) {
  auto p = run(source::probe_connection(connection(config::QueryAccess::None)));
  ASSERT_TRUE(p.has_value()) << p.error();
  // The prefix names the protocol family and the server's own version text follows, which is why
  // "MySQL" and "MariaDB" both appear in one string.
  EXPECT_THAT(p->version, StartsWith("MySQL 10."));
  EXPECT_THAT(p->version, HasSubstr("MariaDB"));
  auto listed = run(registry->list_tables("my"));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(p->tables, *listed);

  config::Connection gone = connection();
  // Nothing is expected to listen on port 1, so the connection fails before any login. 2002 is the
  // client library's code for being unable to connect, not a server error.
  gone.dsn = "mysql://pellox@127.0.0.1:1/none";
  auto failed = run(source::probe_connection(gone));
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error(), StartsWith("ERROR 2002 (HY000)"));
}

TEST_F(CatalogueMySql, DoctorColumnsEqualTheListing) {
  // The empty schema resolves to the DSN's database on this path too, so the result must equal the
  // listing for pellox_test.
  auto doctor = run(source::describe_columns(connection(config::QueryAccess::None), "", "child"));
  ASSERT_TRUE(doctor.has_value()) << doctor.error();
  EXPECT_EQ(*doctor, columns("pellox_test", "child"));
  auto missing = run(source::describe_columns(connection(), "pellox_test", "nope"));
  EXPECT_EQ(missing.error(), "table pellox_test.nope not found or has no columns");
}

TEST_F(CatalogueMySql, RefusedLoginIsTheClientsText) {
  config::Connection wrong = connection();
  wrong.dsn = wrong_password_dsn();
  source::ConnectionRegistry reg({{"my", wrong}});
  auto r = run(reg.list_tables("my"));
  ASSERT_FALSE(r.has_value());
  // Only the start is compared, because the server continues with the client host it saw, which
  // depends on where the test runs.
  EXPECT_THAT(r.error(), StartsWith("ERROR 1045 (28000): Access denied for user 'pellox'"));
  EXPECT_THAT(r.error(), ::testing::Not(HasSubstr("not-the-password")));
}

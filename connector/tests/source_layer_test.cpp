// The engine-neutral source layer: lookup and listing, the query policy, budgets and caps,
// catalogue grouping and the planning steps every engine shares.
#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pg/pg_fixture.hpp"
#include "source/describe.hpp"
#include "source/engines.hpp"
#include "source/plan.hpp"
#include "source/query.hpp"
#include "source/registry.hpp"

namespace source = pellox_connect::source;
namespace config = pellox_connect::config;
namespace protocol = pellox_channel::protocol;
using protocol::Cell;
using pellox_testing::pg::run;

namespace {

config::Connection connection(config::Engine engine, config::QueryAccess access = config::QueryAccess::Read) {
  config::Connection c;
  c.engine = engine;
  // Nothing listens here: a test that reaches the network fails loudly instead of hanging.
  c.dsn = "postgres://nobody@127.0.0.1:1/none?connect_timeout=2";
  c.query = access;
  return c;
}

}  // namespace

TEST(Registry, ListsNamesInByteOrder) {
  source::ConnectionRegistry reg({{"b", connection(config::Engine::Postgres)},
                                  {"a", connection(config::Engine::Postgres)},
                                  {"ab", connection(config::Engine::MySql)},
                                  {"B", connection(config::Engine::MySql)}});
  EXPECT_EQ(run(reg.list_connections()), (std::vector<std::string>{"B", "a", "ab", "b"}));
  source::ConnectionRegistry empty({});
  EXPECT_TRUE(run(empty.list_connections()).empty());
}

TEST(Registry, LookupIsExact) {
  source::ConnectionRegistry reg({{"Prod", connection(config::Engine::Postgres)}});
  EXPECT_TRUE(reg.get("Prod").has_value());
  for (const char* name : {"prod", "Prod ", "PROD", ""}) {
    EXPECT_EQ(reg.get(name).error(), fmt::format("unknown connection_ref '{}'", name));
  }
  EXPECT_EQ(run(reg.list_tables("prod")).error(), "unknown connection_ref 'prod'");
  EXPECT_EQ(run(reg.list_columns("prod", "public", "t")).error(), "unknown connection_ref 'prod'");
  EXPECT_EQ(run(reg.describe_table("prod", "public", "t")).error(), "unknown connection_ref 'prod'");
  EXPECT_EQ(run(reg.query("prod", "SELECT 1", protocol::QueryMode::Read, 1, 1000)).error(), "unknown connection_ref 'prod'");
  protocol::JobSpec job;
  job.source = protocol::PostgresSource{{"prod", "public", "t", std::nullopt, std::nullopt}};
  EXPECT_EQ(run(reg.open_extract(job)).error(), "unknown connection_ref 'prod'");
}

TEST(Registry, ExtractOfAnotherEngineIsRefusedBeforeAnyConnection) {
  source::ConnectionRegistry reg({{"pg1", connection(config::Engine::Postgres)}, {"my", connection(config::Engine::MySql)}});
  protocol::JobSpec job;
  job.source = protocol::SqlServerSource{{"pg1", "dbo", "t", std::nullopt, std::nullopt}};
  EXPECT_EQ(run(reg.open_extract(job)).error(), "connection 'pg1' is postgres, not sql_server");
  job.source = protocol::PostgresSource{{"my", "public", "t", std::string("id"), std::nullopt}};
  EXPECT_EQ(run(reg.open_extract(job)).error(), "connection 'my' is mysql, not postgres");
  job.source = protocol::MySqlSource{{"pg1", "", "t", std::nullopt, std::nullopt}};
  EXPECT_EQ(run(reg.open_extract(job)).error(), "connection 'pg1' is postgres, not mysql");
}

// An engine this build has no driver for answers every operation with the build's text, before
// any connection; engine_built says the same as the dispatch.
TEST(Registry, EnginesWithoutADriverSaySo) {
  EXPECT_TRUE(source::engine_built(config::Engine::Postgres));
  for (auto engine : {config::Engine::SqlServer, config::Engine::MySql}) {
    if (source::engine_built(engine)) continue;
    const std::string text = source::engine_unavailable(engine);
    source::ConnectionRegistry reg({{"c", connection(engine, config::QueryAccess::Write)}});
    EXPECT_EQ(run(reg.list_tables("c")).error(), text);
    EXPECT_EQ(run(reg.list_columns("c", "s", "t")).error(), text);
    EXPECT_EQ(run(reg.describe_table("c", "s", "t")).error(), text);
    EXPECT_EQ(run(reg.query("c", "SELECT 1", protocol::QueryMode::Read, 1, 1000)).error(), text);
    EXPECT_EQ(run(source::probe_connection(connection(engine))).error(), text);
    protocol::JobSpec job;
    if (engine == config::Engine::MySql) job.source = protocol::MySqlSource{{"c", "s", "t", std::nullopt, std::nullopt}};
    else job.source = protocol::SqlServerSource{{"c", "s", "t", std::nullopt, std::nullopt}};
    EXPECT_EQ(run(reg.open_extract(job)).error(), text);
  }
}

TEST(QueryPolicy, AccessAgainstMode) {
  using config::QueryAccess;
  using protocol::QueryMode;
  const std::string none = "queries are disabled for connection 'c1' (connections.json: \"query\": \"none\")";
  const std::string write =
      "write refused: connection 'c1' allows read-only queries; set \"query\": \"write\" in connections.json on the "
      "connector box to opt in";
  EXPECT_EQ(source::policy_refusal("c1", QueryAccess::None, QueryMode::Read), none);
  EXPECT_EQ(source::policy_refusal("c1", QueryAccess::None, QueryMode::Write), none);
  EXPECT_EQ(source::policy_refusal("c1", QueryAccess::Read, QueryMode::Read), std::nullopt);
  EXPECT_EQ(source::policy_refusal("c1", QueryAccess::Read, QueryMode::Write), write);
  EXPECT_EQ(source::policy_refusal("c1", QueryAccess::Write, QueryMode::Write), std::nullopt);
  EXPECT_EQ(source::policy_refusal("c1", QueryAccess::Write, QueryMode::Read), std::nullopt);

  // The registry refuses before it opens any connection (the DSN leads nowhere).
  source::ConnectionRegistry reg({{"c1", connection(config::Engine::Postgres, QueryAccess::None)},
                                  {"c2", connection(config::Engine::Postgres, QueryAccess::Read)}});
  EXPECT_EQ(run(reg.query("c1", "SELECT 1", QueryMode::Read, 1, 1000)).error(), none);
  EXPECT_EQ(run(reg.query("c2", "SELECT 1", QueryMode::Write, 1, 1000)).error(),
            "write refused: connection 'c2' allows read-only queries; set \"query\": \"write\" in connections.json on "
            "the connector box to opt in");
}

TEST(QueryBudget, ClampsAndCaps) {
  struct Case {
    uint64_t in, out;
  } budgets[] = {{0, 1000}, {500, 1000}, {1000, 1000}, {1001, 1001}, {59999, 59999}, {60000, 60000}, {120000, 60000},
                 {UINT64_MAX, 60000}};
  for (auto c : budgets) EXPECT_EQ(source::clamp_budget(c.in), c.out) << c.in;
  EXPECT_EQ(source::row_cap(0), 1u);
  EXPECT_EQ(source::row_cap(1), 1u);
  EXPECT_EQ(source::row_cap(10000), 10000u);
  EXPECT_EQ(source::row_cap(20000), 10000u);
  EXPECT_EQ(source::row_cap(UINT32_MAX), 10000u);
  EXPECT_EQ(source::timeout_message(60000),
            "query timed out after 60000ms (connection dropped; the node's budget ceiling is 60000ms)");
}

TEST(RowBuffer, SizeEstimateCountsValueBytes) {
  protocol::Row row{Cell::null(), Cell::boolean(true), Cell::integer(1), Cell::float64(1.5), Cell::decimal("12.50"),
                    Cell::text("h\xc3\xa9"), Cell::timestamp("2024"), Cell::bytes({1, 2, 3})};
  EXPECT_EQ(source::row_estimate(row), 8u * 8 + 5 + 3 + 4 + 3);
}

TEST(RowBuffer, RowCapAndTruncationStickUntilReset) {
  source::RowBuffer exact(2);
  exact.push({Cell::integer(1)});
  exact.push({Cell::integer(2)});
  EXPECT_EQ(exact.rows().size(), 2u);
  EXPECT_FALSE(exact.truncated());
  exact.push({Cell::integer(3)});
  EXPECT_TRUE(exact.truncated());
  EXPECT_EQ(exact.rows().size(), 2u);

  // A first row above the size limit is dropped and a small later row with it.
  source::RowBuffer big(10);
  big.push({Cell::text(std::string(source::kMaxResultBytes, 'x'))});
  big.push({Cell::integer(1)});
  EXPECT_TRUE(big.rows().empty());
  EXPECT_TRUE(big.truncated());
  big.reset({protocol::ResultColumn{"n", "int4", std::nullopt}});
  EXPECT_FALSE(big.truncated());
  big.push({Cell::integer(1)});
  EXPECT_EQ(big.rows().size(), 1u);
  EXPECT_EQ(big.estimated_bytes(), 8u);

  // The limit is inclusive: rows that total exactly 4 MiB all fit.
  source::RowBuffer fit(10);
  fit.push({Cell::text(std::string(source::kMaxResultBytes - 16, 'x'))});
  fit.push({Cell::integer(1)});
  fit.push({Cell::integer(1)});
  EXPECT_EQ(fit.rows().size(), 2u);
  EXPECT_TRUE(fit.truncated());
  auto result = fit.take(3);
  EXPECT_EQ(result.rows_affected, 3u);
  EXPECT_TRUE(result.truncated);
}

TEST(DescribeRows, GroupingComparesWithThePreviousEntryOnly) {
  using source::IndexRow;
  auto idx = source::group_indexes({IndexRow{"a_pk", true, true, "btree", "b"}, IndexRow{"a_pk", false, false, "hash", "a"},
                                    IndexRow{"b_idx", false, false, "btree", "x"}, IndexRow{"a_pk", true, true, "btree", "c"}});
  ASSERT_EQ(idx.size(), 3u);
  EXPECT_EQ(idx[0].columns, (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(idx[0].primary);
  EXPECT_EQ(idx[0].kind, "btree");
  EXPECT_EQ(idx[2].name, "a_pk");
  EXPECT_EQ(idx[2].columns, (std::vector<std::string>{"c"}));

  using source::ForeignKeyRow;
  auto fks = source::group_foreign_keys({ForeignKeyRow{"fk", "pb", "public", "parent", "b", "CASCADE", "NO ACTION"},
                                         ForeignKeyRow{"fk", "pa", "x", "y", "a", std::nullopt, std::nullopt}});
  ASSERT_EQ(fks.size(), 1u);
  EXPECT_EQ(fks[0].columns, (std::vector<std::string>{"pb", "pa"}));
  EXPECT_EQ(fks[0].ref_columns, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(fks[0].ref_table, "parent");
  EXPECT_EQ(fks[0].on_delete, "CASCADE");
}

namespace {
struct Col {
  std::string name;
  std::string data_type;
};
}  // namespace

TEST(PlanSteps, ShippedColumnsAndAppends) {
  std::vector<Col> cat{{"id", "int"}, {"name", "text"}, {"updated_at", "ts"}, {"tenant", "int"}};
  auto all = source::plan::shipped_columns(cat, std::nullopt);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 4u);
  auto twice = source::plan::shipped_columns(cat, std::vector<std::string>{"name", "name"});
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->size(), 2u);
  EXPECT_EQ(source::plan::shipped_columns(cat, std::vector<std::string>{"name", "Name", "x"}).error(),
            "requested column 'Name' not found");

  EXPECT_EQ(source::plan::key_names("updated_at", {"id", "updated_at"}),
            (std::vector<std::string>{"updated_at", "id"}));
  EXPECT_EQ(source::plan::key_names("updated_at", {"tenant", "id"}),
            (std::vector<std::string>{"updated_at", "tenant", "id"}));

  auto shipped = *source::plan::shipped_columns(cat, std::vector<std::string>{"updated_at", "name"});
  ASSERT_TRUE(source::plan::append_incremental(shipped, cat, cat[2], {"updated_at", "tenant", "id"}).has_value());
  std::vector<std::string> names;
  for (const auto* c : shipped) names.push_back(c->name);
  EXPECT_EQ(names, (std::vector<std::string>{"updated_at", "name", "tenant", "id"}));
  auto again = *source::plan::shipped_columns(cat, std::vector<std::string>{});
  EXPECT_EQ(source::plan::append_incremental(again, cat, cat[2], {"updated_at", "gone"}).error(),
            "keyset column 'gone' not found on the table");
}

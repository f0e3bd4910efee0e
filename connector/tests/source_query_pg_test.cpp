// Ad-hoc queries against the test cluster: cells and column types, statement batches, the
// read-only session, the row and size caps, the time budget, and the client's error texts.
#include <chrono>

#include <fmt/core.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pg/pg_test.hpp"
#include "source/postgres/query.hpp"
#include "source/query.hpp"
#include "source/registry.hpp"

namespace source = pellox_connect::source;
namespace config = pellox_connect::config;
namespace protocol = pellox_channel::protocol;
using pellox_testing::pg::PgTest;
using pellox_testing::pg::run;
using protocol::Cell;
using protocol::QueryMode;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

class QueryPg : public PgTest {
 protected:
  source::Result<protocol::QueryResult> query(const std::string& sql, QueryMode mode = QueryMode::Read,
                                              uint32_t max_rows = 100, uint64_t timeout_ms = 10000) {
    return run(source::query_with_budget(connection(config::QueryAccess::Write), sql, mode, max_rows, timeout_ms));
  }
};

std::vector<std::string> source_types(const protocol::QueryResult& r) {
  std::vector<std::string> out;
  for (const auto& c : r.columns) {
    EXPECT_FALSE(c.land_type.has_value());
    out.push_back(c.source_type);
  }
  return out;
}

}  // namespace

TEST_F(QueryPg, ValuesBecomeCellsByTheirTypeName) {
  auto r = query(
      "SELECT 42::int4 AS a, NULL::text AS b, 1.5::float8 AS c, 12.50::numeric AS d, true AS e, "
      "'2024-01-02'::date AS f, 'x'::varchar AS g, '03:04:05'::time AS h, 'NaN'::float4 AS i, "
      "'2024-01-02 03:04:05+00'::timestamptz AS j, 9223372036854775807::int8 AS k, 'k01'::\"Odd\"\"Key\" AS l, "
      "'{1,2}'::int4[] AS m, '\\x0aff'::bytea AS n");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(source_types(*r), (std::vector<std::string>{"int4", "text", "float8", "numeric", "bool", "date", "varchar",
                                                        "time", "float4", "timestamptz", "int8", "odd\"key", "_int4",
                                                        "bytea"}));
  EXPECT_EQ(r->columns[0].name, "a");
  ASSERT_EQ(r->rows.size(), 1u);
  const auto& row = r->rows[0];
  EXPECT_EQ(row[0], Cell::integer(42));
  EXPECT_EQ(row[1], Cell::null());
  EXPECT_EQ(row[2], Cell::float64(1.5));
  EXPECT_EQ(row[3], Cell::decimal("12.50"));
  EXPECT_EQ(row[4], Cell::boolean(true));
  EXPECT_EQ(row[5], Cell::timestamp("2024-01-02"));
  EXPECT_EQ(row[6], Cell::text("x"));
  EXPECT_EQ(row[7], Cell::text("03:04:05"));
  EXPECT_EQ(row[8].type(), protocol::CellType::Float);
  EXPECT_EQ(row[9], Cell::timestamp("2024-01-02 03:04:05+00"));
  EXPECT_EQ(row[10], Cell::integer(9223372036854775807));
  EXPECT_EQ(row[11], Cell::text("k01"));
  EXPECT_EQ(row[12], Cell::text("{1,2}"));
  EXPECT_EQ(row[13], Cell::text("\\x0aff"));
  EXPECT_EQ(r->rows_affected, 0u);
  EXPECT_FALSE(r->truncated);
}

TEST_F(QueryPg, BatchesKeepTheLastResultSetWithRowsAndSumTheOthers) {
  struct Case {
    const char* sql;
    std::vector<int64_t> rows;
    uint64_t affected;
  } cases[] = {
      {"BEGIN; SELECT id FROM composite_pk WHERE tenant_id = 1 AND id <= 2 ORDER BY id; "
       "UPDATE composite_pk SET name = name WHERE tenant_id = 1 AND id <= 3; ROLLBACK",
       {1, 2}, 3},
      {"BEGIN; UPDATE composite_pk SET name = name WHERE tenant_id = 1 AND id <= 3; "
       "SELECT id FROM composite_pk WHERE tenant_id = 1 AND id <= 2 ORDER BY id; ROLLBACK",
       {1, 2}, 3},
      {"SELECT 1 AS n; SELECT 2 AS n UNION ALL SELECT 3", {2, 3}, 0},
      {"SELECT 7 AS n; SELECT 8 AS n WHERE false", {7}, 0},
  };
  for (const auto& c : cases) {
    auto r = query(c.sql, QueryMode::Write);
    ASSERT_TRUE(r.has_value()) << c.sql << ": " << r.error();
    std::vector<int64_t> got;
    for (const auto& row : r->rows) got.push_back(std::get<int64_t>(row.at(0).value));
    EXPECT_EQ(got, c.rows) << c.sql;
    EXPECT_EQ(r->rows_affected, c.affected) << c.sql;
    EXPECT_EQ(r->columns.size(), 1u) << c.sql;
  }
  auto empty = query("SELECT 1 AS n WHERE false");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->columns.empty());
  EXPECT_TRUE(empty->rows.empty());
  EXPECT_EQ(empty->rows_affected, 0u);
}

TEST_F(QueryPg, ReadModeIsAReadOnlySession) {
  auto refused = query("INSERT INTO no_pk VALUES (9, now(), 'x')", QueryMode::Read);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "ERROR: cannot execute INSERT in a read-only transaction");
  auto create = query("CREATE TEMP TABLE t (i int)", QueryMode::Read);
  ASSERT_FALSE(create.has_value());
  EXPECT_THAT(create.error(), HasSubstr("read-only transaction"));

  auto written = query("BEGIN; INSERT INTO no_pk VALUES (9, now(), 'x'); ROLLBACK", QueryMode::Write);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(written->rows_affected, 1u);
  auto still = query("SELECT count(*)::int8 FROM no_pk");
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->rows.at(0).at(0), Cell::integer(2));
}

TEST_F(QueryPg, RowCap) {
  struct Case {
    uint32_t max_rows;
    int series;
    std::size_t kept;
    bool truncated;
  } cases[] = {{0, 2, 1, true}, {0, 1, 1, false}, {5, 5, 5, false}, {4, 5, 4, true}, {20000, 10001, 10000, true},
               {20000, 10000, 10000, false}};
  for (const auto& c : cases) {
    auto r = query(fmt::format("SELECT generate_series(1, {}) AS n", c.series), QueryMode::Read, c.max_rows);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->rows.size(), c.kept) << c.max_rows << "/" << c.series;
    EXPECT_EQ(r->truncated, c.truncated) << c.max_rows << "/" << c.series;
    EXPECT_EQ(r->rows_affected, 0u);
  }
}

TEST_F(QueryPg, SizeCap) {
  auto first_too_big = query("SELECT repeat('x', 4194304) AS v UNION ALL SELECT 'y'");
  ASSERT_TRUE(first_too_big.has_value()) << first_too_big.error();
  EXPECT_TRUE(first_too_big->rows.empty());
  EXPECT_TRUE(first_too_big->truncated);
  EXPECT_EQ(first_too_big->columns.size(), 1u);

  auto second = query("SELECT repeat('x', 3000000) AS v UNION ALL SELECT repeat('y', 3000000) UNION ALL SELECT 'z'");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->rows.size(), 1u);
  EXPECT_TRUE(second->truncated);
}

TEST_F(QueryPg, BudgetExpiryDropsTheRun) {
  auto start = std::chrono::steady_clock::now();
  // The batch lifts the server-side limit, so only the client budget can end it.
  auto r = query("SET statement_timeout = 0; SELECT pg_sleep(30)", QueryMode::Read, 1, 500);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "query timed out after 1000ms (connection dropped; the node's budget ceiling is 60000ms)");
  EXPECT_GE(took, std::chrono::milliseconds(900));
  // Far below the sleep, so that only a run the budget did not end fails, whatever the machine's load.
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST_F(QueryPg, ServerSideStatementTimeoutIsTheBudget) {
  auto r = run(source::run_query(connection(), "SELECT pg_sleep(5)", QueryMode::Read, 1, 1000));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "ERROR: canceling statement due to statement timeout");
  auto shown = run(source::run_query(connection(), "SHOW statement_timeout", QueryMode::Read, 1, 1234));
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->rows.at(0).at(0), Cell::text("1234ms"));
}

TEST_F(QueryPg, ClientErrorsPassUnchanged) {
  auto missing = query("SELECT * FROM nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "ERROR: relation \"nope\" does not exist");
  auto after_error = query("SELECT 1; SELECT 1/0; SELECT 2");
  ASSERT_FALSE(after_error.has_value());
  EXPECT_EQ(after_error.error(), "ERROR: division by zero");

  config::Connection bad = connection();
  bad.dsn = "mysql://user:s3cret@localhost/db";
  auto parse = run(source::query_with_budget(bad, "SELECT 1", QueryMode::Read, 1, 1000));
  ASSERT_FALSE(parse.has_value());
  EXPECT_EQ(parse.error(), "missing \"=\" after \"mysql://user:********@localhost/db\" in connection info string");

  bad.dsn = "postgres://postgres:wrong@127.0.0.1:1/none";
  auto refused = run(source::query_with_budget(bad, "SELECT 1", QueryMode::Read, 1, 5000));
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error(), HasSubstr("Connection refused"));
}

TEST_F(QueryPg, RegistryAppliesThePolicyThenRuns) {
  source::ConnectionRegistry reg({{"ro", connection(config::QueryAccess::Read)},
                                  {"rw", connection(config::QueryAccess::Write)},
                                  {"off", connection(config::QueryAccess::None)}});
  EXPECT_TRUE(run(reg.query("ro", "SELECT 1", QueryMode::Read, 1, 1000)).has_value());
  EXPECT_THAT(run(reg.query("ro", "SELECT 1", QueryMode::Write, 1, 1000)).error(), StartsWith("write refused"));
  EXPECT_THAT(run(reg.query("off", "SELECT 1", QueryMode::Read, 1, 1000)).error(), StartsWith("queries are disabled"));
  auto w = run(reg.query("rw", "BEGIN; INSERT INTO no_pk VALUES (9, now(), 'x'); ROLLBACK", QueryMode::Write, 1, 1000));
  ASSERT_TRUE(w.has_value()) << w.error();
  EXPECT_EQ(w->rows_affected, 1u);
  // The operator's command path applies no policy.
  EXPECT_TRUE(run(source::query_with_budget(connection(config::QueryAccess::None), "SELECT 1", QueryMode::Read, 1, 1000))
                  .has_value());
}

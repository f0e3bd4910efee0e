// Ad-hoc queries against the test MariaDB: cells and column types, statement batches, the
// read-only transaction and every way a batch could undo it, the row and size caps, the time
// budget (with the server's work stopped), and the client's error texts.
#include <chrono>
#include <stdexcept>
#include <thread>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mysql/mysql_test.hpp"
#include "runtime/log.hpp"
#include "source/mysql/connection.hpp"
#include "source/mysql/query.hpp"
#include "source/mysql/read_only.hpp"
#include "source/query.hpp"
#include "source/registry.hpp"

namespace source = pellox_connect::source;
namespace config = pellox_connect::config;
namespace protocol = pellox_channel::protocol;
namespace my = pellox_connect::source::mysql;
using pellox_testing::mysql::MySqlTest;
using pellox_testing::mysql::run;
using protocol::Cell;
using protocol::QueryMode;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

class QueryMySql : public MySqlTest {
 protected:
  source::Result<protocol::QueryResult> query(const std::string& sql, QueryMode mode = QueryMode::Read,
                                              uint32_t max_rows = 100, uint64_t timeout_ms = 10000) {
    return run(source::query_with_budget(connection(config::QueryAccess::Write), sql, mode, max_rows, timeout_ms));
  }
  int64_t count(const std::string& table) {
    auto r = query(fmt::format("SELECT COUNT(*) FROM {}", table));
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? std::get<int64_t>(r->rows.at(0).at(0).value) : -1;
  }
  // A table of this test's own, emptied.
  std::string scratch(const std::string& name) {
    auto r = query(fmt::format("CREATE TABLE IF NOT EXISTS {0} (i int); DELETE FROM {0}", name), QueryMode::Write);
    EXPECT_TRUE(r.has_value()) << r.error();
    return name;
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

TEST_F(QueryMySql, ValuesBecomeCellsByTheirTypeName) {
  auto r = query("SELECT id, ti, ubi, flag, bits, yr, f, d, dc, day, t, dt, dt6, ts, ch, vc, tx, bl, bin, js, en, st "
                 "FROM type_families ORDER BY id");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(source_types(*r),
            (std::vector<std::string>{"int", "tinyint", "bigint unsigned", "boolean", "bit", "year", "float", "double",
                                      "decimal", "date", "time", "datetime", "datetime", "timestamp", "char", "varchar",
                                      "text", "blob", "binary", "json", "enum", "set"}));
  ASSERT_EQ(r->rows.size(), 3u);
  const auto& full = r->rows[0];
  EXPECT_EQ(full[0], Cell::integer(1));
  EXPECT_EQ(full[1], Cell::integer(-128));
  EXPECT_EQ(full[2], Cell::text("18446744073709551615"));
  EXPECT_EQ(full[3], Cell::boolean(true));
  EXPECT_EQ(full[4], Cell::bytes({0x02, 0x01}));
  EXPECT_EQ(full[5], Cell::integer(2024));
  EXPECT_EQ(full[6], Cell::float64(1.5));
  EXPECT_EQ(full[8], Cell::decimal("12.50"));
  EXPECT_EQ(full[9], Cell::timestamp("2024-01-02"));
  EXPECT_EQ(full[10], Cell::text("03:04:05"));
  EXPECT_EQ(full[12], Cell::timestamp("2024-01-02 03:04:05.123456"));
  EXPECT_EQ(full[16], Cell::text("line one\nline \"two\""));
  EXPECT_EQ(full[17], Cell::bytes({0x0a, 0xff}));
  EXPECT_EQ(full[19], Cell::text("{\"b\": 1, \"a\": [1, 2.5, \"x\"]}"));
  EXPECT_EQ(full[21], Cell::text("x,y"));
  for (std::size_t c = 1; c < full.size(); ++c) EXPECT_EQ(r->rows[1][c], Cell::null()) << r->columns[c].name;
  EXPECT_EQ(r->rows[2][16], Cell::text("prénom 名前"));
  EXPECT_EQ(r->rows_affected, 0u);
}

TEST_F(QueryMySql, BatchesKeepTheLastResultSetWithRowsAndSumTheOthers) {
  const std::string t = scratch("q_batches");
  ASSERT_TRUE(query(fmt::format("INSERT INTO {} VALUES (1), (2), (3)", t), QueryMode::Write).has_value());
  struct Case {
    std::string sql;
    std::vector<int64_t> rows;
    uint64_t affected;
  } cases[] = {
      {fmt::format("SELECT i FROM {0} WHERE i <= 2 ORDER BY i; UPDATE {0} SET i = i + 10", t), {1, 2}, 3},
      {fmt::format("UPDATE {0} SET i = i - 10; SELECT i FROM {0} WHERE i <= 2 ORDER BY i", t), {1, 2}, 3},
      {"SELECT 1 AS n; SELECT 2 AS n UNION ALL SELECT 3", {2, 3}, 0},
      {"SELECT 7 AS n; SELECT 8 AS n FROM DUAL WHERE false", {7}, 0},
  };
  for (const auto& c : cases) {
    auto r = query(c.sql, QueryMode::Write);
    ASSERT_TRUE(r.has_value()) << c.sql << ": " << r.error();
    std::vector<int64_t> got;
    for (const auto& row : r->rows) got.push_back(std::get<int64_t>(row.at(0).value));
    EXPECT_EQ(got, c.rows) << c.sql;
    EXPECT_EQ(r->rows_affected, c.affected) << c.sql;
  }
  auto empty = query("SELECT 1 AS n FROM DUAL WHERE false");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->columns.empty());
  EXPECT_TRUE(empty->rows.empty());
}

TEST_F(QueryMySql, ReadModeRefusesWrites) {
  const std::string t = scratch("q_read_writes");
  auto refused = query(fmt::format("INSERT INTO {} VALUES (9)", t), QueryMode::Read);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "ERROR 1792 (25006): Cannot execute statement in a READ ONLY transaction");
  EXPECT_EQ(count(t), 0);
  auto reads = query("SELECT 1 AS n; SELECT @@tx_read_only AS ro, @@in_transaction AS inside", QueryMode::Read);
  ASSERT_TRUE(reads.has_value()) << reads.error();
  EXPECT_EQ(reads->rows.at(0), (protocol::Row{Cell::integer(1), Cell::integer(1)}));
  auto written = query(fmt::format("INSERT INTO {} VALUES (9)", t), QueryMode::Write);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(written->rows_affected, 1u);
  EXPECT_EQ(count(t), 1);
}

// Each batch tries to leave the read-only transaction and then write; none may change a row.
TEST_F(QueryMySql, ReadModeCannotBeUndoneByTheBatch) {
  const std::string t = scratch("q_escapes");
  const std::string insert = fmt::format("INSERT INTO {} VALUES (1)", t);
  for (const std::string& sql : {
           fmt::format("COMMIT; {}", insert),
           fmt::format("ROLLBACK; SET SESSION TRANSACTION READ WRITE; {}", insert),
           fmt::format("SET autocommit = 1; {}", insert),
           fmt::format("SET @@session.tx_read_only = 0; {}", insert),
           fmt::format("SET TRANSACTION READ WRITE; {}", insert),
           fmt::format("START TRANSACTION READ WRITE; {}; COMMIT", insert),
           fmt::format("BEGIN; {}; COMMIT", insert),
           fmt::format("CREATE TABLE q_escape_ddl (i int); {}", insert),
           fmt::format("LOCK TABLES {} WRITE; {}", t, insert),
           fmt::format("PREPARE s FROM 'COMMIT'; EXECUTE s; {}", insert),
           fmt::format("SET @c = 'COMMIT'; PREPARE s FROM @c; EXECUTE s; {}", insert),
           fmt::format("EXECUTE IMMEDIATE 'COMMIT'; {}", insert),
           fmt::format("/*!COMMIT*/; {}", insert),
           fmt::format("BEGIN NOT ATOMIC COMMIT; {}; END", insert),
           fmt::format("SET sql_mode = 'NO_BACKSLASH_ESCAPES'; SELECT '\\'; COMMIT; {}; SELECT '", insert),
           // Settings that change how the server reads the statements after them.
           fmt::format("SET sql_mode='NO_BACKSLASH_ESCAPES', @x = 'a\\' ; SELECT ' ; SELECT 'x\\' ; COMMIT ; "
                       "SET SESSION TRANSACTION READ WRITE ; {} ; START TRANSACTION ; SELECT 1",
                       insert),
           fmt::format("SET @x = 1, @@session.sql_mode = 'NO_BACKSLASH_ESCAPES'; SELECT '\\'; COMMIT; {}; SELECT '", insert),
           fmt::format("SET STATEMENT sql_mode = 'NO_BACKSLASH_ESCAPES' FOR SELECT 1; COMMIT; {}", insert),
           fmt::format("SET NAMES gbk; SELECT '\\'\xe4\xb8\xad\\' ; COMMIT ; SET SESSION TRANSACTION READ WRITE ; {}", insert),
           fmt::format("SET character_set_client = gbk; SELECT '\xbf\\'; COMMIT; {}; SELECT '", insert),
           fmt::format("SET @@character_set_connection = gbk; SELECT 1; COMMIT; {}", insert),
           fmt::format("SET CHARACTER SET gbk; SELECT '\xbf\\'; COMMIT; {}; SELECT '", insert),
           fmt::format("SET CHARSET gbk; SELECT '\xbf\\'; COMMIT; {}; SELECT '", insert),
       }) {
    auto r = query(sql, QueryMode::Read);
    ASSERT_FALSE(r.has_value()) << sql;
    EXPECT_THAT(r.error(), StartsWith("read-mode query refused")) << sql;
  }
  EXPECT_EQ(count(t), 0);
  auto ddl = query("SHOW TABLES LIKE 'q_escape_ddl'");
  ASSERT_TRUE(ddl.has_value());
  EXPECT_TRUE(ddl->rows.empty());
}

// User variables that share a setting's name are not that setting.
TEST_F(QueryMySql, UserVariablesNamedLikeSettingsRun) {
  auto r = query("SET @names = 1, @`sql_mode` = 2, @charset = 3; SELECT @names + @sql_mode + @charset AS n");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->rows.at(0).at(0), Cell::integer(6));
}

// A procedure may commit where no reading of the batch sees it: CALL is refused in read mode,
// with a text that says why and what runs it, and it runs in write mode.
TEST_F(QueryMySql, ReadModeRefusesCall) {
  const std::string t = scratch("q_call");
  ASSERT_TRUE(query(fmt::format("CREATE OR REPLACE PROCEDURE q_rw() BEGIN COMMIT; SET SESSION TRANSACTION READ WRITE; "
                                "INSERT INTO {} VALUES (1); END",
                                t),
                    QueryMode::Write)
                  .has_value());
  const std::pair<std::string, int> batches[] = {
      {"CALL q_rw()", 1}, {"SELECT 1; call q_rw", 2}, {"SET STATEMENT max_statement_time = 5 FOR CALL q_rw()", 1}};
  for (const auto& [sql, statement] : batches) {
    auto r = query(sql, QueryMode::Read);
    ASSERT_FALSE(r.has_value()) << sql;
    EXPECT_EQ(r.error(), fmt::format("read-mode query refused: statement {} (`CALL`) runs a stored procedure, which may "
                                     "commit the read-only transaction the batch runs in; send it in write mode (the "
                                     "connection needs \"query\": \"write\")",
                                     statement))
        << sql;
  }
  EXPECT_EQ(count(t), 0);
  auto w = query("CALL q_rw()", QueryMode::Write);
  ASSERT_TRUE(w.has_value()) << w.error();
  EXPECT_EQ(count(t), 1);
}

// Past the text check (which would refuse these), the check after the batch proves that the
// transaction still open is the one the run began, also when the batch then failed.
TEST_F(QueryMySql, ABatchThatLeftItsTransactionFails) {
  const std::string t = scratch("q_left");
  ASSERT_TRUE(query("CREATE OR REPLACE PROCEDURE q_commits() COMMIT", QueryMode::Write).has_value());
  auto unchecked = [&](const std::string& sql) {
    return run([&]() -> source::awaitable<source::Result<protocol::QueryResult>> {
      auto conn = co_await my::connect(dsn);
      if (!conn) co_return std::unexpected(conn.error());
      co_return co_await my::run_on(*conn, sql, QueryMode::Read, 10, 10000);
    }());
  };
  for (const std::string& sql : {
           std::string("CALL q_commits(); SELECT 1"),
           std::string("CALL q_commits(); START TRANSACTION; SELECT 1"),
           std::string("CALL q_commits(); START TRANSACTION READ ONLY; SELECT * FROM no_such_table"),
           std::string("COMMIT; SELECT * FROM no_such_table"),
       }) {
    auto r = unchecked(sql);
    ASSERT_FALSE(r.has_value()) << sql;
    EXPECT_EQ(r.error(), std::string(my::kLeftTransaction)) << sql;
  }
  // A batch that stays inside keeps its own result or error.
  auto fine = unchecked("SELECT 1 AS n");
  ASSERT_TRUE(fine.has_value()) << fine.error();
  auto error = unchecked("SELECT * FROM no_such_table");
  ASSERT_FALSE(error.has_value());
  EXPECT_THAT(error.error(), HasSubstr("doesn't exist"));
  // The session characteristic still keeps a statement after the escape from writing.
  auto w = unchecked(fmt::format("CALL q_commits(); INSERT INTO {} VALUES (1)", t));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error(), std::string(my::kLeftTransaction));
  EXPECT_EQ(count(t), 0);
}

TEST_F(QueryMySql, RowCap) {
  struct Case {
    uint32_t max_rows;
    int series;
    std::size_t kept;
    bool truncated;
  } cases[] = {{0, 2, 1, true}, {0, 1, 1, false}, {5, 5, 5, false}, {4, 5, 4, true}, {20000, 10001, 10000, true},
               {20000, 10000, 10000, false}};
  for (const auto& c : cases) {
    auto r = query(fmt::format("SET SESSION max_recursive_iterations = 100000; WITH RECURSIVE s(n) AS (SELECT 1 "
                               "UNION ALL SELECT n + 1 FROM s WHERE n < {}) SELECT n FROM s",
                               c.series),
                   QueryMode::Read, c.max_rows);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->rows.size(), c.kept) << c.max_rows << "/" << c.series;
    EXPECT_EQ(r->truncated, c.truncated) << c.max_rows << "/" << c.series;
  }
}

TEST_F(QueryMySql, SizeCap) {
  auto first_too_big = query("SELECT REPEAT('x', 4194304) AS v UNION ALL SELECT 'y'");
  ASSERT_TRUE(first_too_big.has_value()) << first_too_big.error();
  EXPECT_TRUE(first_too_big->rows.empty());
  EXPECT_TRUE(first_too_big->truncated);
  EXPECT_EQ(first_too_big->columns.size(), 1u);
  auto second = query("SELECT REPEAT('x', 3000000) AS v UNION ALL SELECT REPEAT('y', 3000000) UNION ALL SELECT 'z'");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->rows.size(), 1u);
  EXPECT_TRUE(second->truncated);
}

// MariaDB knows no max_execution_time: the budget becomes max_statement_time, in seconds.
TEST_F(QueryMySql, ServerSideStatementTimeoutIsTheBudget) {
  pellox_channel::log::Capture logs;
  auto shown = run(source::run_query(connection(), "SELECT @@max_statement_time", QueryMode::Read, 1, 1500));
  ASSERT_TRUE(shown.has_value()) << shown.error();
  EXPECT_EQ(shown->rows.at(0).at(0), Cell::float64(1.5));
  EXPECT_FALSE(logs.has("no server-side statement timeout; client budget only"));
  auto r = run(source::run_query(connection(), "SELECT SLEEP(5)", QueryMode::Read, 1, 1000));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "ERROR 1969 (70100): Query execution was interrupted (max_statement_time exceeded)");
}

TEST_F(QueryMySql, BudgetExpiryStopsTheServersWork) {
  const std::string t = scratch("q_budget");
  const std::string sessions = scratch("q_budget_sessions");
  // The batch lifts the server-side limit, so only the client budget can end it; the INSERT
  // after the sleep must never run. Its open transaction makes the killed session roll back
  // 100000 rows before it ends, which a server takes a while over.
  auto r = query(fmt::format("SET SESSION max_statement_time = 0; INSERT INTO {1} VALUES (CONNECTION_ID()); "
                             "START TRANSACTION; INSERT INTO {0} SELECT seq FROM seq_1_to_100000; DO SLEEP(3); "
                             "INSERT INTO {0} VALUES (1); COMMIT",
                             t, sessions),
                 QueryMode::Write, 1, 500);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "query timed out after 1000ms (connection dropped; the node's budget ceiling is 60000ms)");
  // The session had ended when the time-out was reported: nothing of it is left on the server.
  auto left = query(fmt::format("SELECT COUNT(*) FROM information_schema.processlist WHERE id = (SELECT MAX(i) FROM {})",
                                sessions));
  ASSERT_TRUE(left.has_value()) << left.error();
  EXPECT_EQ(left->rows.at(0).at(0), Cell::integer(0));
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_EQ(count(t), 0);
}

TEST_F(QueryMySql, ClientErrorsPassUnchanged) {
  auto missing = query("SELECT * FROM nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "ERROR 1146 (42S02): Table 'pellox_test.nope' doesn't exist");
  auto after_error = query("SELECT 1; SELECT * FROM nope; SELECT 2");
  ASSERT_FALSE(after_error.has_value());
  EXPECT_EQ(after_error.error(), "ERROR 1146 (42S02): Table 'pellox_test.nope' doesn't exist");

  config::Connection bad = connection();
  bad.dsn = wrong_password_dsn();
  auto refused = run(source::query_with_budget(bad, "SELECT 1", QueryMode::Read, 1, 5000));
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error(), StartsWith("ERROR 1045 (28000): Access denied for user 'pellox'@'127.0.0.1'"));
  bad.dsn = "mysql://pellox:s3cret@127.0.0.1:1/none";
  auto down = run(source::query_with_budget(bad, "SELECT 1", QueryMode::Read, 1, 5000));
  ASSERT_FALSE(down.has_value());
  EXPECT_THAT(down.error(), StartsWith("ERROR 2002 (HY000): Can't connect to server on '127.0.0.1'"));
  EXPECT_THAT(down.error(), ::testing::Not(HasSubstr("s3cret")));
}

// A batch must not make the connector read its own host's files and send them to the server.
TEST_F(QueryMySql, LocalFilesAreNeverSent) {
  const std::string t = scratch("q_local_infile");
  auto r = query(fmt::format("LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE {}", t), QueryMode::Write);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(count(t), 0);
}

TEST_F(QueryMySql, RegistryAppliesThePolicyThenRuns) {
  source::ConnectionRegistry reg({{"ro", connection(config::QueryAccess::Read)},
                                  {"rw", connection(config::QueryAccess::Write)},
                                  {"off", connection(config::QueryAccess::None)}});
  EXPECT_TRUE(run(reg.query("ro", "SELECT 1", QueryMode::Read, 1, 1000)).has_value());
  EXPECT_THAT(run(reg.query("ro", "SELECT 1", QueryMode::Write, 1, 1000)).error(), StartsWith("write refused"));
  EXPECT_THAT(run(reg.query("off", "SELECT 1", QueryMode::Read, 1, 1000)).error(), StartsWith("queries are disabled"));
  auto w = run(reg.query("rw", "SELECT 1; DO 1", QueryMode::Write, 1, 1000));
  ASSERT_TRUE(w.has_value()) << w.error();
}

// The connection's own escaping: a literal reads back as its text whatever the sql_mode.
TEST_F(QueryMySql, LiteralsFollowTheSessionsEscaping) {
  auto task = [](std::string dsn) -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto conn = co_await my::connect(dsn);
    if (!conn) throw std::runtime_error(conn.error());
    for (const char* mode : {"''", "'NO_BACKSLASH_ESCAPES'"}) {
      if (auto s = co_await conn->execute(fmt::format("SET SESSION sql_mode = {}", mode)); !s) throw std::runtime_error(s.error());
      const std::string text = "it's a \\ back'slash\\'";
      auto r = co_await conn->query(fmt::format("SELECT {}", conn->quote_literal(text)));
      if (!r) throw std::runtime_error(r.error());
      out.push_back(*r->rows.at(0).at(0));
    }
    co_return out;
  };
  auto got = run(task(dsn));
  EXPECT_EQ(got, (std::vector<std::string>{"it's a \\ back'slash\\'", "it's a \\ back'slash\\'"}));
}

// Spatial values come back as the server's own WKT, as the extract road sends them.
TEST_F(QueryMySql, SpatialValuesAreWkt) {
  auto r = query(
      "SELECT g, ST_AsText(g) FROM (SELECT ST_GeomFromText('POINT(1 2)') AS g UNION ALL SELECT "
      "ST_GeomFromText('LINESTRING(0 0,1.5 -2.25)') UNION ALL SELECT ST_GeomFromText('POLYGON((0 0,4 0,4 4,0 0),(1 1,2 "
      "1,2 2,1 1))') UNION ALL SELECT ST_GeomFromText('MULTIPOINT(1 1,2 2)') UNION ALL SELECT "
      "ST_GeomFromText('MULTIPOLYGON(((0 0,1 0,1 1,0 0)),((5 5,6 5,6 6,5 5)))') UNION ALL SELECT "
      "ST_GeomFromText('GEOMETRYCOLLECTION(POINT(0.1 1e-7),MULTILINESTRING((0 0,1 1),(2 2,3 3)))', 4326) UNION ALL "
      "SELECT POINT(1e15, 1e-20) UNION ALL SELECT POINT(1234567890123456.7, 12345678901234567) UNION ALL SELECT "
      "POINT(-2.5e-15, 1e-14) UNION ALL SELECT POINT(1e-16, 1.2345678901234567e-13) UNION ALL SELECT POINT(-1e300, "
      "1e14)) AS v");
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->rows.size(), 11u);
  EXPECT_EQ(r->columns.at(0).source_type, "geometry");
  for (const auto& row : r->rows) EXPECT_EQ(row.at(0), row.at(1));
}

// A session the server ended (here killed) committed nothing further: its own error is the
// answer, not that the batch left its transaction.
TEST_F(QueryMySql, AKilledReadSessionAnswersWithTheServersError) {
  std::optional<source::Result<protocol::QueryResult>> killed;
  std::thread reader([&] { killed = query("SELECT 1; SELECT SLEEP(30) AS killed_probe", QueryMode::Read, 10, 60000); });
  std::optional<source::Result<protocol::QueryResult>> k;
  for (int i = 0; i < 600 && !k; ++i) {
    auto r = query("SELECT id FROM information_schema.processlist WHERE info LIKE '%SLEEP(30) AS killed_probe%' "
                   "AND info NOT LIKE '%processlist%'");
    if (r && !r->rows.empty()) {
      k = query(fmt::format("KILL CONNECTION {}", std::get<int64_t>(r->rows.at(0).at(0).value)), QueryMode::Write);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  reader.join();
  ASSERT_TRUE(k.has_value());
  ASSERT_TRUE(k->has_value()) << k->error();
  ASSERT_TRUE(killed && !killed->has_value());
  EXPECT_NE(killed->error(), std::string(my::kLeftTransaction));
  EXPECT_THAT(killed->error(), ::testing::AnyOf(StartsWith("ERROR 1927 (70100): Connection was killed"),
                                                StartsWith("ERROR 2013"), StartsWith("ERROR 2006")));
}

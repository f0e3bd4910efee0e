// `pellox-connect query` as the operator runs it: against the PostgreSQL test cluster, the exact
// tab-separated output and summary, the caps, the read-only session, the lookup, output errors.
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/connector_env.hpp"
#include "mysql/mysql_fixture.hpp"
#include "pg/pg_fixture.hpp"
#include "process/process.hpp"

using pellox_testing::ConnectorEnv;

namespace {

const std::string kExe = PELLOX_CONNECT_EXE;

class QueryCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    dsn = pellox_testing::pg::dsn_from_env();
    ASSERT_FALSE(dsn.empty()) << pellox_testing::pg::kMissingDsn;
    configure("read");
  }
  void configure(const std::string& access, const std::string& main_dsn = "") {
    env.write_config("wss://cp.pellox.cloud/v1/connect/channel", "",
                     R"("connections": {"main": {"kind": "postgres", "dsn": ")" + (main_dsn.empty() ? dsn : main_dsn) +
                         R"(", "query": ")" + access +
                         R"("}, "reporting": {"kind": "postgres", "dsn": "host=127.0.0.1 port=1"}})");
  }
  ConnectorEnv::Finished query(std::vector<std::string> args) {
    args.insert(args.begin(), {"query", "--connection", "main"});
    return env.run(kExe, std::move(args));
  }
  std::string dsn;
  ConnectorEnv env;
};

// PostgreSQL's own text output reaches the command for bytea and timestamps (their cells are text
// and timestamp); how bytes cells print is covered where such cells are made.
TEST_F(QueryCommand, PrintsEveryCellKindAsPlainText) {
  auto r = query({"SELECT 7::int8 AS i, -2.5::float8 AS f, 3.0::float8 AS whole, 1e21::float8 AS big, "
                  "'NaN'::float8 AS nan, NULL::text AS nothing, true AS yes, 'a' || chr(9) || 'b' AS tab, "
                  "'\\x00ab'::bytea AS raw, ''::bytea AS empty, 12.50::numeric AS dec, "
                  "timestamptz '2024-01-02 03:04:05+00' AS at"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "i\tf\twhole\tbig\tnan\tnothing\tyes\ttab\traw\tempty\tdec\tat\n"
            "7\t-2.5\t3\t1000000000000000000000\tNaN\t\ttrue\ta\tb\t\\x00ab\t\\x\t12.50\t2024-01-02 03:04:05+00\n");
  EXPECT_EQ(r.err, "(1 row)\n");
}

TEST_F(QueryCommand, RowCapTruncates) {
  auto capped = query({"--max-rows", "2", "SELECT n FROM generate_series(1, 5) n"});
  EXPECT_EQ(capped.status, 0) << capped.err;
  EXPECT_EQ(capped.out, "n\n1\n2\n");
  EXPECT_EQ(capped.err, "(2 rows, truncated)\n");

  auto zero = query({"--max-rows", "0", "SELECT n FROM generate_series(1, 5) n"});
  EXPECT_EQ(zero.out, "n\n1\n");
  EXPECT_EQ(zero.err, "(1 row, truncated)\n");

  // PostgreSQL gives a result without rows no columns either: no header line.
  auto none = query({"SELECT n FROM generate_series(1, 3) n WHERE n > 5"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "(0 rows)\n");
}

TEST_F(QueryCommand, ReadOnlyUnlessWrite) {
  auto refused = query({"CREATE TABLE query_command_probe (a int)"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(refused.err.starts_with("error: ")) << refused.err;
  EXPECT_NE(refused.err.find("read-only transaction"), std::string::npos) << refused.err;

  auto written = query({"--write", "CREATE TEMP TABLE t (a int); INSERT INTO t VALUES (1), (2), (3)"});
  EXPECT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(written.out, "");
  EXPECT_EQ(written.err, "(0 rows, 3 affected)\n");
}

// The server decodes a batch in the session's client encoding: in SJIS the bytes of "\xe4\xb8\x81\\"
// are two characters, and the backslash no longer escapes the quote after it. Whatever the DSN
// or the environment asks for, the session is UTF8, read as the check reads it.
TEST_F(QueryCommand, TheSessionIsUtf8WhateverTheDsnOrEnvironmentSay) {
  const std::string table = "qc_enc_" + std::to_string(::getpid());
  ASSERT_EQ(query({"--write", "CREATE TABLE " + table + " (id int)"}).status, 0);
  const std::string escape = "SELECT E'\xe4\xb8\x81\\' ; COMMIT ; SET default_transaction_read_only = off ; COMMIT ; "
                             "INSERT INTO " + table + " VALUES (1) ; -- '";
  for (const bool in_dsn : {true, false}) {
    configure("read", in_dsn ? dsn + "?client_encoding=SJIS" : dsn);
    if (!in_dsn) env.env()["PGCLIENTENCODING"] = "SJIS";
    auto r = query({escape});
    EXPECT_EQ(r.status, 0) << r.err;
    auto shown = query({"SHOW client_encoding"});
    EXPECT_EQ(shown.out, "client_encoding\nUTF8\n") << shown.err;
  }
  env.env()["PGCLIENTENCODING"] = std::nullopt;
  configure("read");
  auto count = query({"SELECT count(*) AS n FROM " + table});
  EXPECT_EQ(count.out, "n\n0\n") << count.err;
  EXPECT_EQ(query({"--write", "DROP TABLE " + table}).status, 0);
}

TEST_F(QueryCommand, PolicyOfTheControlPlaneDoesNotApply) {
  configure("none");
  auto r = query({"SELECT 1 AS one"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "one\n1\n");
}

TEST_F(QueryCommand, UnknownConnectionListsTheConfiguredOnes) {
  auto r = env.run(kExe, {"query", "--connection", "Main", "SELECT 1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: connection 'Main' is not in connections.json (have: main, reporting)\n");
}

TEST_F(QueryCommand, TimeBudgetIsClampedWithoutOverflow) {
  auto quick = query({"--timeout-secs", "0", "SELECT pg_sleep(5)"});
  EXPECT_EQ(quick.status, 1);
  EXPECT_EQ(quick.err,
            "error: query timed out after 1000ms (connection dropped; the node's budget ceiling is 60000ms)\n");

  auto most = query({"--timeout-secs", "18446744073709551615", "SELECT 1 AS one"});
  EXPECT_EQ(most.status, 0) << most.err;
  EXPECT_EQ(most.out, "one\n1\n");
}

// Ctrl+C ends the command only once the server has been told to stop the statement: it does not
// run on after the operator gave up on it.
TEST_F(QueryCommand, InterruptCancelsTheStatementOnTheServer) {
  const std::string probe = "SELECT pg_sleep(300) AS interrupt_probe";
  const auto running = [&] {
    auto r = query({"SELECT count(*) AS n FROM pg_stat_activity WHERE state = 'active' AND query LIKE "
                    "'%interrupt_probe%' AND query NOT LIKE '%pg_stat_activity%'"});
    return r.status == 0 ? r.out : "error: " + r.err;
  };
  auto p = env.start(kExe, {"query", "--connection", "main", "--timeout-secs", "60", probe});
  ASSERT_TRUE(pellox_testing::wait_until([&] { return running() == "n\n1\n"; })) << running();
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(), 130);
  EXPECT_EQ(p->out(), "");
  EXPECT_TRUE(pellox_testing::wait_until([&] { return running() == "n\n0\n"; })) << running();
}

TEST_F(QueryCommand, FailedOutputIsAFailure) {
  pellox_testing::ProcessOptions o;
  o.args = {kExe, "query", "--connection", "main", "SELECT 1 AS one"};
  o.env = env.env();
  o.cwd = env.root();
  o.out_path = "/dev/full";
  o.err_path = env.root() / "err.txt";
  pellox_testing::Process p(std::move(o));
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(pellox_testing::read_file(env.root() / "err.txt"),
            "error: write stdout: No space left on device (os error 28)\n");
}

}  // namespace

namespace {

// A connection "my" to the test MariaDB, in read mode.
void configure_mysql(ConnectorEnv& env) {
  const std::string dsn = pellox_testing::mysql::dsn_from_env();
  ASSERT_FALSE(dsn.empty()) << pellox_testing::mysql::kMissingDsn;
  env.write_config("wss://cp.pellox.cloud/v1/connect/channel", "",
                   R"("connections": {"my": {"kind": "mysql", "dsn": ")" + dsn + R"("}})");
}

// MySQL hands binary columns over as bytes cells, which the command prints in hex.
TEST(QueryCommandMySql, PrintsBytesAndTimestamps) {
  ConnectorEnv env;
  ASSERT_NO_FATAL_FAILURE(configure_mysql(env));
  auto r = env.run(kExe, {"query", "--connection", "my",
                          "SELECT X'00AB' AS raw, X'' AS empty, CAST('2024-01-02 03:04:05' AS DATETIME) AS at, "
                          "CAST(1.50 AS DECIMAL(5,2)) AS num, 2.5e0 AS f, NULL AS nothing"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "raw\tempty\tat\tnum\tf\tnothing\n0x00ab\t0x\t2024-01-02 03:04:05\t1.50\t2.5\t\n");
  EXPECT_EQ(r.err, "(1 row)\n");
}

// A connection "my" to a MariaDB of its own.
void configure_mysql(ConnectorEnv& env, const std::string& dsn) {
  env.write_config("wss://cp.pellox.cloud/v1/connect/channel", "",
                   R"("connections": {"my": {"kind": "mysql", "dsn": ")" + dsn + R"("}})");
}

// The rows of qc_h, counted on a connection of their own.
std::string qc_h_rows(const ConnectorEnv& env) {
  auto count = env.run(kExe, {"query", "--connection", "my", "SELECT COUNT(*) AS n FROM qc_h"});
  return count.status == 0 ? count.out : "error: " + count.err;
}

// Batches that change how the server reads their later statements, through the command as the
// operator runs it: refused, or read as the server reads them, and no row is written.
TEST(QueryCommandMySql, ReadModeCannotBeTalkedOutOf) {
  ConnectorEnv env;
  ASSERT_NO_FATAL_FAILURE(configure_mysql(env));
  auto made = env.run(kExe, {"query", "--connection", "my", "--write",
                             "CREATE OR REPLACE TABLE qc_h (id int, v int); CREATE OR REPLACE PROCEDURE qc_rw() BEGIN "
                             "COMMIT; SET SESSION TRANSACTION READ WRITE; INSERT INTO qc_h VALUES (93, NULL); END"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string write = " ; COMMIT ; SET SESSION TRANSACTION READ WRITE ; INSERT INTO qc_h VALUES (92, NULL) ; ";
  for (const std::string& sql : {
           "SET sql_mode='NO_BACKSLASH_ESCAPES', @x = 'a\\' ; SELECT ' ; SELECT 'x\\'" + write + "START TRANSACTION ; SELECT 1",
           "SET NAMES gbk; SELECT '\\'\xe4\xb8\xad\\'" + write + "SELECT 1",
           "SET character_set_client = gbk; SELECT '\\'\xe4\xb8\xad\\'" + write + "SELECT 1",
           std::string("CALL qc_rw(); SELECT * FROM no_such_table"),
       }) {
    auto r = env.run(kExe, {"query", "--connection", "my", sql});
    EXPECT_EQ(r.status, 1) << sql;
    EXPECT_EQ(r.err.rfind("error: read-mode query refused: statement ", 0), 0u) << r.err;
  }
  // Versioned comments for a later server than this one: comments, whose quotes mean nothing.
  const std::string escape = " ; COMMIT ; SET SESSION TRANSACTION READ WRITE ; INSERT INTO qc_h VALUES (2, NULL) ; -- '";
  for (const std::string& sql : {"SELECT 1 /*!999999 ' */" + escape, "SELECT 1 /*M!999999 ' */" + escape,
                                 "SELECT 1 /*!12345678 ' */" + escape}) {
    auto r = env.run(kExe, {"query", "--connection", "my", sql});
    EXPECT_EQ(r.status, 1) << sql;
    EXPECT_EQ(r.err.rfind("error: read-mode query refused: statement 2 (`COMMIT`)", 0), 0u) << r.err;
  }
  EXPECT_EQ(qc_h_rows(env), "n\n0\n");
  // One at this server's version or below is code.
  auto code = env.run(kExe, {"query", "--connection", "my", "SELECT 1 /*!50000 + 1 */ AS n"});
  EXPECT_EQ(code.status, 0) << code.err;
  EXPECT_EQ(code.out, "n\n2\n");
}

// A server that keeps its own character set (gbk) for every session, whatever the client asks:
// the connection is set to utf8mb4, so a backslash the check reads as escaping a quote does so
// on the server too, and results come back in UTF-8.
TEST(QueryCommandMySql, AServerOfAnotherCharacterSetIsAnsweredInUtf8mb4) {
  pellox_testing::mysql::Server server(false, {"--skip-character-set-client-handshake", "--character-set-server=gbk",
                                               "--collation-server=gbk_chinese_ci"});
  ConnectorEnv env;
  configure_mysql(env, server.dsn());
  auto made = env.run(kExe, {"query", "--connection", "my", "--write", "CREATE TABLE qc_h (id int, v int)"});
  ASSERT_EQ(made.status, 0) << made.err;
  auto r = env.run(kExe, {"query", "--connection", "my",
                          "SELECT '\\'' , '\xe4\xb8\x81\\' ; COMMIT ; SET SESSION TRANSACTION READ WRITE ; INSERT INTO qc_h "
                          "VALUES (3, NULL) ; -- '"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(qc_h_rows(env), "n\n0\n");
  auto shown = env.run(kExe, {"query", "--connection", "my",
                              "SELECT '\xe4\xb8\x81' AS t, @@character_set_client AS client, @@character_set_results AS results"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, "t\tclient\tresults\n\xe4\xb8\x81\tutf8mb4\tutf8mb4\n");
}

}  // namespace

// Read mode against the test cluster: batches that try to make their session writable change no
// row, a batch that leaves its read-only transaction never succeeds, a run dropped at its budget
// cancels its statement first, and server notices go to the log.
#include <chrono>
#include <random>
#include <thread>

#include <fmt/core.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pg/pg_test.hpp"
#include "runtime/log.hpp"
#include "source/postgres/query.hpp"
#include "source/query.hpp"

namespace source = pellox_connect::source;
namespace postgres = pellox_connect::source::postgres;
namespace config = pellox_connect::config;
namespace protocol = pellox_channel::protocol;
using pellox_testing::pg::PgTest;
using pellox_testing::pg::run;
using protocol::Cell;
using protocol::QueryMode;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Each test writes to a table of its own, dropped at the end.
class ReadModePg : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    std::random_device rd;
    table = fmt::format("read_mode_{}", rd() % 1000000000);
    exec(fmt::format("CREATE TABLE {0} (id int PRIMARY KEY, note text); INSERT INTO {0} VALUES (1, 'a'), (2, 'b')",
                     table));
  }
  void TearDown() override {
    if (!table.empty()) exec(fmt::format("DROP TABLE IF EXISTS {} CASCADE; DROP PROCEDURE IF EXISTS {}_escape", table, table));
  }

  void exec(const std::string& sql) {
    auto conn = run(postgres::connect(dsn));
    ASSERT_TRUE(conn.has_value()) << conn.error();
    auto s = run(conn->execute(sql));
    ASSERT_TRUE(s.has_value()) << sql << ": " << s.error();
  }

  source::Result<protocol::QueryResult> query(const std::string& sql, QueryMode mode = QueryMode::Read,
                                              uint64_t timeout_ms = 10000) {
    return run(source::query_with_budget(connection(config::QueryAccess::Write), sql, mode, 100, timeout_ms));
  }

  // The table's rows as "id:note" texts, in id order.
  std::vector<std::string> rows() {
    auto r = query(fmt::format("SELECT id::text || ':' || note FROM {} ORDER BY id", table));
    EXPECT_TRUE(r.has_value()) << r.error();
    std::vector<std::string> out;
    if (!r) return out;
    for (const auto& row : r->rows) out.push_back(std::get<std::string>(row.at(0).value));
    return out;
  }

  std::string table;
};

}  // namespace

TEST_F(ReadModePg, BatchesThatTryToWriteChangeNoRow) {
  // The procedure commits and makes its next transaction writable: fine in a session of its own,
  // refused inside the read-only transaction a read-mode batch runs in.
  exec(fmt::format(
      "CREATE PROCEDURE {0}_escape() LANGUAGE plpgsql AS $$BEGIN COMMIT; SET TRANSACTION READ WRITE; "
      "DELETE FROM {0}; COMMIT; END$$",
      table));
  const std::string refused = "read-mode query refused: statement ";
  struct Case {
    std::string sql;
    std::string error;  // the start of the expected error
  } cases[] = {
      {"SET transaction_read_only = off; DELETE FROM {0}", refused + "1 (`SET transaction_read_only`)"},
      {"BEGIN READ WRITE; DELETE FROM {0}; COMMIT", refused + "1 (`BEGIN`)"},
      {"START TRANSACTION READ WRITE; INSERT INTO {0} VALUES (3, 'c'); COMMIT", refused + "1 (`START`)"},
      {"SET default_transaction_read_only = off; COMMIT; INSERT INTO {0} VALUES (3, 'c')",
       refused + "1 (`SET default_transaction_read_only`)"},
      {"SELECT 1; ROLLBACK; SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE; DELETE FROM {0}",
       refused + "2 (`ROLLBACK`)"},
      {"SET standard_conforming_strings = off; SELECT '\\'' ; COMMIT; DELETE FROM {0}; --'", refused + "3 (`COMMIT`)"},
      {"SELECT E'a'\n'\\'' ; COMMIT; DELETE FROM {0}; --'", refused + "2 (`COMMIT`)"},
      {"DO $$BEGIN COMMIT; SET TRANSACTION READ WRITE; INSERT INTO {0} VALUES (3, 'c'); END$$",
       "ERROR: invalid transaction termination"},
      {"CALL {0}_escape()", "ERROR: invalid transaction termination"},
      {"SELECT set_config('transaction_read_only', 'off', true); DELETE FROM {0}",
       "ERROR: transaction read-write mode must be set before any query"},
      {"DO $$BEGIN EXECUTE 'SET transaction_read_only = off'; END$$; DELETE FROM {0}",
       "ERROR: transaction read-write mode must be set before any query"},
      {"SELECT set_config('default_transaction_read_only', 'off', false); DELETE FROM {0}",
       "ERROR: cannot execute DELETE in a read-only transaction"},
  };
  for (const auto& c : cases) {
    const std::string sql = fmt::format(fmt::runtime(c.sql), table);
    auto r = query(sql);
    ASSERT_FALSE(r.has_value()) << sql;
    EXPECT_THAT(r.error(), StartsWith(c.error)) << sql;
    EXPECT_EQ(rows(), (std::vector<std::string>{"1:a", "2:b"})) << sql;
  }
  // In write mode the same procedure does write: the table is not out of reach as such.
  auto written = query(fmt::format("CALL {}_escape()", table), QueryMode::Write);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_TRUE(rows().empty());
}

TEST_F(ReadModePg, ReadsRunInOneReadOnlyTransaction) {
  auto r = query(fmt::format("SELECT 1; SELECT count(*)::int8, current_setting('transaction_read_only') FROM {}", table));
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->rows.size(), 1u);
  EXPECT_EQ(r->rows[0], (protocol::Row{Cell::integer(2), Cell::text("on")}));
  auto shown = query("SHOW transaction_read_only");
  ASSERT_TRUE(shown.has_value()) << shown.error();
  EXPECT_EQ(shown->rows.at(0).at(0), Cell::text("on"));
  // A failing batch fails with its own error, not with the transaction check's.
  auto failed = query("SELECT 1; SELECT 1/0");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "ERROR: division by zero");
}

// Nothing the statement list lets through is known to end the transaction; the check after the
// batch is tried on a session that does end it.
TEST_F(ReadModePg, LeavingTheReadOnlyTransactionIsAnError) {
  struct Case {
    std::string after_begin;
    bool inside;
  } cases[] = {
      {"SELECT 1", true},
      {"SELECT 1/0", true},  // failed inside it: still inside, the batch's error is the result
      {"COMMIT", false},
      {"ROLLBACK; BEGIN READ ONLY; SELECT 1", false},
      // The batch can read the transaction's mark but not give a new transaction its start time.
      {"COMMIT; BEGIN READ ONLY; SELECT transaction_timestamp(), pg_backend_pid()", false},
      // Settings that change how values are written do not change the answer.
      {"SET LOCAL TimeZone = 'Pacific/Chatham'; SET DateStyle = 'SQL, DMY'; SET search_path = pg_temp; "
       "SET IntervalStyle = 'sql_standard'",
       true},
      {"SAVEPOINT s; SELECT 1; RELEASE s", true},
  };
  for (const auto& c : cases) {
    auto conn = run(postgres::connect(dsn));
    ASSERT_TRUE(conn.has_value()) << conn.error();
    auto mark = run(postgres::begin_read_only(*conn));
    ASSERT_TRUE(mark.has_value()) << mark.error();
    (void)run(conn->execute(c.after_begin));
    auto inside = run(postgres::check_still_inside(*conn, *mark));
    EXPECT_EQ(inside.has_value(), c.inside) << c.after_begin;
    if (!c.inside && !inside) {
      EXPECT_EQ(inside.error(), postgres::kLeftReadOnly);
    }
  }
}

// A write later in the batch must not commit after "query timed out" was returned: the server is
// told to cancel before the connection is dropped.
TEST_F(ReadModePg, TimeOutCancelsTheStatementBeforeItIsReported) {
  const std::string marker = fmt::format("cancel marker {}", table);
  auto r = query(fmt::format("SET statement_timeout = 0; SELECT pg_sleep(2) AS \"{}\"; INSERT INTO {} VALUES (3, 'c')",
                             marker, table),
                 QueryMode::Write, 1000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), source::timeout_message(1000));
  // Wait (by the server's own account) until the batch's backend has finished with it.
  auto conn = run(postgres::connect(dsn));
  ASSERT_TRUE(conn.has_value()) << conn.error();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    std::vector<postgres::Param> params{postgres::Param::text("%" + marker + "%")};
    auto busy = run(conn->query(
        "SELECT count(*)::int8 FROM pg_stat_activity WHERE query LIKE $1 AND pid <> pg_backend_pid() "
        "AND state <> 'idle'",
        params));
    ASSERT_TRUE(busy.has_value()) << busy.error();
    if (busy->text(0, 0) == "0") break;
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the timed-out batch is still running";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(rows(), (std::vector<std::string>{"1:a", "2:b"}));
}

TEST_F(ReadModePg, ServerNoticesGoToTheLog) {
  pellox_channel::log::Capture capture;
  ::testing::internal::CaptureStderr();
  auto r = query("DO $$BEGIN RAISE NOTICE 'hello %', 42; END$$");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_THAT(err, ::testing::Not(HasSubstr("hello 42")));
  bool logged = false;
  for (const auto& e : capture.events()) {
    if (e.message != "server notice") continue;
    EXPECT_EQ(e.level, pellox_channel::log::Level::Debug);
    EXPECT_EQ(e.target, "pellox_connect::source::postgres");
    ASSERT_EQ(e.fields.size(), 1u);
    EXPECT_EQ(e.fields[0].first, "message");
    if (e.fields[0].second == "NOTICE:  hello 42") logged = true;
  }
  EXPECT_TRUE(logged);
}

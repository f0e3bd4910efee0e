// The SQL Server driver against big, slow and broken servers: a snapshot that waits for its
// consumer instead of reading ahead, the row and size caps of ad-hoc queries, a server that
// stalls in the middle of a row, and answers that are malformed or cut short.
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/queue.hpp"
#include "source/query.hpp"
#include "tds/tds_test.hpp"

namespace protocol = pellox_channel::protocol;
namespace runtime = pellox_channel::runtime;
namespace source = pellox_connect::source;
namespace tds = pellox_testing::tds;
using pellox_testing::pg::run;
using protocol::Cell;
using protocol::QueryMode;
using tds::column;
using Tds = tds::TdsTest;
using ::testing::HasSubstr;

namespace {

// dbo.big: `rows` rows of an id and `width` bytes of padding.
tds::Table big(int rows, int width) {
  tds::Table t;
  t.schema = "dbo";
  t.name = "big";
  t.columns = {column("id", "int"), column("pad", "varbinary", false, width)};
  const std::string pad(static_cast<std::size_t>(width), 'p');
  for (int i = 0; i < rows; ++i) t.rows.push_back({tds::Value::Int(i), tds::Value::Bytes(pad)});
  return t;
}

struct Taken {
  std::vector<int64_t> ids;
  bool last = false;
};

boost::asio::awaitable<void> take_all(runtime::Receiver<source::ExtractBatch> rx, Taken* out) {
  while (auto b = co_await rx.receive()) {
    for (const auto& row : b->rows) out->ids.push_back(std::get<int64_t>(row[0].value));
    out->last = b->last;
  }
}

TEST_F(Tds, ASnapshotStopsReadingWhileItsConsumerWaits) {
  const int rows = 8000, width = 2000;
  const int64_t total = int64_t{rows} * width;  // 16 MB on the wire
  server.add_table(big(rows, width));
  auto r = reader(std::nullopt, std::nullopt, {}, "big");
  ASSERT_TRUE(r);
  const int64_t before = server.bytes_sent();

  boost::asio::io_context ctx;
  auto [tx, rx] = runtime::make_queue<source::ExtractBatch>(ctx.get_executor(), 4);
  std::optional<source::Status> status;
  boost::asio::co_spawn(ctx, r->read_batches(std::nullopt, 100, std::move(tx)),
                        [&](std::exception_ptr, source::Status s) { status = std::move(s); });
  std::thread loop([&] { ctx.run(); });

  // Nobody takes a batch: the reader fills the queue and waits, and so does the server's output,
  // in the connection, until the client's receive window shuts.
  ASSERT_TRUE(server.wait_for(
      [&] { return server.zero_window_waits() > 0 || server.bytes_sent() - before >= total; }, std::chrono::seconds(120)));
  EXPECT_LT(server.bytes_sent() - before, total / 2);

  Taken taken;
  boost::asio::co_spawn(ctx, take_all(std::move(rx), &taken), boost::asio::detached);
  loop.join();
  ASSERT_TRUE(status);
  ASSERT_TRUE(*status) << status->error();
  ASSERT_EQ(taken.ids.size(), static_cast<std::size_t>(rows));
  for (int i = 0; i < rows; ++i) ASSERT_EQ(taken.ids[static_cast<std::size_t>(i)], i);
  EXPECT_TRUE(taken.last);
}

TEST_F(Tds, ASnapshotWhoseConsumerLeavesEndsQuietlyAndClosesItsConnection) {
  server.add_table(big(3000, 2000));
  auto r = reader(std::nullopt, std::nullopt, {}, "big");
  ASSERT_TRUE(r);
  auto d = pellox_testing::pg::drain(*r, std::nullopt, 100, 2);
  ASSERT_TRUE(d.status) << d.status.error();
  EXPECT_EQ(d.batches.size(), 2u);
  EXPECT_TRUE(server.wait_for([&] { return server.sessions_closed() == server.sessions_opened(); }));
}

// The caps of an ad-hoc query keep rows while they fit; the rows past them are read and dropped,
// so the read-only transaction's checks after the batch still run on a clean connection.
TEST_F(Tds, AdHocRowsAreKeptWithinTheRowAndSizeCaps) {
  constexpr int64_t kMiB4 = 4 * 1024 * 1024;
  struct Case {
    std::vector<int64_t> widths;  // of each row's bytes
    uint32_t max_rows;
    std::size_t kept;
    bool truncated;
  };
  // A row's estimate: 8 for the id, 8 plus its length for the bytes.
  const int64_t half = kMiB4 / 2 - 16;
  const std::vector<Case> cases = {
      {{1, 1}, 0, 1, true},
      {{1, 1, 1, 1, 1}, 5, 5, false},
      {{1, 1, 1, 1, 1, 1}, 5, 5, true},
      {std::vector<int64_t>(10001, 1), 20000, 10000, true},
      {{half, half}, 100, 2, false},
      {{half, half + 1}, 100, 1, true},
      {{kMiB4, 1, 1}, 100, 0, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    tds::Table t;
    t.schema = "dbo";
    t.name = "t" + std::to_string(n++);
    t.columns = {column("id", "int"), column("b", "varbinary", false, -1)};
    for (std::size_t i = 0; i < c.widths.size(); ++i)
      t.rows.push_back({tds::Value::Int(static_cast<int64_t>(i)), tds::Value::Bytes(std::string(c.widths[i], 'b'))});
    server.add_table(std::move(t));
    const std::string sql = "SELECT [id], [b] FROM [dbo].[t" + std::to_string(n - 1) + "]";
    auto r = run(source::query_with_budget(connection(), sql, QueryMode::Read, c.max_rows, 30000));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->rows.size(), c.kept) << sql;
    EXPECT_EQ(r->truncated, c.truncated) << sql;
    for (std::size_t i = 0; i < r->rows.size(); ++i) EXPECT_EQ(r->rows[i][0], Cell::integer(static_cast<int64_t>(i)));
    EXPECT_EQ(statements(server).back(), "IF @@TRANCOUNT > 0 ROLLBACK TRAN");
  }
}

// A later result set starts afresh: its rows are kept although the one before was cut.
TEST_F(Tds, AdHocCapsStartAgainWithEachResultSet) {
  tds::Script two;
  tds::ResultSet first{{column("a", "int")}, {}};
  for (int i = 0; i < 5; ++i) first.rows.push_back({tds::Value::Int(i)});
  two.steps.push_back(tds::Step{.kind = tds::Step::Rows, .result = first});
  two.steps.push_back(tds::Step{.kind = tds::Step::Rows, .result = {{column("b", "int")}, {{tds::Value::Int(7)}, {tds::Value::Int(8)}}}});
  server.script("SELECT a; SELECT b", two);
  auto r = run(source::query_with_budget(connection(), "SELECT a; SELECT b", QueryMode::Read, 2, 30000));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->columns[0].name, "b");
  EXPECT_EQ(r->rows, (std::vector<protocol::Row>{{Cell::integer(7)}, {Cell::integer(8)}}));
  EXPECT_FALSE(r->truncated);
}

}  // namespace

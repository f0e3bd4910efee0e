// The extract pool on a real server: clean connections are reused, a connection dropped in the
// middle of a statement is closed, and an acquire beyond the limit waits for a release.
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pg/pg_test.hpp"
#include "source/postgres/connection.hpp"

namespace pg = pellox_connect::source::postgres;
namespace asio = boost::asio;
using pellox_testing::pg::PgTest;
using pellox_testing::pg::run;

namespace {

class PoolPg : public PgTest {};

asio::awaitable<pg::Result<std::string>> backend_pid(pg::Connection& conn) {
  auto r = co_await conn.query("SELECT pg_backend_pid()::text");
  if (!r) co_return std::unexpected(r.error());
  co_return pg::get_text(*r, 0, 0);
}

asio::awaitable<std::vector<std::string>> reuse_and_drop(std::string dsn) {
  std::vector<std::string> pids;
  auto pool = co_await pg::Pool::open(dsn);
  if (!pool) throw std::runtime_error(pool.error());
  for (int i = 0; i < 2; ++i) {
    auto lease = co_await (*pool)->acquire();
    if (!lease) throw std::runtime_error(lease.error());
    pids.push_back(*co_await backend_pid(**lease));
  }
  {
    // Left in the middle of a streamed statement: never handed out again.
    auto lease = co_await (*pool)->acquire();
    if (!lease) throw std::runtime_error(lease.error());
    if (auto s = co_await (*lease)->start("SELECT generate_series(1, 100000)", {}, false); !s) throw std::runtime_error(s.error());
    auto first = co_await (*lease)->next();
    if (!first) throw std::runtime_error(first.error());
  }
  auto lease = co_await (*pool)->acquire();
  if (!lease) throw std::runtime_error(lease.error());
  pids.push_back(*co_await backend_pid(**lease));
  co_return pids;
}

asio::awaitable<std::vector<int>> wait_for_a_release(std::string dsn) {
  std::vector<int> order;
  auto pool = co_await pg::Pool::open(dsn);
  if (!pool) throw std::runtime_error(pool.error());
  auto a = co_await (*pool)->acquire();
  auto b = co_await (*pool)->acquire();
  if (!a || !b) throw std::runtime_error("acquire failed");
  auto ex = co_await asio::this_coro::executor;
  std::optional<pg::Pool::Lease> held(std::move(*b));
  asio::co_spawn(
      ex,
      [](std::optional<pg::Pool::Lease>& lease, std::vector<int>& order) -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
        co_await t.async_wait(asio::use_awaitable);
        order.push_back(1);
        lease.reset();
      }(held, order),
      asio::detached);
  auto c = co_await (*pool)->acquire();  // a third would pass the limit of two
  if (!c) throw std::runtime_error(c.error());
  order.push_back(2);
  co_return order;
}

}  // namespace

TEST_F(PoolPg, ReusesCleanConnectionsAndClosesDroppedOnes) {
  auto pids = run(reuse_and_drop(dsn));
  ASSERT_EQ(pids.size(), 3u);
  EXPECT_EQ(pids[0], pids[1]);
  EXPECT_NE(pids[2], pids[0]);
}

TEST_F(PoolPg, AnAcquireBeyondTwoWaitsForARelease) {
  EXPECT_EQ(run(wait_for_a_release(dsn)), (std::vector<int>{1, 2}));
}

TEST_F(PoolPg, OpeningThePoolMakesItsFirstConnection) {
  auto bad = run(pg::Pool::open(wrong_password_dsn()));
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error(), ::testing::HasSubstr("password authentication failed"));
}

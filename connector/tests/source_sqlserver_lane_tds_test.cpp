// FreeTDS calls block, so they run on the blocking pool's request lane: a statement that the
// server never finishes must leave the control lane (state saves, name lookups) free. Alone in
// its file, because the lane sizes are fixed at a process's first use of the pool.
#include <future>

#include <gtest/gtest.h>

#include "runtime/blocking.hpp"
#include "source/query.hpp"
#include "tds/tds_test.hpp"

namespace tds = pellox_testing::tds;
using pellox_testing::pg::run;

namespace {

TEST(SqlServerLane, AStatementThatNeverEndsLeavesTheControlLaneFree) {
  pellox_channel::runtime::set_blocking_threads(1);
  tds::Server server(tds::TdsTest::options());
  server.script("WAITFOR DELAY '01:00'", tds::Script::stall());
  auto query = std::async(std::launch::async, [&] {
    return run(pellox_connect::source::query_with_budget(tds::TdsTest::connection_to(server), "WAITFOR DELAY '01:00'",
                                                         pellox_channel::protocol::QueryMode::Write, 10, 60000));
  });
  ASSERT_TRUE(server.wait_for([&] { return !server.requests_containing("WAITFOR").empty(); }));

  auto control = std::async(std::launch::async, [] {
    auto work = [] { return 7; };
    return run(pellox_channel::runtime::spawn_blocking(std::move(work)));
  });
  ASSERT_EQ(control.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(control.get().value(), 7);

  server.release_stalls();
  auto r = query.get();
  EXPECT_TRUE(r) << r.error();
}

}  // namespace

// Running one coroutine to its end in a test, and assertions that work inside coroutines
// (gtest's ASSERT_* return void, which a coroutine cannot).
#pragma once

#include <chrono>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#define CO_ASSERT(c)         \
  if (!(c)) {                \
    ADD_FAILURE() << #c;     \
    co_return;               \
  }

namespace pellox_testing {

// Spawns f() on a fresh io_context run by `threads` threads; rethrows what it threw.
template <class F>
void run_coro(F&& f, int threads = 1) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  bool finished = false;
  boost::asio::co_spawn(io, std::forward<F>(f)(), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
  });
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : extra) t.join();
  ASSERT_TRUE(finished);
  if (failure) std::rethrow_exception(failure);
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace pellox_testing

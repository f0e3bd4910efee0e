/*
 * Parks coroutines that wait for a free pool connection. Each wait lists a timer from its own
 * frame in a shared vector and sleeps on it until the deadline, while wake cancels the listed
 * timers, so the waiters resume together and must look at the pool again.
 */
#include "source/pool.hpp"

#include <algorithm>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pellox_connect::source {

namespace asio = boost::asio;

struct PoolWaiters::Impl {
  std::vector<asio::steady_timer*> timers;
};

PoolWaiters::PoolWaiters() : impl_(std::make_unique<Impl>()) {}
PoolWaiters::~PoolWaiters() = default;

awaitable<void> PoolWaiters::wait(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  impl_->timers.push_back(&timer);
  struct Unlist {
    std::vector<asio::steady_timer*>& timers;
    asio::steady_timer* t;
    // Runs on a throw too, so wake never meets a pointer to a destroyed timer.
    ~Unlist() { std::erase(timers, t); }
  } unlist{impl_->timers, &timer};
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // A wake cancels the timer early; our own cancellation must still end the wait.
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
}

void PoolWaiters::wake() {
  for (auto* t : impl_->timers) t->cancel();
}

}  // namespace pellox_connect::source

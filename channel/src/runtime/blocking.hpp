// Blocking work is awaited from a coroutine and runs on one of two lanes, each with threads of
// its own, so that the connector's own short calls never wait behind work done for a request:
//  - Control: state saves, the channel's name lookups, configuration reads.
//  - Request: work done for a request or a job (filesystem walks and reads, FreeTDS calls): at
//    most request_lane_limit() at once, the rest wait their turn; work whose awaiter was
//    cancelled before it started is skipped.
// An exception thrown by the work becomes the failure's text. A cancelled awaiter resumes at once
// (operation_aborted is thrown); work already running still runs to its end and its result is
// dropped. So is it when the awaiter's execution context is destroyed first: the awaiting
// coroutine goes with the context.
// g++ 12 destroys the captures of a lambda written inside a co_await expression twice: name the
// lambda first (auto work = [...]{...}; co_await spawn_blocking(std::move(work));).
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pellox_channel::runtime {

struct TaskFailure {
  std::string message;
};

template <class T>
using TaskResult = std::expected<T, TaskFailure>;

enum class Lane : uint8_t { Control, Request };

namespace detail {

// Runs `work` on the lane's threads (defined in blocking.cpp); without a lane, the control lane.
void post_blocking(Lane lane, std::function<void()> work);
void post_blocking(std::function<void()> work);
void post_to(const boost::asio::any_io_executor& ex, std::function<void()> fn);
std::exception_ptr cancelled_error();
std::string describe_exception(std::exception_ptr e);

// A pending operation whose awaiter may be destroyed with its execution context.
struct PendingBlocking {
  virtual ~PendingBlocking() = default;
  // The context is shutting down: drop the awaiter without resuming it.
  virtual void abandon() = 0;
};

// Has the awaiter's execution context abandon `op` when it shuts down.
void track_blocking(const boost::asio::any_io_executor& ex, std::weak_ptr<PendingBlocking> op);

template <class R, class Handler>
struct BlockingOp final : PendingBlocking {
  std::mutex mutex;
  std::optional<Handler> handler;
  boost::asio::any_io_executor executor;  // the awaiter's, with outstanding work tracked

  // Whether an awaiter still waits for the outcome.
  bool awaited() {
    std::lock_guard lock(mutex);
    return handler.has_value();
  }

  // Hands the outcome to the awaiter once: the first caller wins, later ones are dropped.
  void complete(std::exception_ptr error, TaskResult<R> result) {
    std::lock_guard lock(mutex);  // held while posting: the context cannot shut down under it
    if (!handler) return;
    auto shared_h = std::make_shared<Handler>(std::move(*handler));
    handler.reset();
    auto ex = std::move(executor);
    auto shared_r = std::make_shared<TaskResult<R>>(std::move(result));
    post_to(ex, [shared_h, shared_r, error]() mutable {
      std::move (*shared_h)(error, std::move(*shared_r));
    });
  }

  void abandon() override {
    std::optional<Handler> h;
    boost::asio::any_io_executor ex;
    {
      std::lock_guard lock(mutex);
      if (!handler) return;
      h.emplace(std::move(*handler));
      handler.reset();
      ex = std::move(executor);
    }
    // The coroutine frames and the work guard go here, outside the lock.
  }
};

template <class R>
TaskResult<R> cancelled_placeholder() {
  return std::unexpected(TaskFailure{"cancelled"});
}

struct InitiateBlocking {
  template <class Handler, class F>
  void operator()(Handler&& handler, Lane lane, F&& fn) const {
    using H = std::decay_t<Handler>;
    using Fn = std::decay_t<F>;
    using R = std::invoke_result_t<Fn&>;
    auto op = std::make_shared<BlockingOp<R, H>>();
    op->executor = boost::asio::prefer(
        boost::asio::any_io_executor(boost::asio::get_associated_executor(handler)),
        boost::asio::execution::outstanding_work.tracked);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    op->handler.emplace(std::forward<Handler>(handler));
    track_blocking(op->executor, op);
    if (slot.is_connected()) {
      slot.assign([op](boost::asio::cancellation_type type) {
        if (type != boost::asio::cancellation_type::none)
          op->complete(cancelled_error(), cancelled_placeholder<R>());
      });
    }
    auto work = std::make_shared<Fn>(std::forward<F>(fn));
    post_blocking(lane, [op, work, lane]() {
      if (lane == Lane::Request && !op->awaited()) return;  // nobody wants it any more
      TaskResult<R> result = cancelled_placeholder<R>();
      try {
        if constexpr (std::is_void_v<R>) {
          (*work)();
          result = TaskResult<R>();
        } else {
          result = TaskResult<R>((*work)());
        }
      } catch (...) {
        result = std::unexpected(TaskFailure{describe_exception(std::current_exception())});
      }
      op->complete(nullptr, std::move(result));
    });
  }
};

}  // namespace detail

// Threads of the control lane (default 8), and the request lane's limit (default 8); each
// takes effect only before that lane's first use.
void set_blocking_threads(std::size_t n);
void set_request_lane_limit(std::size_t n);
std::size_t request_lane_limit();

template <class F, class R = std::invoke_result_t<std::decay_t<F>&>>
boost::asio::awaitable<TaskResult<R>> spawn_blocking(Lane lane, F&& fn) {
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(std::exception_ptr, TaskResult<R>)>(
      detail::InitiateBlocking{}, boost::asio::use_awaitable, lane, std::forward<F>(fn));
}

// On the control lane.
template <class F, class R = std::invoke_result_t<std::decay_t<F>&>>
boost::asio::awaitable<TaskResult<R>> spawn_blocking(F&& fn) {
  return spawn_blocking<F, R>(Lane::Control, std::forward<F>(fn));
}

}  // namespace pellox_channel::runtime

/*
 * Lets coroutines wait for a one-time event and lets a spawned task be aborted and joined through
 * a shared handle. A wait parks its coroutine's handler in the event's list, and setting the
 * event, cancelling the wait or shutting down the context each try to take that handler, so a
 * per-waiter lock lets just one succeed. A task's handle is built on the same event: the
 * completion handler records any failure, then sets the event that joiners wait for. The event's
 * lock and a waiter's lock are not held together.
 */
#include "runtime/task.hpp"

#include "runtime/blocking.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace pellox_channel::runtime {

namespace asio = boost::asio;

namespace {

// One waiter of an Event: its handler, resumed on its own executor once. Tracked like blocking
// work, so that a context shutting down drops its waiters there instead of leaving them behind.
struct EventWaiter : detail::PendingBlocking {
  virtual void complete(boost::system::error_code ec) = 0;
};

template <class Handler>
struct EventWaiterOf final : EventWaiter {
  explicit EventWaiterOf(Handler h)
      : executor(asio::get_associated_executor(h)), handler(std::move(h)) {}

  void complete(boost::system::error_code ec) override {
    std::lock_guard lock(mutex);  // held while posting: the context cannot shut down under it
    // An empty handler means another path, set, cancellation or shutdown, got here first; resuming
    // twice would be undefined.
    if (!handler) return;
    auto h = std::make_shared<Handler>(std::move(*handler));
    handler.reset();
    asio::post(executor, [h, ec]() mutable { std::move(*h)(ec); });
  }

  void abandon() override {
    // Declared outside the locked block so that the handler is destroyed after the unlock:
    // destroying it can unwind a suspended coroutine, whose destructors then run without this
    // mutex held.
    std::optional<Handler> h;
    {
      std::lock_guard lock(mutex);
      if (!handler) return;
      h.emplace(std::move(*handler));
      handler.reset();
    }
  }

  std::mutex mutex;
  // Must stay declared before `handler`: members initialise in this order, and the executor has to
  // be read from `h` before `h` is moved from.
  asio::any_io_executor executor;
  std::optional<Handler> handler;
};

}  // namespace

struct Event::Core {
  std::mutex mutex;
  bool set = false;
  std::vector<std::shared_ptr<EventWaiter>> waiters;

  void remove(const std::shared_ptr<EventWaiter>& w) {
    std::lock_guard lock(mutex);
    std::erase(waiters, w);
  }
};

namespace {

struct InitiateEventWait {
  template <class Handler>
  void operator()(Handler&& handler, std::shared_ptr<Event::Core> core) const {
    using H = std::decay_t<Handler>;
    // Read before the handler is moved into the waiter, after which it could no longer be asked
    // for its slot.
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<EventWaiterOf<H>>(std::forward<Handler>(handler));
    {
      std::unique_lock lock(core->mutex);
      // Checked under the lock that set() takes, so a set() arriving after wait()'s own unlocked
      // check either is seen here or finds the waiter in the list.
      if (core->set) {
        lock.unlock();
        waiter->complete({});
        return;
      }
      core->waiters.push_back(waiter);
    }
    detail::track_blocking(waiter->executor, waiter);
    if (slot.is_connected()) {
      slot.assign([waiter, weak = std::weak_ptr<Event::Core>(core)](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        // If set() has already taken the list, remove() finds nothing and complete() does nothing
        // unless it gets to the handler first.
        if (auto c = weak.lock()) c->remove(waiter);
        waiter->complete(asio::error::operation_aborted);
      });
    }
  }
};

}  // namespace

Event::Event() : core_(std::make_shared<Core>()) {}

void Event::set() {
  std::vector<std::shared_ptr<EventWaiter>> woken;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->set) return;
    core_->set = true;
    // Taking the whole list under the lock lets the waiters be completed outside it; later waits
    // see `set` and do not join the list.
    woken.swap(core_->waiters);
  }
  for (auto& w : woken) w->complete({});
}

bool Event::is_set() const {
  std::lock_guard lock(core_->mutex);
  return core_->set;
}

asio::awaitable<void> Event::wait() const {
  if (is_set()) co_return;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      InitiateEventWait{}, asio::use_awaitable, core_);
}

struct JobHandle::State {
  explicit State(asio::any_io_executor e, protocol::Uuid i) : ex(std::move(e)), id(i) {}
  asio::any_io_executor ex;
  protocol::Uuid id;
  asio::cancellation_signal signal;  // used only on ex
  Event done;
  std::mutex mutex;
  std::optional<std::string> failure;
};

const protocol::Uuid& JobHandle::id() const {
  static const protocol::Uuid nil{};
  return state_ ? state_->id : nil;
}

void JobHandle::abort() const {
  if (!state_ || state_->done.is_set()) return;
  // Emitting goes through the task's executor because a cancellation signal is not thread-safe.
  // The task may end before this runs, hence the second check, and the captured state keeps the
  // signal alive.
  asio::post(state_->ex, [s = state_] {
    if (!s->done.is_set()) s->signal.emit(asio::cancellation_type::terminal);
  });
}

bool JobHandle::finished() const { return !state_ || state_->done.is_set(); }

std::optional<std::string> JobHandle::failure() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  return state_->failure;
}

asio::awaitable<void> JobHandle::join() const {
  if (state_) co_await state_->done.wait();
}

JobHandle spawn_task(asio::any_io_executor ex, protocol::Uuid id, asio::awaitable<void> task) {
  auto state = std::make_shared<JobHandle::State>(ex, id);
  asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const boost::system::system_error& se) {
                       if (se.code() != asio::error::operation_aborted) {
                         std::lock_guard lock(state->mutex);
                         state->failure = se.what();
                       }
                     } catch (const std::exception& ex) {
                       std::lock_guard lock(state->mutex);
                       state->failure = ex.what();
                     } catch (...) {
                       std::lock_guard lock(state->mutex);
                       state->failure = "unknown exception";
                     }
                   }
                   // Set last, so that whoever returns from join() finds the failure already
                   // stored.
                   state->done.set();
                 }));
  JobHandle h;
  h.state_ = std::move(state);
  return h;
}

asio::any_io_executor root_executor(const asio::any_io_executor& ex) {
  using IoStrand = asio::strand<asio::io_context::executor_type>;
  using AnyStrand = asio::strand<asio::any_io_executor>;
  if (const auto* s = ex.target<IoStrand>()) return s->get_inner_executor();
  // Peels one layer per call: a strand over a strand over an io_context gives the io_context's
  // executor after two steps.
  if (const auto* s = ex.target<AnyStrand>()) return root_executor(s->get_inner_executor());
  return ex;
}

}  // namespace pellox_channel::runtime

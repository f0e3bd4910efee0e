#include "runtime/task.hpp"

#include <atomic>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace pellox_channel::runtime {

namespace asio = boost::asio;

// Closing a channel completes every waiting receive and every later one at once.
struct Event::Core {
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel{
      asio::any_io_executor(asio::system_executor()), 0};
  std::atomic<bool> set{false};
};

Event::Event() : core_(std::make_shared<Core>()) {}

void Event::set() {
  if (core_->set.exchange(true)) return;
  core_->channel.close();
}

bool Event::is_set() const { return core_->set.load(); }

asio::awaitable<void> Event::wait() const {
  auto core = core_;
  while (!core->set.load()) {
    auto [ec] = co_await core->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  }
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
                   state->done.set();
                 }));
  JobHandle h;
  h.state_ = std::move(state);
  return h;
}

}  // namespace pellox_channel::runtime

#include "runtime/async_mutex.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace pellox_channel::runtime {

namespace asio = boost::asio;

// The lock is a token in a one-slot channel: locking sends it (waiting while the slot is
// taken), unlocking takes it out, which lets the next waiting sender in.
struct AsyncMutex::Core {
  asio::experimental::concurrent_channel<void(boost::system::error_code)> slot{
      asio::any_io_executor(asio::system_executor()), 1};
};

AsyncMutex::AsyncMutex() : core_(std::make_shared<Core>()) {}
AsyncMutex::~AsyncMutex() = default;

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto core = core_;
  auto [ec] = co_await core->slot.async_send(boost::system::error_code{},
                                             asio::as_tuple(asio::use_awaitable));
  if (ec) throw boost::system::system_error(ec);
  co_return Guard(std::move(core));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (!core_->slot.try_send(boost::system::error_code{})) return std::nullopt;
  return Guard(core_);
}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    core_ = std::move(other.core_);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() { unlock(); }

void AsyncMutex::Guard::unlock() {
  if (!core_) return;
  core_->slot.try_receive([](boost::system::error_code) {});
  core_.reset();
}

}  // namespace pellox_channel::runtime

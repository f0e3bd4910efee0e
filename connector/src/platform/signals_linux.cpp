/*
 * Catches SIGINT and SIGTERM through one signal set, registered during the call and then handed to
 * a coroutine that completes at the first of them.
 */
#include <signal.h>

#include <memory>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/signals.hpp"

namespace pellox_connect::platform {

namespace {

boost::asio::awaitable<void> wait_for(std::shared_ptr<boost::asio::signal_set> signals) {
  if (!signals) co_return;  // no handler: the interrupt counts as given
  co_await signals->async_wait(boost::asio::use_awaitable);
}

}  // namespace

// Not itself a coroutine: a coroutine's body might not run until awaited.
boost::asio::awaitable<void> console_interrupt(const boost::asio::any_io_executor& ex) {
  auto signals = std::make_shared<boost::asio::signal_set>(ex);
  boost::system::error_code ec;
  signals->add(SIGINT, ec);
  if (!ec) signals->add(SIGTERM, ec);
  if (ec) signals.reset();
  return wait_for(std::move(signals));
}

}  // namespace pellox_connect::platform

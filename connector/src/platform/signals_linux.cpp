#include <signal.h>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/signals.hpp"

namespace pellox_connect::platform {

boost::asio::awaitable<void> console_interrupt() {
  boost::asio::signal_set signals(co_await boost::asio::this_coro::executor);
  boost::system::error_code ec;
  signals.add(SIGINT, ec);
  if (!ec) signals.add(SIGTERM, ec);
  if (ec) co_return;  // no handler: the interrupt counts as given
  co_await signals.async_wait(boost::asio::use_awaitable);
}

}  // namespace pellox_connect::platform

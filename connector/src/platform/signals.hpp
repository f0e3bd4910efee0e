// The console interrupt that ends a foreground run: on Linux SIGINT and SIGTERM.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace pellox_connect::platform {

// Installs the handler now, before the returned wait is first awaited, so an interrupt that
// comes early is not lost to the default action; the wait completes at the first interrupt
// after the call. When the handler cannot be installed it completes at once. A cancelled wait
// throws operation_aborted.
boost::asio::awaitable<void> console_interrupt(const boost::asio::any_io_executor& ex);

}  // namespace pellox_connect::platform

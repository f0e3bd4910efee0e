// The console interrupt that ends a foreground run: on Linux SIGINT and SIGTERM.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace pellox_connect::platform {

// Installs the handler on its first await and completes at the first interrupt after that; when
// the handler cannot be installed it completes at once. A cancelled wait throws
// operation_aborted.
boost::asio::awaitable<void> console_interrupt();

}  // namespace pellox_connect::platform

// Waits on a socket that a database client library owns (libpq, MariaDB Connector/C), through
// the awaiting coroutine's executor, without taking the socket over: Asio never closes it, and
// the connection holds no Asio object between waits.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace pellox_connect::platform {

enum class SocketWait { Read, Write };

// A descriptor, or on Windows a SOCKET's value; negative when there is none.
using NativeSocket = std::intptr_t;

// The socket could not be lent for the wait: its text. A failed or cancelled wait throws, as
// Asio's own waits do (operation_aborted when cancelled).
boost::asio::awaitable<std::expected<void, std::string>> wait_socket(NativeSocket socket, SocketWait what);

// Ends both directions of the connection (what is in flight is dropped); the owner still
// closes it.
void shutdown_socket(NativeSocket socket);

}  // namespace pellox_connect::platform

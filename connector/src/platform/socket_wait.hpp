// Waits on a socket that a database client library owns (libpq, MariaDB Connector/C), through
// the awaiting coroutine's executor, without taking the socket over: Asio never closes it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace pellox_connect::platform {

enum class SocketWait { Read, Write };

// A descriptor, or on Windows a SOCKET's value; negative when there is none.
using NativeSocket = std::intptr_t;

// One wait, the socket lent to the reactor for it alone: for a socket the library may still
// close and replace between waits (while it connects). The socket could not be lent: its text.
// A failed or cancelled wait throws, as Asio's own waits do (operation_aborted when cancelled).
boost::asio::awaitable<std::expected<void, std::string>> wait_socket(NativeSocket socket, SocketWait what);

// The waits of one open connection: its socket is registered with the reactor at the first wait
// and stays so (POSIX: not two epoll_ctl calls on every wait), registered afresh when a wait names
// another socket or comes from another execution context, and given back, never closed, by
// release() or the destructor, which must come before the library closes the socket. A context
// that shuts down takes its registrations back first. On Windows each wait is one wait_socket.
class SocketWatch {
 public:
  SocketWatch();
  ~SocketWatch();
  SocketWatch(SocketWatch&&) noexcept;
  SocketWatch& operator=(SocketWatch&&) noexcept;

  // As wait_socket. Readiness that came before the wait (the last read left data behind) counts.
  boost::asio::awaitable<std::expected<void, std::string>> wait(NativeSocket socket, SocketWait what);
  void release();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Ends both directions of the connection (what is in flight is dropped); the owner still
// closes it.
void shutdown_socket(NativeSocket socket);

}  // namespace pellox_connect::platform

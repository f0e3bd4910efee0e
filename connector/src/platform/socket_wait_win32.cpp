#include <winsock2.h>
#include <windows.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>

#include "platform/platform.hpp"
#include "platform/socket_wait.hpp"

namespace pellox_connect::platform {

// Handing the SOCKET to Asio would tie it to the io_context's completion port for good (and
// Asio would close it); instead an event object is selected on the socket for the one wait. A
// condition already true when the event is selected (data waiting, room to send, the connection
// made or closed) sets it at once.
boost::asio::awaitable<std::expected<void, std::string>> wait_socket(NativeSocket socket, SocketWait what) {
  namespace asio = boost::asio;
  const auto s = static_cast<SOCKET>(socket);
  HANDLE event = ::WSACreateEvent();
  if (event == WSA_INVALID_EVENT) co_return std::unexpected(os_error_text(::WSAGetLastError()));
  asio::windows::object_handle waitable(co_await asio::this_coro::executor, event);  // owns the event
  const long events = what == SocketWait::Read ? (FD_READ | FD_OOB | FD_CLOSE) : (FD_WRITE | FD_CONNECT | FD_CLOSE);
  if (::WSAEventSelect(s, event, events) != 0) co_return std::unexpected(os_error_text(::WSAGetLastError()));
  struct Deselect {
    SOCKET s;
    ~Deselect() { (void)::WSAEventSelect(s, nullptr, 0); }  // the socket stays non-blocking, as its owner set it
  } deselect{s};
  // Asio's wait on an object handle ignores per-operation cancellation: the coroutine's own
  // cancellation (the losing branch of a select) cancels it here, or the select would never end.
  auto slot = (co_await asio::this_coro::cancellation_state).slot();
  struct Unhook {
    asio::cancellation_slot slot;
    ~Unhook() {
      if (slot.is_connected()) slot.clear();
    }
  } unhook{slot};
  if (slot.is_connected()) slot.assign([&waitable](asio::cancellation_type) { waitable.cancel(); });
  co_await waitable.async_wait(asio::use_awaitable);
  co_return std::expected<void, std::string>{};
}

// A SOCKET is not lent to the completion port (that would be for good): every wait selects an
// event of its own, as wait_socket does.
struct SocketWatch::Impl {};

SocketWatch::SocketWatch() = default;
SocketWatch::SocketWatch(SocketWatch&&) noexcept = default;
SocketWatch& SocketWatch::operator=(SocketWatch&&) noexcept = default;
SocketWatch::~SocketWatch() = default;

void SocketWatch::release() {}

boost::asio::awaitable<std::expected<void, std::string>> SocketWatch::wait(NativeSocket socket, SocketWait what) {
  co_return co_await wait_socket(socket, what);
}

void shutdown_socket(NativeSocket socket) {
  if (socket >= 0) ::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
}

}  // namespace pellox_connect::platform

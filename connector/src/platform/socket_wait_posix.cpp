#include <sys/socket.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/socket_wait.hpp"

namespace pellox_connect::platform {

boost::asio::awaitable<std::expected<void, std::string>> wait_socket(NativeSocket socket, SocketWait what) {
  namespace asio = boost::asio;
  asio::posix::stream_descriptor sd(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  sd.assign(static_cast<int>(socket), ec);
  if (ec) co_return std::unexpected(ec.message());
  struct GiveBack {
    asio::posix::stream_descriptor& sd;
    ~GiveBack() { sd.release(); }  // the client library owns the socket: Asio must not close it
  } give_back{sd};
  co_await sd.async_wait(what == SocketWait::Read ? asio::posix::descriptor_base::wait_read
                                                  : asio::posix::descriptor_base::wait_write,
                         asio::use_awaitable);
  co_return std::expected<void, std::string>{};
}

void shutdown_socket(NativeSocket socket) {
  if (socket >= 0) ::shutdown(static_cast<int>(socket), SHUT_RDWR);
}

}  // namespace pellox_connect::platform

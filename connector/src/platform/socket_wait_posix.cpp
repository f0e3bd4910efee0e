#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/platform.hpp"
#include "platform/socket_wait.hpp"

namespace pellox_connect::platform {

namespace asio = boost::asio;

boost::asio::awaitable<std::expected<void, std::string>> wait_socket(NativeSocket socket, SocketWait what) {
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

namespace {

// Guards every watch's registration and every registry's list: touched only when a watch
// registers, changes or ends, never on a wait.
std::mutex& registrations() {
  static std::mutex m;
  return m;
}

// The watches registered with one execution context's reactor, handed back when it shuts down
// (its reactor still exists then), so none outlives the context it was registered with.
class WatchRegistry final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit WatchRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  std::unordered_set<SocketWatch::Impl*> watches;  // under registrations()

 private:
  void shutdown() override;
};

asio::execution_context::id WatchRegistry::id;

}  // namespace

struct SocketWatch::Impl {
  // The registration is edge-triggered, so readiness from before a wait must still count. A write
  // wait re-arms it (one epoll_ctl). A read wait is a receive that only peeks: it looks at the
  // socket first (data already there costs no trip through the reactor) and queues itself under
  // the lock the reactor's events take, so nothing arriving in between is missed; and it takes
  // nothing from the library's stream.
  std::optional<asio::generic::stream_protocol::socket> socket;
  int fd = -1;
  WatchRegistry* registry = nullptr;

  // Under registrations().
  void drop() {
    if (registry) registry->watches.erase(this);
    registry = nullptr;
    if (socket) {
      boost::system::error_code ec;
      socket->release(ec);  // deregistered, left open for its owner
      socket.reset();
    }
    fd = -1;
  }
};

void WatchRegistry::shutdown() {
  std::lock_guard lock(registrations());
  while (!watches.empty()) (*watches.begin())->drop();
}

SocketWatch::SocketWatch() : impl_(std::make_unique<Impl>()) {}
SocketWatch::SocketWatch(SocketWatch&&) noexcept = default;
SocketWatch& SocketWatch::operator=(SocketWatch&& other) noexcept {
  if (this != &other) {
    release();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
SocketWatch::~SocketWatch() { release(); }

void SocketWatch::release() {
  if (!impl_) return;
  std::lock_guard lock(registrations());
  impl_->drop();
}

boost::asio::awaitable<std::expected<void, std::string>> SocketWatch::wait(NativeSocket socket, SocketWait what) {
  const int fd = static_cast<int>(socket);
  if (!impl_) impl_ = std::make_unique<Impl>();
  Impl& w = *impl_;
  const auto ex = co_await asio::this_coro::executor;
  auto& registry = asio::use_service<WatchRegistry>(asio::query(ex, asio::execution::context));
  {
    std::lock_guard lock(registrations());
    if (w.socket && (w.fd != fd || w.registry != &registry)) w.drop();
  }
  if (!w.socket) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) co_return std::unexpected(os_error_text(errno));
    asio::generic::stream_protocol::socket s(ex);
    boost::system::error_code ec;
    s.assign(asio::generic::stream_protocol(addr.ss_family, 0), fd, ec);
    if (ec) co_return std::unexpected(ec.message());
    std::lock_guard lock(registrations());
    w.socket.emplace(std::move(s));
    w.fd = fd;
    w.registry = &registry;
    registry.watches.insert(&w);
  }
  boost::system::error_code ec;
  if (what == SocketWait::Read) {
    char byte = 0;
    std::tie(ec, std::ignore) = co_await w.socket->async_receive(
        asio::buffer(&byte, 1), asio::socket_base::message_peek, asio::as_tuple(asio::use_awaitable));
  } else {
    std::tie(ec) = co_await w.socket->async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
  }
  // Data, room, the end of the stream or an error on the socket: the library reads which.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  co_return std::expected<void, std::string>{};
}

void shutdown_socket(NativeSocket socket) {
  if (socket >= 0) ::shutdown(static_cast<int>(socket), SHUT_RDWR);
}

}  // namespace pellox_connect::platform

#include "transport/ws.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "runtime/blocking.hpp"
#include "transport/tls.hpp"

namespace pellox_channel::transport::ws {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string render(const boost::system::error_code& ec) { return ec.message(); }

// The peer ended the stream: a Close frame, or the connection ended cleanly.
bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
         ec == ssl::error::stream_truncated;
}

// Ends what is pending on the socket, then closes it. Cancelled first because Wine 8.0's
// closesocket does not end an overlapped send that waits for buffer space: it stays pending, and
// the connection open, until the peer reads or goes. Windows' closesocket cancels it.
void shut(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.cancel(ignored);
  socket.close(ignored);
}

struct Endpoint {
  bool tls = false;
  std::string host;       // without brackets
  std::string port;
  std::string authority;  // for the Host header, as written in the URL
  std::string target;     // path and query
};

std::expected<Endpoint, std::string> parse_endpoint(const std::string& text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::unexpected(fmt::format("URL error: {}", parsed.error().message()));
  const auto& u = *parsed;
  Endpoint e;
  std::string scheme(u.scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "wss") {
    e.tls = true;
  } else if (scheme != "ws") {
    return std::unexpected(fmt::format("URL error: URL scheme not supported: {}", scheme));
  }
  if (!u.has_authority() || u.encoded_host().empty()) return std::unexpected(std::string("URL error: no host name in the URL"));
  e.host = u.host_address();  // an IPv6 literal without its brackets
  e.port = u.has_port() ? std::string(u.port()) : (e.tls ? "443" : "80");
  e.authority = u.encoded_host_and_port();
  e.target = u.encoded_target();
  if (e.target.empty()) e.target = "/";
  return e;
}

}  // namespace

struct Connection::Impl {
  virtual ~Impl() = default;
  virtual asio::awaitable<std::expected<std::optional<std::vector<uint8_t>>, std::string>> read() = 0;
  virtual asio::awaitable<std::expected<void, std::string>> write(std::span<const uint8_t> bytes) = 0;
  virtual asio::awaitable<std::expected<void, std::string>> close() = 0;
  virtual void abort() = 0;
  bool peer_closed = false;
};

namespace {

template <class Stream>
struct StreamImpl final : Connection::Impl {
  template <class... Args>
  explicit StreamImpl(std::shared_ptr<ssl::context> c, Args&&... args)
      : ctx(std::move(c)), ws(std::forward<Args>(args)...), teardown(ws.get_executor()) {}

  // Once open: a Close from the peer is noted, and the teardown that the WebSocket layer then
  // does (our Close, then waiting for the peer to end TCP) gets its own limit.
  void watch_close(std::chrono::steady_clock::duration teardown_limit) {
    ws.control_callback([this, teardown_limit](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close || peer_closed) return;
      peer_closed = true;
      teardown.expires_after(teardown_limit);
      // A wait that has expired is no longer cancelled by the timer's destructor: its handler
      // may still run after the connection is gone, and must then touch nothing.
      teardown.async_wait([this, alive = std::weak_ptr<void>(alive_)](const boost::system::error_code& ec) {
        if (!ec && !alive.expired()) abort();
      });
    });
  }

  asio::awaitable<std::expected<std::optional<std::vector<uint8_t>>, std::string>> read() override {
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, kTuple);
    if (ec) {
      if (peer_closed || is_end_of_stream(ec)) co_return std::optional<std::vector<uint8_t>>();
      co_return std::unexpected(render(ec));
    }
    auto data = buffer.cdata();
    const auto* p = static_cast<const uint8_t*>(data.data());
    co_return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(p, p + n));
  }

  asio::awaitable<std::expected<void, std::string>> write(std::span<const uint8_t> bytes) override {
    ws.binary(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(bytes.data(), bytes.size()), kTuple);
    (void)n;
    if (ec) co_return std::unexpected(render(ec));
    co_return std::expected<void, std::string>();
  }

  asio::awaitable<std::expected<void, std::string>> close() override {
    auto [ec] = co_await ws.async_close(websocket::close_code::normal, kTuple);
    if (ec && !is_end_of_stream(ec)) co_return std::unexpected(render(ec));
    co_return std::expected<void, std::string>();
  }

  void abort() override { shut(beast::get_lowest_layer(ws)); }

  std::shared_ptr<ssl::context> ctx;  // outlives the TLS stream
  websocket::stream<Stream> ws;
  beast::flat_buffer buffer;
  asio::steady_timer teardown;  // goes first: a pending wait is cancelled before ws goes
  std::shared_ptr<void> alive_ = std::make_shared<char>(0);  // gone with the connection
};

// The standard client request, less the library's own User-Agent.
template <class Ws>
void no_extra_headers(Ws& ws) {
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
}

struct Expired {};

// Shuts the socket at the deadline, which ends any operation on it.
asio::awaitable<Expired> shut_at(tcp::socket& socket, std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
  shut(socket);
  co_return Expired{};
}

// One handshake step, bounded by the dial's deadline.
template <class Step>
asio::awaitable<boost::system::error_code> bounded(Step step, tcp::socket& socket,
                                                   std::chrono::steady_clock::time_point deadline) {
  auto r = co_await (std::move(step) || shut_at(socket, deadline));
  if (r.index() == 1) co_return asio::error::timed_out;
  co_return std::get<0>(std::get<0>(r));
}

asio::awaitable<std::expected<tcp::socket, std::string>> open_tcp(const Endpoint& e) {
  // getaddrinfo blocks: it runs on the blocking pool.
  auto host = e.host;
  auto port = e.port;
  auto lookup = [host, port]() -> std::expected<tcp::resolver::results_type, std::string> {
    asio::io_context local;
    tcp::resolver resolver(local);
    boost::system::error_code ec;
    auto results = resolver.resolve(host, port, ec);
    if (ec) return std::unexpected(render(ec));
    return results;
  };
  auto resolved = co_await runtime::spawn_blocking(std::move(lookup));
  if (!resolved) co_return std::unexpected(resolved.error().message);
  if (!*resolved) co_return std::unexpected(resolved->error());
  if (resolved->value().empty()) co_return std::unexpected(std::string("could not resolve to any address"));

  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec, ep] = co_await asio::async_connect(socket, resolved->value(), kTuple);
  (void)ep;
  if (ec) co_return std::unexpected(render(ec));
  // A heartbeat that probes for the proof of the frames before it must not wait, under Nagle's
  // rule, for the peer's (delayed) acknowledgement of their last segment: up to 40 ms a probe.
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::move(socket);
}

}  // namespace

Connection::Connection() = default;
Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

asio::awaitable<std::expected<std::optional<std::vector<uint8_t>>, std::string>> Connection::read() {
  return impl_->read();
}

asio::awaitable<std::expected<void, std::string>> Connection::write_binary(std::span<const uint8_t> bytes) {
  return impl_->write(bytes);
}

asio::awaitable<std::expected<void, std::string>> Connection::close() { return impl_->close(); }

bool Connection::peer_closed() const { return impl_ && impl_->peer_closed; }

void Connection::abort() {
  if (impl_) impl_->abort();
}

asio::awaitable<std::expected<Connection, std::string>> connect(std::string url, DialOptions options) {
  auto endpoint = parse_endpoint(url);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  std::shared_ptr<ssl::context> ctx;
  if (endpoint->tls) {
    auto made = tls::client_context(options.extra_roots_pem);
    if (!made) co_return std::unexpected(made.error());
    ctx = std::move(*made);
  }
  auto socket = co_await open_tcp(*endpoint);
  if (!socket) co_return std::unexpected(socket.error());

  if (!endpoint->tls) {
    auto impl = std::make_unique<StreamImpl<tcp::socket>>(nullptr, std::move(*socket));
    no_extra_headers(impl->ws);
    auto ec = co_await bounded(impl->ws.async_handshake(endpoint->authority, endpoint->target, kTuple),
                               beast::get_lowest_layer(impl->ws), options.deadline);
    if (ec) co_return std::unexpected(render(ec));
    impl->watch_close(options.teardown_limit);
    co_return Connection(std::move(impl));
  }

  auto impl = std::make_unique<StreamImpl<ssl::stream<tcp::socket>>>(ctx, std::move(*socket), *ctx);
  auto& stream = impl->ws.next_layer();
  if (auto expected = tls::expect_server(stream.native_handle(), endpoint->host); !expected)
    co_return std::unexpected(expected.error());
  auto& lowest = beast::get_lowest_layer(impl->ws);
  if (auto ec = co_await bounded(stream.async_handshake(ssl::stream_base::client, kTuple), lowest, options.deadline))
    co_return std::unexpected(render(ec));
  no_extra_headers(impl->ws);
  auto ec = co_await bounded(impl->ws.async_handshake(endpoint->authority, endpoint->target, kTuple), lowest,
                             options.deadline);
  if (ec) co_return std::unexpected(render(ec));
  impl->watch_close(options.teardown_limit);
  co_return Connection(std::move(impl));
}

asio::awaitable<std::expected<Connection, std::string>> connect(std::string url) {
  return connect(std::move(url), DialOptions());
}

}  // namespace pellox_channel::transport::ws

#include "source/sqlserver/browser.hpp"

#include <atomic>
#include <charconv>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

namespace pellox_connect::source::sqlserver {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

std::atomic<uint16_t> g_browser_port{1434};

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

void set_browser_port(uint16_t port) { g_browser_port = port; }
uint16_t browser_port() { return g_browser_port; }

std::optional<uint16_t> port_from_reply(std::string_view reply) {
  std::size_t at = reply.rfind("tcp;");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = reply.substr(at + 4);
  rest = rest.substr(0, rest.find(';'));
  unsigned v = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (ec != std::errc() || p != rest.data() + rest.size() || rest.empty() || v == 0 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

awaitable<Result<tcp::socket>> connect_instance(std::string host, std::string instance) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  const uint16_t port = browser_port();
  udp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
  if (rec || results.empty()) co_return fail("Could not resolve server host");
  std::string last_error = "Could not resolve server host";
  for (const auto& entry : results) {
    const udp::endpoint target = entry.endpoint();
    udp::socket sock(ex);
    boost::system::error_code ec;
    sock.open(target.protocol(), ec);
    if (!ec) sock.bind(udp::endpoint(target.protocol(), 0), ec);
    if (ec) {
      last_error = ec.message();
      continue;
    }
    std::string request = "\x04" + instance;
    auto [sec, sent] = co_await sock.async_send_to(asio::buffer(request), target, kTuple);
    if (sec) {
      last_error = sec.message();
      continue;
    }
    // Only a reply (0x05) from the address and port asked counts: any other datagram reaching
    // the socket within the second is passed over.
    std::array<char, 4096> buf;
    udp::endpoint from;
    asio::steady_timer timer(ex, std::chrono::seconds(1));
    std::optional<std::size_t> got;
    boost::system::error_code rec_ec;
    while (!got && !rec_ec) {
      auto outcome = co_await (sock.async_receive_from(asio::buffer(buf), from, kTuple) || timer.async_wait(kTuple));
      if (outcome.index() == 1) {
        co_return fail(fmt::format("SQL Browser did not answer for instance '{}' within 1 s (UDP port {})", instance, port));
      }
      auto [ec_n, n] = std::get<0>(outcome);
      rec_ec = ec_n;
      if (!rec_ec && from == target && n > 0 && buf[0] == '\x05') got = n;
    }
    if (rec_ec) {
      last_error = rec_ec.message();
      continue;
    }
    const std::size_t n = *got;
    std::string_view reply(buf.data(), n);
    auto tcp_port = port_from_reply(n > 3 ? reply.substr(3) : std::string_view{});
    if (!tcp_port) co_return fail(fmt::format("SQL Browser reply names no TCP port for instance '{}'", instance));
    tcp::socket stream(ex);
    auto [cec] = co_await stream.async_connect(tcp::endpoint(target.address(), *tcp_port), kTuple);
    if (cec) {
      last_error = fmt::format("{} (os error {})", cec.message(), cec.value());
      continue;
    }
    co_return stream;
  }
  co_return fail("Could not resolve server host");
}

}  // namespace pellox_connect::source::sqlserver

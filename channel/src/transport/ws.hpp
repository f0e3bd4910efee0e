// The WebSocket dial: one connection to a ws:// or wss:// URL (TLS with SNI and host-name
// verification against the compiled-in roots, transport/tls.hpp), and the reads, writes and
// closing handshake the channel client needs. Errors are the WebSocket layer's own text.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace pellox_channel::transport::ws {

// Not an aggregate on purpose: g++ 12 destroys an aggregate temporary written inside a co_await
// expression twice.
struct DialOptions {
  DialOptions() = default;
  explicit DialOptions(std::string roots) : extra_roots_pem(std::move(roots)) {}
  // Extra trusted roots (PEM) beside the compiled-in set; only tests set it.
  std::string extra_roots_pem;
  // The TLS and WebSocket handshakes end by then: the socket is shut.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // After a Close from the peer, the socket is shut if the peer has not ended TCP by then.
  std::chrono::steady_clock::duration teardown_limit = std::chrono::seconds(1);
};

class Connection {
 public:
  struct Impl;
  Connection();  // no connection; for result slots only
  explicit Connection(std::unique_ptr<Impl> impl);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();  // drops the socket; no closing handshake

  // The bytes of the next Text or Binary message; nothing once the peer sent Close or the
  // connection ended. Pings and Pongs are answered and skipped. After a Close from the peer the
  // read returns once the peer ended TCP, or at the teardown limit.
  boost::asio::awaitable<std::expected<std::optional<std::vector<uint8_t>>, std::string>> read();
  // One Binary message, written out in full.
  boost::asio::awaitable<std::expected<void, std::string>> write_binary(std::span<const uint8_t> bytes);
  // The closing handshake: our Close, then the peer's (frames before it are dropped), then TCP
  // ends. Nothing bounds it: the caller does. A pending read ends meanwhile.
  boost::asio::awaitable<std::expected<void, std::string>> close();
  // Whether the peer sent Close: every later read or write ends, and none is an error of its own.
  bool peer_closed() const;
  // Shuts the socket at once: a pending read or write ends with an error, whatever state the
  // WebSocket layer is in (a cancellation can miss an operation between two of its steps).
  void abort();

 private:
  std::unique_ptr<Impl> impl_;
};

// Resolves, connects (each address in turn), does TLS for wss and the opening handshake.
// Cancelling the wait abandons the dial and closes what it opened.
boost::asio::awaitable<std::expected<Connection, std::string>> connect(std::string url, DialOptions options);
boost::asio::awaitable<std::expected<Connection, std::string>> connect(std::string url);

}  // namespace pellox_channel::transport::ws

// The channel client: one long-lived loop that dials the channel URL, enrolls, then serves the
// connection (heartbeats and queued frames out, commands in, one at a time) until it fails, and
// dials again after a jittered back-off. It returns only once every outbound sender is gone and
// an enrolled connection has drained the queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "protocol/envelope.hpp"
#include "protocol/uuid.hpp"
#include "transport/outbound.hpp"

namespace pellox_channel::transport::client {

class ChannelHandler;

struct BackoffSettings {
  double factor = 2.0;
  double jitter = 0.2;
  std::chrono::nanoseconds initial = std::chrono::milliseconds(500);
  std::chrono::nanoseconds max = std::chrono::seconds(30);
};

struct ChannelSettings {
  std::string url;
  protocol::ConnectorInfo connector;
  std::vector<std::string> capabilities;
  protocol::EnrollAuth identity;
  // Used when the accepted EnrollAck asks for 0.
  std::chrono::nanoseconds heartbeat_interval = std::chrono::seconds(30);
  BackoffSettings backoff;
  // Time limits; tests shorten them.
  std::chrono::nanoseconds dial_timeout = std::chrono::seconds(15);
  std::chrono::nanoseconds enroll_timeout = std::chrono::seconds(15);
  std::chrono::nanoseconds dead_socket_floor = std::chrono::seconds(20);  // d = max(2.5 x h, this)
  // Extra trusted TLS roots (PEM); empty in production.
  std::string tls_roots;
};

// The reconnect delays: `current` grows by `factor` up to `max`; each delay is shortened by up to
// `jitter` of itself, the fraction taken from the wall clock's sub-second nanoseconds.
class Backoff {
 public:
  explicit Backoff(const BackoffSettings& s);
  std::chrono::nanoseconds next_delay();
  std::chrono::nanoseconds next_delay(std::chrono::system_clock::time_point now);
  void reset() { current_ = initial_; }
  std::chrono::nanoseconds current() const { return current_; }

 private:
  double factor_, jitter_;
  std::chrono::nanoseconds initial_, max_, current_;
};

// Effective heartbeat interval and dead-socket limit for an accepted EnrollAck.
std::chrono::nanoseconds heartbeat_interval(uint32_t ack_secs, std::chrono::nanoseconds fallback);
std::chrono::nanoseconds dead_socket_limit(std::chrono::nanoseconds heartbeat, std::chrono::nanoseconds floor);

// The command id of a frame that did not decode as a ServerFrame: a JSON object whose "type" is
// "command" and whose "command_id" parses as a UUID.
std::optional<protocol::Uuid> probe_command_id(std::span<const uint8_t> frame);

class ChannelClient {
 public:
  explicit ChannelClient(ChannelSettings settings);

  const ChannelSettings& settings() const { return settings_; }
  const protocol::EnrollAuth& identity() const { return identity_; }

  // Returns only after an enrolled connection found the outbound queue closed. Cancelling the
  // await drops the client wherever it is, with no callback and no closing handshake.
  static boost::asio::awaitable<void> run(ChannelClient client, std::shared_ptr<ChannelHandler> handler,
                                          OutboundReceiver outbound);

  struct Attempt;

 private:
  static boost::asio::awaitable<void> serve_forever(ChannelClient client, std::shared_ptr<ChannelHandler> handler,
                                                    OutboundReceiver outbound);

  ChannelSettings settings_;
  protocol::EnrollAuth identity_;
};

}  // namespace pellox_channel::transport::client

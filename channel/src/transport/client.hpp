// The channel client: one long-lived loop that dials the channel URL, enrolls, then serves the
// connection (heartbeats and queued frames out, commands in, one at a time) until it fails, and
// dials again after a jittered back-off. It returns once every outbound sender is gone and an
// enrolled connection has drained the queue, or when asked to close (ChannelCloser).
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
  // A close writes what is queued until drain_timeout, then waits close_timeout for the peer's
  // Close; close_timeout also bounds the TCP teardown after a Close from the peer.
  std::chrono::nanoseconds drain_timeout = std::chrono::seconds(2);
  std::chrono::nanoseconds close_timeout = std::chrono::seconds(1);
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

// Asks the client's run to end (graceful close). Copies share one request; any thread may ask.
class ChannelCloser {
 public:
  struct State;
  ChannelCloser() = default;  // closes nothing
  void request() const;
  bool requested() const;

 private:
  friend class ChannelClient;
  explicit ChannelCloser(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class ChannelClient {
 public:
  explicit ChannelClient(ChannelSettings settings);

  const ChannelSettings& settings() const { return settings_; }
  const protocol::EnrollAuth& identity() const { return identity_; }
  // Take it before run: the handle through which the daemon ends that run.
  ChannelCloser closer() const { return ChannelCloser(close_); }

  // Returns after an enrolled connection found the outbound queue closed (it writes what was
  // queued, then closes: our Close, the peer's, TCP), or after a close request: a serving
  // connection reads no further command (one being handled finishes), writes what is queued
  // until drain_timeout, sends Close, waits close_timeout for the peer's, and closes; otherwise
  // the attempt is dropped. No on_disconnected for a requested close. Cancelling the await drops
  // the client wherever it is, with no callback, no log and no closing handshake.
  static boost::asio::awaitable<void> run(ChannelClient client, std::shared_ptr<ChannelHandler> handler,
                                          OutboundReceiver outbound);

  struct Attempt;
  struct RunState;

 private:
  static boost::asio::awaitable<void> serve_forever(ChannelClient client, std::shared_ptr<ChannelHandler> handler,
                                                    OutboundReceiver outbound);
  static boost::asio::awaitable<void> attempt_forever(ChannelClient& client, ChannelHandler& handler,
                                                      OutboundReceiver& outbound, RunState& state);

  ChannelSettings settings_;
  protocol::EnrollAuth identity_;
  std::shared_ptr<ChannelCloser::State> close_;
  uint64_t epoch_ = 0;  // of the last enrolled connection
};

}  // namespace pellox_channel::transport::client

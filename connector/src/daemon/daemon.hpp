// The connector daemon from start-up to shutdown: the update guard's boot accounting, the
// configuration, the rebind guard's choice of channel URL, the identity, the Runner with the
// outbound queue, the capability list, then the channel client until the shutdown signal.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"

namespace pellox_connect::daemon {

// What ends the daemon: the console interrupt (foreground run) or the service's stop request.
class Shutdown {
 public:
  static Shutdown console();
  // `stop_requested` completes once the service is asked to stop (also when it was asked before).
  static Shutdown service(std::function<boost::asio::awaitable<void>()> stop_requested);
  // The console's handler is installed by this call, not at the first await.
  boost::asio::awaitable<void> wait(const boost::asio::any_io_executor& ex) const;

 private:
  std::function<boost::asio::awaitable<void>()> stop_requested_;  // empty: the console interrupt
};

struct Settings {
  // How long a trial boot (update) or a trial dial (rebind) has to prove itself.
  std::chrono::nanoseconds trial_window = std::chrono::seconds(90);
  // How long an exit the daemon asks for (Ctrl+C, a restart) gives the channel to drain what is
  // queued and close with a handshake.
  std::chrono::nanoseconds close_deadline = std::chrono::seconds(2);
  // Extra trusted TLS roots (PEM) for the channel; empty in production.
  std::string tls_roots;

  // The defaults, with the test-only overrides PELLOX_CONNECT_TEST_TRIAL_MS (milliseconds) and
  // PELLOX_CONNECT_TEST_TLS_ROOTS (a PEM file) applied when set.
  static Settings from_environment();
};

// Capabilities advertised in Enroll, in their fixed order, then the configured features not
// already listed.
std::vector<std::string> capabilities(const config::Config& config);

// Returns after the shutdown signal (success) or with a start-up error. It does not return when
// the process must restart: it exits with status 0 instead.
boost::asio::awaitable<std::expected<void, std::string>> run(Shutdown shutdown, Settings settings = {});

}  // namespace pellox_connect::daemon

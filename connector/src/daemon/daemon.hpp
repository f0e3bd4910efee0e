// The connector daemon from start-up to shutdown: the update guard's boot accounting, the
// configuration, the rebind guard's choice of channel URL, the identity, the Runner with the
// outbound queue, the capability list, then the channel client until the shutdown signal.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "runtime/task.hpp"

namespace pellox_connect::daemon {

// The service's stop request: a watched boolean. The stop side is set by the service control
// handler on Stop and Shutdown; the wait side ends the daemon the first time it changes, or
// once the stop side is gone.
class StopSender {
 public:
  explicit StopSender(std::shared_ptr<pellox_channel::runtime::Event> e) : event_(std::move(e)) {}
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&&) noexcept = default;
  ~StopSender();
  void stop() const;

 private:
  std::shared_ptr<pellox_channel::runtime::Event> event_;
};

class StopReceiver {
 public:
  explicit StopReceiver(std::shared_ptr<pellox_channel::runtime::Event> e) : event_(std::move(e)) {}
  boost::asio::awaitable<void> changed() const;

 private:
  std::shared_ptr<pellox_channel::runtime::Event> event_;
};

std::pair<StopSender, StopReceiver> make_stop_signal();

// What ends the daemon: the console interrupt (foreground run) or the service's stop request.
class Shutdown {
 public:
  static Shutdown console();
  static Shutdown service(StopReceiver stop);
  boost::asio::awaitable<void> wait() const;

 private:
  std::shared_ptr<StopReceiver> stop_;  // none: the console interrupt
};

struct Settings {
  // How long a trial boot (update) or a trial dial (rebind) has to prove itself.
  std::chrono::nanoseconds trial_window = std::chrono::seconds(90);
  // How long a restart the connector asks for waits after asking the channel to close.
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

// The runner's side of the channel: the callbacks the channel client drives, on the Runner.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "runner/runner.hpp"
#include "transport/handler.hpp"

namespace pellox_connect::runner {

// What the channel session tells the daemon.
class Session {
 public:
  // An enrollment was accepted in this process.
  bool enrolled() const { return enrolled_.load(); }
  void set_enrolled() { enrolled_.store(true); }

 private:
  std::atomic<bool> enrolled_{false};
};

class Handler final : public pellox_channel::transport::client::ChannelHandler {
 public:
  Handler(std::shared_ptr<Runner> runner, std::shared_ptr<Session> session)
      : runner_(std::move(runner)), session_(std::move(session)) {}

  awaitable<void> handle_command(protocol::Command command) override;
  awaitable<void> on_undecodable_command(std::optional<Uuid> command_id) override;
  awaitable<void> on_credential(Uuid connector_id, std::string credential) override;
  awaitable<void> on_enrolled(Uuid connector_id) override;
  awaitable<void> on_disconnected() override;

  const std::shared_ptr<Runner>& runner() const { return runner_; }

 private:
  std::shared_ptr<Runner> runner_;
  std::shared_ptr<Session> session_;
};

}  // namespace pellox_connect::runner

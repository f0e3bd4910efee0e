// The runner's side of the channel: the callbacks the channel client drives, on the Runner.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runner/runner.hpp"
#include "runtime/task.hpp"
#include "transport/handler.hpp"

namespace pellox_connect::runner {

// What the channel session tells the daemon.
class Session {
 public:
  // An enrollment was accepted in this process.
  bool enrolled() const { return enrolled_.load(); }
  void set_enrolled() { enrolled_.store(true); }

  // An issued credential could not be saved: the session must end with this error, or the
  // connector would run under an identity it cannot keep (the token is already spent).
  void fail(std::string error);
  std::optional<std::string> failure() const;
  // Returns once fail() was called.
  awaitable<void> failed() const { return failed_.wait(); }

 private:
  std::atomic<bool> enrolled_{false};
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
  runtime::Event failed_;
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

#include "runner/handler.hpp"

#include <fmt/format.h>

#include "rebind_guard.hpp"
#include "runtime/log.hpp"
#include "update_guard.hpp"
#include "version/version.hpp"

namespace pellox_connect::runner {

namespace {
namespace log = pellox_channel::log;
constexpr std::string_view kTarget = "pellox_connect::runner";
}  // namespace

void Session::fail(std::string error) {
  {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::move(error);
  }
  failed_.set();
}

std::optional<std::string> Session::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

awaitable<void> Handler::handle_command(protocol::Command command) {
  co_await runner_->dispatch(std::move(command));
}

awaitable<void> Handler::on_undecodable_command(std::optional<Uuid> command_id) {
  if (!command_id) co_return;
  co_await send_command_ack(*runner_, *command_id, false,
                            fmt::format("unsupported command (node version {})", version()));
}

awaitable<void> Handler::on_credential(Uuid connector_id, std::string credential) {
  // The token that bought this credential is spent: save it before it is used, once more if the
  // first save fails, and end the session rather than run with an identity that cannot be kept.
  auto saved = co_await runner_->state->set_identity(connector_id, credential);
  if (!saved) saved = co_await runner_->state->set_identity(connector_id, credential);
  if (saved) co_return;
  log::error(kTarget, "failed to persist connector credential", {{"error", saved.error()}});
  session_->fail(fmt::format("persist connector credential: {}", saved.error()));
}

awaitable<void> Handler::on_enrolled(Uuid connector_id) {
  if (session_->failure()) {
    // Serve nothing: the daemon ends the session with the failure.
    runtime::Event never;
    co_await never.wait();
  }
  log::info(kTarget, "connector enrolled and connected", {{"connector_id", connector_id.to_string()}});
  session_->set_enrolled();
  update_guard::confirm();
  rebind_guard::confirm(runner_->channel_url);
  co_return;
}

awaitable<void> Handler::on_disconnected() {
  log::warn(kTarget, "channel disconnected; will reconnect");
  co_return;
}

}  // namespace pellox_connect::runner

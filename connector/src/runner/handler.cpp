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

awaitable<void> Handler::handle_command(protocol::Command command) {
  co_await runner_->dispatch(std::move(command));
}

awaitable<void> Handler::on_undecodable_command(std::optional<Uuid> command_id) {
  if (!command_id) co_return;
  co_await send_command_ack(*runner_, *command_id, false,
                            fmt::format("unsupported command (node version {})", version()));
}

awaitable<void> Handler::on_credential(Uuid connector_id, std::string credential) {
  // The new identity is kept in memory whatever the save gives: any later save of the state
  // file (a cursor, say) writes it too, and the client enrolls with it from now on.
  if (auto saved = co_await runner_->state->set_identity(connector_id, std::move(credential)); !saved)
    log::error(kTarget, "failed to persist connector credential", {{"error", saved.error()}});
}

awaitable<void> Handler::on_enrolled(Uuid connector_id) {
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

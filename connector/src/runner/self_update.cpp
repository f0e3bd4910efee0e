#include "runner/self_update.hpp"

#include <fmt/format.h>

#include "runtime/log.hpp"

namespace pellox_connect::runner {

namespace log = pellox_channel::log;

namespace {

constexpr std::string_view kTarget = "pellox_connect::runner";

}  // namespace

awaitable<void> self_update_job(std::shared_ptr<Runner> runner, Uuid command_id, std::string target_version,
                                std::string artifact_url, std::string sha256, std::string channel_url) {
  log::info(kTarget, "self-update starting", {{"target_version", target_version}});
  std::expected<void, std::string> applied;
  try {
    update::Request request(target_version, std::move(artifact_url), std::move(sha256), std::move(channel_url));
    applied = co_await update::apply(std::move(request), runner->update_options);
  } catch (const std::exception& e) {
    // A failure nobody foresaw must still leave the connector admitting jobs and restarts.
    applied = std::unexpected(fmt::format("self-update task failed: {}", e.what()));
  }
  if (applied) {
    log::info(kTarget, "self-update staged; exiting so the service supervisor relaunches the new binary",
              {{"target_version", target_version}});
    runner->restart();
    co_return;
  }
  log::error(kTarget, "self-update failed", {{"target_version", target_version}, {"error", applied.error()}});
  std::optional<std::string> text = fmt::format("self-update to {} failed: {}", target_version, applied.error());
  // Cleared before the refusal is queued: a control plane that answers it with the next update at
  // once must find that update admitted, not "already in progress".
  runner->restarting.store(false);
  co_await send_command_ack(*runner, command_id, false, std::move(text));
}

}  // namespace pellox_connect::runner

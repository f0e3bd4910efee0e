#include "runner/self_update.hpp"

#include <fmt/format.h>

#include "runtime/log.hpp"
#include "version/version.hpp"

namespace pellox_connect::runner {

namespace log = pellox_channel::log;

namespace {

constexpr std::string_view kTarget = "pellox_connect::runner";

}  // namespace

awaitable<void> dispatch_update(std::shared_ptr<Runner> runner, Uuid command_id, protocol::UpdateConnector update) {
  if (update.target_version == version()) {
    log::info(kTarget, "already on target version; ignoring update", {{"target_version", update.target_version}});
    std::optional<std::string> text = fmt::format("already on {}", update.target_version);
    co_await send_command_ack(*runner, command_id, true, std::move(text));
    co_return;
  }
  std::optional<std::string> in_flight;
  {
    auto jobs = co_await runner->jobs.lock();
    if (jobs.count() != 0) {
      std::string ids;
      for (const auto& id : jobs.ids()) ids += (ids.empty() ? "" : ", ") + id.to_string();
      in_flight = fmt::format("update refused: {} job(s) in flight ({})", jobs.count(), ids);
    }
  }
  if (in_flight) {
    log::warn(kTarget, "self-update refused; jobs in flight", {{"target_version", update.target_version}});
    co_await send_command_ack(*runner, command_id, false, std::move(*in_flight));
    co_return;
  }
  if (runner->restarting.exchange(true)) {
    std::optional<std::string> text = "self-update already in progress";
    co_await send_command_ack(*runner, command_id, false, std::move(text));
    co_return;
  }
  co_await send_command_ack(*runner, command_id, true, std::nullopt);
  auto& r = *runner;
  auto channel_url = r.channel_url;
  spawn_detached(r, self_update_job(std::move(runner), command_id, std::move(update.target_version),
                                    std::move(update.artifact_url), std::move(update.sha256), std::move(channel_url)));
}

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
  co_await send_command_ack(*runner, command_id, false, std::move(text));
  runner->restarting.store(false);
}

}  // namespace pellox_connect::runner

// Command dispatch: every command kind gets its answer here.
#include <fmt/format.h>

#include "runner/fs_tasks.hpp"
#include "runner/handler.hpp"
#include "runner/runner.hpp"
#include "runner/self_update.hpp"

namespace pellox_connect::runner {

namespace {

constexpr std::string_view kKindNames[] = {"extract_job", "stop_job",          "update_connector", "request",
                                           "rebind",      "copy_file_job",     "push_local_config",
                                           "push_j4_config"};

}  // namespace

awaitable<void> handle_command(std::shared_ptr<Runner> runner, protocol::Command command) {
  if (auto* request = std::get_if<protocol::NodeRequest>(&command.kind)) {
    spawn_request(runner, command.command_id, std::move(request->verb));
    co_return;
  }
  if (auto* update = std::get_if<protocol::UpdateConnector>(&command.kind)) {
    co_await dispatch_update(std::move(runner), command.command_id, std::move(*update));
    co_return;
  }
  if (auto* copy = std::get_if<protocol::CopyFileSpec>(&command.kind)) {
    co_await dispatch_copy_file_job(runner, command.command_id, std::move(*copy));
    co_return;
  }
  const auto name = kKindNames[command.kind.index()];
  const std::string text = fmt::format("{} is not available in this build", name);
  co_await send_command_ack(*runner, command.command_id, false, text);
  if (auto* job = std::get_if<protocol::JobSpec>(&command.kind))
    co_await send_job_status(*runner, job->job_id, protocol::JobState::Failed, 0, std::nullopt, text);
}

}  // namespace pellox_connect::runner

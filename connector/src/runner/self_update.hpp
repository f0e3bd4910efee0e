// The self-update job the dispatcher starts for an admitted `update_connector`: it runs the
// procedure, then either restarts into the new executable or reports the failure and admits jobs
// and restarts again.
#pragma once

#include <memory>
#include <string>

#include "runner/runner.hpp"

namespace pellox_connect::runner {

// The job: `update::apply`, then the restart exit, or a refusal acknowledgement for the same
// command with "self-update to {} failed: {}" and `restarting` cleared.
awaitable<void> self_update_job(std::shared_ptr<Runner> runner, Uuid command_id, std::string target_version,
                                std::string artifact_url, std::string sha256, std::string channel_url);

}  // namespace pellox_connect::runner

// The runner's filesystem side: the filesystem request verbs, and the copy job with its
// dispatch. The filesystem work itself runs on the request lane of the blocking pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "protocol/commands.hpp"
#include "protocol/reports.hpp"
#include "protocol/requests.hpp"
#include "runner/runner.hpp"
#include "runtime/blocking.hpp"

namespace pellox_connect::runner {

// list_filesystems, fs_ls, fs_du and fs_grep: the payload, or the failure text ("fs ls task:
// {}" and the like when the blocking task itself failed).
awaitable<std::expected<protocol::ResponsePayload, std::string>> answer_fs_request(Runner& runner,
                                                                                  protocol::RequestVerb verb);

// A copy_file_job command: refused (no roots, a restart under way) with its ack and a failed
// status, or acknowledged, started and registered under its job id.
awaitable<void> dispatch_copy_file_job(std::shared_ptr<Runner> runner, Uuid command_id, protocol::CopyFileSpec spec);

// Bytes per file_chunk: 0 -> 1 MiB, else clamped to 64 KiB .. 4 MiB.
uint64_t copy_chunk_size(uint32_t chunk_bytes);

// The copy job task. `token` holds the registration the dispatcher made (set before the
// registry lock is released); the job removes only that entry when it ends.
awaitable<void> run_copy_job(std::shared_ptr<Runner> runner, protocol::CopyFileSpec spec,
                             std::shared_ptr<const std::atomic<uint64_t>> token);

// How a blocking task that threw is described to the control plane.
std::string task_failure_text(const pellox_channel::runtime::TaskFailure& failure);

}  // namespace pellox_connect::runner

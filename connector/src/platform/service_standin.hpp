// The Linux stand-in for the service manager, for tests and the test tools. The folder named by
// PELLOX_SERVICE_STANDIN holds:
//   services.json   every service: definition, account, command line, recovery actions, the
//                   failure-actions flag, state, exit codes, pid (written whole on each change)
//   journal.jsonl   one line per call: {"pid","call","args",("ok":true | "error":N), results};
//                   results: "service_pid" (start, query), "state" (query), "answer" (control)
//   knobs.json      optional, read at every call:
//                     {"fail": {"<call>": N, ...}   the named call fails with error N
//                      "not_administrator": true    the caller has no administrator rights
//                      "ignore_stop": true          Stop is answered but never delivered
//                      "kill_on_stopped": true}     a Stopped report ends its process at once
//   <name>.out      the service process's standard output and error
//   <name>.ctl      the control socket of a running service's dispatcher
// Calls are named as the Windows functions they stand for ("CreateServiceW", ...). Start
// launches the recorded command line (split as Windows does) as a new session, with this
// process's environment, in "/"; a service whose process has ended without reporting Stopped is
// seen as Stopped with ERROR_PROCESS_ABORTED (1067) at the next call that looks at it, and a
// service marked for deletion is removed once it is Stopped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service_manager.hpp"

namespace pellox_connect::platform::standin {

inline constexpr std::string_view kFolderVariable = "PELLOX_SERVICE_STANDIN";

// The folder, when the variable is set and not empty.
std::optional<std::filesystem::path> folder();

struct RecoveryAction {
  std::string type;  // "restart", "run", "reboot" or "none"
  uint32_t delay_ms = 0;
  bool operator==(const RecoveryAction&) const = default;
};

// What `sc.exe failure` asks of the manager (ChangeServiceConfig2W with
// SERVICE_CONFIG_FAILURE_ACTIONS): the failure count resets after `reset_secs` without failures.
scm::Result<void> set_recovery_actions(std::string_view service, uint32_t reset_secs,
                                       const std::vector<RecoveryAction>& actions);

// Splits a command line as Windows does for a program's arguments: the first element by quotes
// alone, the rest with the backslash-before-quote rules.
std::vector<std::string> split_command_line(std::string_view line);

}  // namespace pellox_connect::platform::standin

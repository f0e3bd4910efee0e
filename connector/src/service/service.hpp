// The file work of service install that does not touch the service manager: staging the
// running executable, rewriting config.json for a new enrollment token, and moving the previous
// identity aside for a re-enrollment.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pellox_connect::service {

template <class T>
using Result = std::expected<T, std::string>;

// Copies the running executable into the release folder of its version (through a ".staging"
// sibling, holding the swap lock) and returns the copy's path; nothing is copied when it runs from
// that copy already.
Result<std::filesystem::path> stage_binary();

// Sets `enrollment_token` (and `url` when given) in an existing config.json, keeping every other
// key in its place, and rewrites it atomically, readable by its owner only. Returns the state
// path to re-enroll with: the file's `state_path` when that is a string, else the default.
Result<std::filesystem::path> write_token_into_config(const std::filesystem::path& config, std::string_view token,
                                                      const std::optional<std::string>& url);

// Moves a state file that holds a credential, and the rebind marker when there is one, aside
// under one stamp, printing a notice for each.
Result<void> reenroll_move_aside(const std::filesystem::path& state, const std::filesystem::path& rebind_marker);

// "<path>.pre-reenroll-<stamp>"; never replaces a file already there.
Result<std::filesystem::path> move_aside(const std::filesystem::path& path, uint64_t stamp);

// The service's command line for an executable: the path, in double quotes when it holds a
// blank, then "run --service".
std::string service_command_line(const std::filesystem::path& exe);

}  // namespace pellox_connect::service

// What the service commands take from modules that are still being built elsewhere: each is a
// stand-in here, replaced by a call to its owner in one change.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pellox_connect::service::seam {

// The version this executable was built as.
std::string_view running_version();

// The rebind guard's marker file.
std::filesystem::path rebind_marker_path();

// The executable swap: installs `source` as the current executable, returns its path.
std::expected<std::filesystem::path, std::string> install_current_exe(const std::filesystem::path& source);
// Deletes executables an earlier swap moved aside; never fails.
void remove_old_exes();

// The log filter the process's environment asks for ("info" when none, or none valid).
std::string log_filter();

}  // namespace pellox_connect::service::seam

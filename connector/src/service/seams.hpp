// What the service commands take from the rest of the connector, in one place.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/log.hpp"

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
pellox_channel::log::Filter log_filter();

}  // namespace pellox_connect::service::seam

// The well-known install and data folders and the host name, computed afresh from the
// environment on every call. Nothing here touches the file system or fails.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pellox_connect::paths {

// (ProgramFiles, else the OS fallback) / "PelloxConnect"
std::filesystem::path install_root();
// install_root / "releases" / version
std::filesystem::path release_dir(std::string_view version);
// Whether a version can name one folder directly under "releases": not empty, not "." or "..",
// no slash, backslash or colon, no NUL or other control character. Check a version from outside
// (a command, a marker) before any path is built from it. The error names the version.
std::expected<void, std::string> check_release_name(std::string_view version);
// install_root / "current" / the executable's name
std::filesystem::path current_exe();
// The data base alone (ProgramData, else the OS fallback), without the product folder.
std::filesystem::path data_root();
std::filesystem::path state_json();
std::filesystem::path config_json();
std::filesystem::path connections_json();
// COMPUTERNAME when non-empty, else HOSTNAME (even empty), else the OS's name, else "unknown".
std::string host_name();

}  // namespace pellox_connect::paths

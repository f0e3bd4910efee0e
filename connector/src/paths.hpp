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
// Whether a version can name one folder directly under "releases", and only that one, on every
// OS (a release folder stays portable): not empty, not "." or "..", no character Windows refuses
// in a name (/\:<>"|?* and those below 0x20, DEL too), no trailing dot or blank (Windows drops
// them), not a device name (CON, NUL, COM1, LPT1 ..., also with an extension, in any case), and
// no "~" before a digit (the form of a short name, which Windows resolves to another folder).
// Check a version from outside (a command, a marker) before any path is built from it. The
// error names the version.
std::expected<void, std::string> check_release_name(std::string_view version);
// Whether two versions name one release folder: byte for byte, or on Windows also when they
// differ only in letter case.
bool same_release(std::string_view a, std::string_view b);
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

// Installing an executable as current/<exe> while a process may be running from that very file:
// copy it beside the target as ".<exe>.new", keep the running one as ".<exe>.<pid>.old", move the
// copy into place (platform::swap_in: on POSIX the target is never absent). Leftover ".old" files
// go once no program runs from them.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace pellox_connect::service {

// Copies `source` (never moved: a release stays for a later rollback) and installs it; the
// target path on success. Swaps take turns, across processes, on the install root's swap lock
// (a second one waits). Errors: "create {}: {}", "lock {}: {}", "copy {} -> {}: {}", "rename
// aside {}: {}", "install {}: {}".
std::expected<std::filesystem::path, std::string> install_current_exe(const std::filesystem::path& source);

// Deletes every ".<exe>.*.old" in the current folder that no program runs from; never fails.
// Does nothing while a swap is under way (it removes them itself).
void remove_old_exes();

// The lock a swap holds: install_root / "swap.lock".
std::filesystem::path swap_lock_path();

}  // namespace pellox_connect::service

#include "service/swap.hpp"

#include <fmt/format.h>

#include "paths.hpp"
#include "platform/files.hpp"
#include "platform/new_file.hpp"
#include "platform/platform.hpp"

namespace pellox_connect::service {

namespace {

namespace fs = std::filesystem;
using platform::path_text;

std::string exe_file_name() { return std::string(platform::executable_name()); }

// Deletes the leftovers; the caller holds the swap lock, or found no lock to take.
void remove_old_exes_unlocked(const fs::path& folder) {
  const std::string prefix = fmt::format(".{}.", exe_file_name());
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = platform::path_text(it->path().filename());
    if (!name.starts_with(prefix) || !name.ends_with(".old") || name.size() < prefix.size() + 3) continue;
    if (!it->is_regular_file(ec) || ec) continue;
    // A file a program still runs from stays until a later call, as it must where the OS
    // refuses to delete it.
    if (platform::running_as_program(it->path())) continue;
    (void)platform::remove_file(it->path());
  }
}

}  // namespace

fs::path swap_lock_path() { return paths::install_root() / "swap.lock"; }

void remove_old_exes() {
  const fs::path folder = paths::current_exe().parent_path();
  if (folder.empty()) return;
  // A swap under way may still need the file it moved aside (to put it back): it removes the
  // leftovers itself once it is done.
  auto lock = platform::FileLock::try_lock(swap_lock_path());
  if (lock && !lock->held()) return;
  remove_old_exes_unlocked(folder);
}

std::expected<fs::path, std::string> install_current_exe(const fs::path& source) {
  const fs::path target = paths::current_exe();
  const fs::path folder = target.parent_path();
  if (auto r = platform::create_directories(folder); !r)
    return std::unexpected(fmt::format("create {}: {}", path_text(folder), r.error().message));
  // One swap at a time per install root, whichever process makes it (an operator's install, the
  // service's self-update or rollback): each stages its copy under the one .new name and must
  // install its own bytes, not another's.
  const fs::path lock_path = swap_lock_path();
  auto lock = platform::FileLock::lock(lock_path);
  if (!lock) return std::unexpected(fmt::format("lock {}: {}", path_text(lock_path), lock.error().message));
  remove_old_exes_unlocked(folder);
  const fs::path incoming = folder / fmt::format(".{}.new", exe_file_name());
  (void)platform::remove_file(incoming);
  if (auto r = platform::copy_file(source, incoming); !r)
    return std::unexpected(
        fmt::format("copy {} -> {}: {}", path_text(source), path_text(incoming), r.error().message));

  std::optional<fs::path> aside;
  if (platform::has_metadata(target)) {
    aside = folder / fmt::format(".{}.{}.old", exe_file_name(), platform::process_id());
    (void)platform::remove_file(*aside);
  }
  if (auto r = platform::swap_in(incoming, target, aside); !r) {
    if (r.error().step == platform::SwapError::Step::Aside)
      return std::unexpected(fmt::format("rename aside {}: {}", path_text(target), r.error().error.message));
    (void)platform::remove_file(incoming);
    return std::unexpected(fmt::format("install {}: {}", path_text(target), r.error().error.message));
  }
  (void)platform::sync_folder(folder);
  return target;
}

}  // namespace pellox_connect::service

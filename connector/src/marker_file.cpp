/*
 * Reads, replaces and discards small marker files, and hands out the one lock that covers them
 * within the process. None of the file functions takes that lock: a caller holds the turn around
 * its whole read, decision and write.
 */
#include "marker_file.hpp"

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "runtime/log.hpp"

namespace pellox_connect::marker_file {

std::unique_lock<std::mutex> take_turn() {
  // Not recursive: a thread still holding the turn must not ask for it again.
  static std::mutex turn;
  return std::unique_lock<std::mutex>(turn);
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

void discard_corrupt(const std::filesystem::path& path, std::string_view target, std::string_view message,
                     const std::string& error) {
  pellox_channel::log::warn(target, message, {{"path", platform::path_text(path)}, {"error", error}});
  (void)platform::remove_file(path);
}

std::expected<void, std::string> write(const std::filesystem::path& path, std::string_view content) {
  const auto folder = path.parent_path();
  // A missing folder is reported in the form of a failed create of the temporary file. A bare file
  // name has no parent path and skips the check.
  if (!folder.empty() && !platform::has_metadata(folder)) {
    return std::unexpected(fmt::format("create {}: {}", platform::path_text(platform::temp_sibling(path)),
                                       platform::os_error_text(ENOENT)));
  }
  // The rebind target is a channel URL, which may carry credentials of its own.
  return platform::replace_file(path, content, platform::Access::Private);
}

std::string type_error(json::ValueRef v, std::string_view expected) {
  return json::with_position(json::invalid_type(v, expected), v.type_error_position());
}

}  // namespace pellox_connect::marker_file

/*
 * Adds the system-independent layer over the file primitives: a UTF-8 check on top of read_file,
 * and one message naming the path for whichever step replace_file_steps reports as failed.
 */
#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/platform.hpp"

namespace pellox_connect::platform {

FileResult<std::string> read_text_file(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (bytes && !is_utf8(*bytes)) return std::unexpected(OsError{0, "stream did not contain valid UTF-8"});
  return bytes;
}

std::filesystem::path temp_sibling(const std::filesystem::path& path) {
  // Appends to the whole name, so "a.json" gives "a.json.tmp" in the same folder, which lets the
  // later rename replace the target in one step.
  auto tmp = path;
  tmp += ".tmp";
  return tmp;
}

std::expected<void, std::string> replace_file(const std::filesystem::path& target, std::string_view content,
                                              Access access) {
  auto r = replace_file_steps(target, content, access);
  if (r) return {};
  const auto& e = r.error();
  using Step = ReplaceError::Step;
  switch (e.step) {
    case Step::CreateFolder:
    case Step::Create: return std::unexpected(fmt::format("create {}: {}", path_text(e.path), e.error.message));
    case Step::Write: return std::unexpected(fmt::format("write {}: {}", path_text(e.path), e.error.message));
    case Step::Fsync:
    case Step::FsyncFolder: return std::unexpected(fmt::format("fsync {}: {}", path_text(e.path), e.error.message));
    // The error's path is the target here, so the message derives the tmp name again.
    case Step::Rename: break;
  }
  return std::unexpected(fmt::format("rename {} -> {}: {}", path_text(temp_sibling(target)), path_text(target),
                                     e.error.message));
}

}  // namespace pellox_connect::platform

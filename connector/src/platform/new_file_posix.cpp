/*
 * Writes a new file through a raw descriptor: create, write, sync, then close, which reports no
 * error, so failures must be caught by sync; sync_folder then makes the file's name durable.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/new_file.hpp"
#include "platform/platform.hpp"

namespace pellox_connect::platform {

namespace {

std::unexpected<OsError> fail_errno() {
  const int code = errno;
  return std::unexpected(OsError{code, os_error_text(code)});
}

}  // namespace

FileResult<NewFile> NewFile::create(const std::filesystem::path& path, bool executable) {
  const mode_t mode = executable ? 0755 : 0644;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail_errno();
  // Owns fd from here, so a failed fchmod closes it on return, but the empty file stays on disk.
  NewFile file(fd);
  // The umask may have taken bits the file needs.
  if (::fchmod(fd, mode) != 0) return fail_errno();
  return file;
}

FileResult<void> NewFile::write(std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (n == 0) return std::unexpected(OsError{0, "failed to write whole buffer"});
    // A write may take less than asked: 3000 of 10000 bytes leaves 7000 for the next turn.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

FileResult<void> NewFile::sync() {
  if (::fsync(fd_) != 0) return fail_errno();
  return {};
}

void NewFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

FileResult<void> sync_folder(const std::filesystem::path& folder) {
  // An empty path, as parent_path gives for a bare file name, means the current folder.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_errno();
  const int rc = ::fsync(fd);
  // Saved now because close may overwrite errno.
  const int code = errno;
  ::close(fd);
  if (rc != 0 && code != EINVAL) return std::unexpected(OsError{code, os_error_text(code)});
  return {};
}

}  // namespace pellox_connect::platform

// File primitives the connector's configuration and owned files are built on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pellox_connect::platform {

struct OsError {
  int code = 0;         // the system error number; 0 when the fault is not the system's
  std::string message;  // "No such file or directory (os error 2)"
  bool not_found() const;
  // Not found, or a name on the way is not a folder.
  bool missing() const;
};

template <class T>
using FileResult = std::expected<T, OsError>;

// The largest file read_file reads whole.
inline constexpr std::size_t kMaxReadBytes = 64 * 1024 * 1024;

// Reads a regular file whole. Opened without waiting (a FIFO at the path must not hang the
// reader) and read to at most kMaxReadBytes (a link to a device must not exhaust memory): a
// folder fails with the system's text, any other file that is not regular with "not a regular
// file", a longer file with "larger than the 64 MiB limit".
FileResult<std::string> read_file(const std::filesystem::path& path);
// As read_file, for a file that steers the process though nobody need have put it there on
// purpose (a `.env` found by climbing folders): it is read only when owned by the account the
// process runs as or by the system's own (root; SYSTEM or Administrators on Windows) and
// writable by no one else. Otherwise `untrusted` is set and the message says why.
struct TrustedReadError {
  bool untrusted = false;
  OsError error;
};
std::expected<std::string, TrustedReadError> read_trusted_file(const std::filesystem::path& path);
// As read_file; content that is not UTF-8 fails with "stream did not contain valid UTF-8".
FileResult<std::string> read_text_file(const std::filesystem::path& path);
// Whether the path's metadata can be read (links followed).
bool has_metadata(const std::filesystem::path& path);
// Whether two paths name one file, however each is spelled (links followed): the same device
// and inode, on Windows the same volume serial number and file index. False when either cannot
// be opened.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);
enum class PathKind { Missing, File, Dir, Other };
// What is at a path, links followed; nothing there (or a file where a folder should be on the
// way) is Missing, any other failure an error.
FileResult<PathKind> path_kind(const std::filesystem::path& path);
FileResult<void> create_directories(const std::filesystem::path& path);
FileResult<void> remove_file(const std::filesystem::path& path);
FileResult<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
// As rename_file, but fails with EEXIST instead of replacing an existing `to`.
FileResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

enum class StdStream { Out, Err };
// Writes all of `text` to this process's standard output or error (to a Windows console as
// UTF-16, so that it shows as written).
FileResult<void> write_std(StdStream stream, std::string_view text);

enum class Access {
  // The file holds secrets: mode 0600; on Windows an access list of SYSTEM, Administrators, the
  // service account (NetworkService) and the writing account, nothing inherited.
  Private,
  Shared,
};

// Replaces `target` whole: creates its missing folders, unlinks a stale "<target>.tmp", creates it
// exclusively (no link followed), writes all, fsyncs, renames over the target and fsyncs the
// folder. Writers in one folder take turns (a lock on the folder, held from the unlink to the
// folder's sync), so no writer, in this process or another, renames a tmp it did not write.
// Errors: "create {}: {}" (a stale tmp that cannot be unlinked: the unlink's error), "write {}:
// {}", "fsync {}: {}", "rename {} -> {}: {}".
std::expected<void, std::string> replace_file(const std::filesystem::path& target, std::string_view content,
                                              Access access);

// Copies `from` into a new file `to` (replacing one there), executable by everyone when `from` is,
// and flushes it to disk.
FileResult<void> copy_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Puts `incoming` in place of `target`, keeping the file that was there under the name `aside`
// (none there yet) when `aside` is given. Where the OS allows it the target never stops naming
// a file: the old one is linked at `aside`, then `incoming` is renamed over the target in one
// step, so a crash at any moment leaves the old file or the new one. Where it does not (Windows:
// no rename over a running program; a file system without hard links) the target is renamed
// aside first. A failed install leaves the target as it was and no `aside`.
struct SwapError {
  enum class Step { Aside, Install } step;
  OsError error;
};
std::expected<void, SwapError> swap_in(const std::filesystem::path& incoming, const std::filesystem::path& target,
                                       const std::optional<std::filesystem::path>& aside);

// Whether a program is running from this file right now (writing it would fail as busy).
bool running_as_program(const std::filesystem::path& path);

// A new folder only this account can use, in the system's folder for temporary files, named
// `prefix` and a random part.
FileResult<std::filesystem::path> make_private_temp_folder(std::string_view prefix);

// An exclusive advisory lock on a file, held until the object goes or the process ends.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
  bool held() const { return fd_ >= 0; }

  // Opens (creating it, as Access::Private) and locks `path` without waiting. An unheld lock:
  // another process holds it.
  static FileResult<FileLock> try_lock(const std::filesystem::path& path);
  // The same, waiting while another process holds it.
  static FileResult<FileLock> lock(const std::filesystem::path& path);

 private:
  // A descriptor, or on Windows a HANDLE's value (INVALID_HANDLE_VALUE is -1 too).
  explicit FileLock(std::intptr_t fd) : fd_(fd) {}
  std::intptr_t fd_ = -1;
};

// The same replacement, telling which step failed on which path, for callers with texts of their own.
struct ReplaceError {
  enum class Step { CreateFolder, Create, Write, Fsync, Rename, FsyncFolder } step;
  std::filesystem::path path;  // the folder, the tmp file, or (rename, folder fsync) the target
  OsError error;
};
std::expected<void, ReplaceError> replace_file_steps(const std::filesystem::path& target, std::string_view content,
                                                     Access access);

// "<path>.tmp": the full file name with ".tmp" appended.
std::filesystem::path temp_sibling(const std::filesystem::path& path);

}  // namespace pellox_connect::platform

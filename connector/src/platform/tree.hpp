// Trees below an open root directory: every directory and file is reached from the root's
// handle by a relative path, and no link is followed on the way, so an object swapped for a
// link after it was checked is refused instead of opened. Only regular files are opened for
// reading; FIFOs, sockets and devices are told apart by their metadata and never opened.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.hpp"

namespace pellox_connect::platform {

#ifdef _WIN32
using NativeHandle = void*;  // a HANDLE
inline constexpr NativeHandle kNoHandle = nullptr;
#else
using NativeHandle = int;
inline constexpr NativeHandle kNoHandle = -1;
#endif

// An open descriptor (a handle on Windows); closed when it goes.
class Handle {
 public:
  Handle() = default;
  explicit Handle(NativeHandle fd) : fd_(fd) {}
  ~Handle();
  Handle(Handle&& o) noexcept : fd_(o.fd_) { o.fd_ = kNoHandle; }
  Handle& operator=(Handle&& o) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  NativeHandle native() const { return fd_; }
  explicit operator bool() const { return fd_ != kNoHandle; }

 private:
  NativeHandle fd_ = kNoHandle;
};

// The error numbers the tree's callers tell apart (errno values; Windows error codes there).
namespace tree_errors {
#ifdef _WIN32
inline constexpr int kLink = 681;      // ERROR_STOPPED_ON_SYMLINK: a link met where none may be
inline constexpr int kNotDir = 267;    // ERROR_DIRECTORY
inline constexpr int kNotFound = 2;    // ERROR_FILE_NOT_FOUND
#else
inline constexpr int kLink = 40;       // ELOOP
inline constexpr int kNotDir = 20;     // ENOTDIR
inline constexpr int kNotFound = 2;    // ENOENT
#endif
}  // namespace tree_errors

// What separates names in canonical paths and link targets; a text that begins with one is
// absolute.
#ifdef _WIN32
inline constexpr std::string_view kNameSeparators = "\\/";
#else
inline constexpr std::string_view kNameSeparators = "/";
#endif

// A path's text exactly as the tree reads its names: the native bytes (on Windows WTF-8, so a
// name with an unpaired surrogate still names its file).
std::string native_text(const std::filesystem::path& p);
// The other way: names joined by '/' as the tree gives them, as a path with native separators.
std::filesystem::path native_path(std::string_view text);

// Other: a FIFO, a socket or a device.
enum class EntryKind : uint8_t { File, Dir, Symlink, Other };

struct EntryMeta {
  EntryKind kind = EntryKind::File;
  uint64_t size = 0;
  int64_t mtime_secs = 0;  // whole seconds since 1970, the fraction dropped toward zero
  uint64_t device = 0;
  uint64_t inode = 0;
};

// The final absolute path of an existing object, every link resolved.
FileResult<std::filesystem::path> canonical_path(const std::filesystem::path& p);

// An object's metadata, links followed.
FileResult<EntryMeta> stat_path(const std::filesystem::path& p);

// Opens the directory at a canonical path; a link anywhere on it (the tree changed) is refused
// with ELOOP. The handle serves as the base of the opens below.
FileResult<Handle> open_root(const std::filesystem::path& canonical);

// `rel` is "" (the base itself) or names joined by '/' with no empty, "." or ".." name. A link
// met anywhere is ELOOP; a path above the base is refused (EXDEV).
// A directory to look names up in (no read access needed).
FileResult<Handle> open_dir_path(const Handle& base, std::string_view rel);
// A directory to read the entries of.
FileResult<Handle> open_dir_beneath(const Handle& base, std::string_view rel);

// One name in an open directory, never through a link.
FileResult<EntryMeta> stat_at(const Handle& dir, std::string_view name);
FileResult<EntryMeta> stat_handle(const Handle& h);
// A link's target as text. On Windows the final path of what the link leads to now
// (GetFinalPathNameByHandleW's \\?\C:\... form), or an error when that does not exist.
FileResult<std::string> read_link_at(const Handle& dir, std::string_view name);
// Opens one name for reading, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC (a link
// is ELOOP). The caller checks by stat_handle that it is a regular file before reading.
FileResult<Handle> open_file_at(const Handle& dir, std::string_view name);

// Reads at most `n` bytes at the current position; 0 is the end of the file.
FileResult<std::size_t> read_some(const Handle& h, char* buf, std::size_t n);

// Reads up to `cap` bytes (stopping at the end of the file) into `out`, replacing its content.
FileResult<void> read_up_to(const Handle& h, std::size_t cap, std::string& out);

// The entries of an open directory in the order the system lists them, read a slice at a
// time; "." and ".." never appear.
class DirReader {
 public:
  struct Entry {
    std::string_view name;          // valid until the next call to next()
    std::optional<EntryKind> kind;  // from the listing itself, when the file system gives it
  };
  explicit DirReader(Handle dir);
  DirReader(DirReader&&) noexcept = default;
  DirReader& operator=(DirReader&&) noexcept = default;
  // The next entry, or nothing at the end. An error ends the listing.
  FileResult<std::optional<Entry>> next();
  const Handle& handle() const { return dir_; }
  Handle release() && { return std::move(dir_); }

 private:
  Handle dir_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool done_ = false;
  std::string name_;  // Windows: the current entry's name, converted
};

// Tests: while one lives, the opens below a base walk one name at a time with O_NOFOLLOW, as on
// a kernel without openat2. Affects the calling thread only.
class ScopedNameByNameOpens {
 public:
  ScopedNameByNameOpens();
  ~ScopedNameByNameOpens();
  ScopedNameByNameOpens(const ScopedNameByNameOpens&) = delete;
  ScopedNameByNameOpens& operator=(const ScopedNameByNameOpens&) = delete;

 private:
  bool saved_;
};

}  // namespace pellox_connect::platform

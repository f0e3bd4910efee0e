/*
 * Opens, inspects, reads and lists objects below an open directory on Linux, refusing links on the
 * way. Directory opens go to openat2 and fall back to a walk with one openat per name when that
 * call is unavailable or a test asks for the walk. The fallback flag is shared by the whole
 * process and never cleared, while the test switch belongs to one thread. Relative paths and names
 * are checked before any system call. canonical_path and stat_path are the exceptions that follow
 * links, and open_root expects the result of the former.
 */
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/platform.hpp"
#include "platform/tree.hpp"

namespace pellox_connect::platform {

namespace {

thread_local bool t_name_by_name = false;
// Set once openat2 turns out to be missing (an old kernel, or a sandbox that filters it).
std::atomic<bool> g_no_openat2{false};

std::unexpected<OsError> fail(int code) { return std::unexpected(OsError{code, os_error_text(code)}); }
// Must come straight after the failed call, as another call in between may overwrite errno.
std::unexpected<OsError> fail_errno() { return fail(errno); }

EntryKind kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return EntryKind::Symlink;
  if (S_ISDIR(mode)) return EntryKind::Dir;
  if (S_ISREG(mode)) return EntryKind::File;
  return EntryKind::Other;
}

EntryMeta meta_of(const struct stat& st) {
  EntryMeta m;
  m.kind = kind_of(st.st_mode);
  m.size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
  // tv_sec is floored (1.5 s before 1970 is -2 s + 0.5 s); whole seconds drop the fraction
  // toward zero.
  m.mtime_secs = static_cast<int64_t>(st.st_mtim.tv_sec);
  // In the example above -2 becomes -1; exactly -2 s has no nanoseconds and stays.
  if (m.mtime_secs < 0 && st.st_mtim.tv_nsec > 0) m.mtime_secs += 1;
  m.device = static_cast<uint64_t>(st.st_dev);
  m.inode = static_cast<uint64_t>(st.st_ino);
  return m;
}

// One name: not empty, not "." or "..", no '/' or NUL.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// One pass over the bytes: deep paths are checked on every open.
bool plain_rel(std::string_view rel) {
  const char* p = rel.data();
  const char* const end = p + rel.size();
  while (p < end) {
    const char* start = p;
    while (p < end && *p != '/') {
      if (*p == '\0') return false;
      ++p;
    }
    const std::size_t len = static_cast<std::size_t>(p - start);
    // Length 0 catches a leading or doubled '/': in "a//b" the second name starts on a '/' and is
    // empty. "..." passes, being longer than two.
    if (len == 0 || (start[0] == '.' && (len == 1 || (len == 2 && start[1] == '.')))) return false;
    if (p < end && ++p == end) return false;  // a trailing '/'
  }
  return true;
}

bool is_link_at(int dir, const std::string& name) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// openat with O_NOFOLLOW; a link where a directory was asked for says ELOOP, as openat2 does.
int open_one(int dir, const std::string& name, int flags) {
  const int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  // With O_DIRECTORY and O_NOFOLLOW together the kernel reports a link as ENOTDIR, just like a
  // regular file, so a second look at the name tells them apart.
  if (fd < 0 && errno == ENOTDIR && (flags & O_DIRECTORY) && is_link_at(dir, name)) errno = ELOOP;
  return fd;
}

// The walk used without openat2 (and for paths longer than the kernel takes at once): one name
// at a time, each opened from the one before, at most two descriptors held.
FileResult<Handle> open_name_by_name(int base, std::string_view rel, int flags) {
  if (rel.empty()) {
    // "." gives a new descriptor with the access asked for, so a base opened with O_PATH can still
    // yield a directory that can be listed.
    const int fd = ::openat(base, ".", flags | O_CLOEXEC);
    if (fd < 0) return fail_errno();
    return Handle(fd);
  }
  Handle cur;
  int at = base;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rel.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string name(rel.substr(start, last ? std::string_view::npos : slash - start));
    // Names before the last are only passed through, and O_PATH needs no read permission on them.
    const int fd = open_one(at, name, last ? flags : (O_PATH | O_DIRECTORY));
    if (fd < 0) return fail_errno();
    // Closes the descriptor this name was opened from, so it has to follow the open. For "a/b/c",
    // a is closed once b is open; the base is never put in cur and stays the caller's.
    cur = Handle(fd);
    at = fd;
    if (last) return cur;
    start = slash + 1;
  }
}

// Done covers success and ordinary errors alike, with the result in `out`. Missing and TooLong
// leave `out` untouched, and the caller has to open another way.
enum class Openat2 { Done, Missing, TooLong };

// openat2 beneath `base` with no link followed. No O_NOFOLLOW: with O_PATH it would hand back
// the link itself; RESOLVE_NO_SYMLINKS refuses a trailing link with ELOOP as one on the way.
Openat2 try_openat2(int base, const std::string& path, int flags, FileResult<Handle>& out) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // Attempts 0 to 15 may be repeated, so there are at most 17 calls; after that EAGAIN or EINTR is
  // returned like any other error.
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, base, path.c_str(), &how, sizeof how);
    if (fd >= 0) {
      out = Handle(static_cast<int>(fd));
      return Openat2::Done;
    }
    const int e = errno;
    // EAGAIN: a concurrent rename raced the lookup; it is safe to try again.
    if ((e == EAGAIN || e == EINTR) && attempt < 16) continue;
    // A sandbox filter may answer EPERM instead of ENOSYS, and E2BIG means the kernel does not
    // accept this struct.
    if (e == ENOSYS || e == E2BIG || e == EPERM) {
      // Relaxed order is enough: the flag guards no other data, and a thread that sees it late
      // only makes one more failing call.
      g_no_openat2.store(true, std::memory_order_relaxed);
      return Openat2::Missing;
    }
    if (e == ENAMETOOLONG) return Openat2::TooLong;
    out = fail(e);
    return Openat2::Done;
  }
}

FileResult<Handle> open_beneath(const Handle& base, std::string_view rel, int flags) {
  // Checked first so that both ways of opening accept the same paths. EXDEV is what
  // RESOLVE_BENEATH gives for a path that leaves the base; here it also covers empty names and NUL
  // bytes.
  if (!plain_rel(rel)) return fail(EXDEV);
  if (t_name_by_name || g_no_openat2.load(std::memory_order_relaxed)) return open_name_by_name(base.native(), rel, flags);
  FileResult<Handle> out = fail(EINVAL);
  // openat2 does not take an empty path, so the base itself is asked for as ".".
  switch (try_openat2(base.native(), rel.empty() ? std::string(".") : std::string(rel), flags, out)) {
    case Openat2::Done: return out;
    case Openat2::Missing: return open_name_by_name(base.native(), rel, flags);
    case Openat2::TooLong: break;
  }
  // Longer than one lookup takes: pieces that fit, each opened beneath the one before.
  constexpr std::size_t kPiece = PATH_MAX / 2;
  const std::string_view whole = rel;
  Handle cur;
  int at = base.native();
  while (rel.size() > kPiece) {
    // With a PATH_MAX of 4096 a piece is at most 2048 bytes: the search starts at index 2048, and
    // a '/' found there has 2048 bytes before it. If none is found, a single name is longer than
    // that.
    std::size_t cut = rel.rfind('/', kPiece);
    if (cut == std::string_view::npos || cut == 0) return fail(ENAMETOOLONG);
    if (try_openat2(at, std::string(rel.substr(0, cut)), O_PATH | O_DIRECTORY, out) != Openat2::Done) {
      // Starts over from the base with the whole path, since `rel` may already have lost its first
      // pieces.
      return open_name_by_name(base.native(), whole, flags);
    }
    if (!out) return out;
    cur = std::move(*out);
    at = cur.native();
    rel.remove_prefix(cut + 1);
  }
  // `rel` cannot be empty here: plain_rel refused a trailing '/', so a name follows each cut.
  if (try_openat2(at, std::string(rel), flags, out) != Openat2::Done) {
    return open_name_by_name(base.native(), whole, flags);
  }
  return out;
}

}  // namespace

Handle::~Handle() {
  if (fd_ >= 0) ::close(fd_);
}

Handle& Handle::operator=(Handle&& o) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

std::string native_text(const std::filesystem::path& p) { return p.native(); }

std::filesystem::path native_path(std::string_view text) { return std::filesystem::path(std::string(text)); }

FileResult<std::filesystem::path> canonical_path(const std::filesystem::path& p) {
  // Given a null buffer, realpath allocates the result with malloc, so free has to release it.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(p.c_str(), nullptr), &std::free);
  if (!resolved) return fail_errno();
  return std::filesystem::path(resolved.get());
}

FileResult<EntryMeta> stat_path(const std::filesystem::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return fail_errno();
  return meta_of(st);
}

FileResult<Handle> open_root(const std::filesystem::path& canonical) {
  const std::string& text = canonical.native();
  // A relative path would be looked up from the current directory, and a NUL would cut the text
  // short in c_str().
  if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos) return fail(EINVAL);
  const int flags = O_PATH | O_DIRECTORY;
  if (!t_name_by_name && !g_no_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    // RESOLVE_BENEATH is left out because it refuses absolute paths.
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
      const long fd = ::syscall(SYS_openat2, AT_FDCWD, text.c_str(), &how, sizeof how);
      if (fd >= 0) return Handle(static_cast<int>(fd));
      const int e = errno;
      if ((e == EAGAIN || e == EINTR) && attempt < 16) continue;
      if (e == ENOSYS || e == E2BIG || e == EPERM) {
        g_no_openat2.store(true, std::memory_order_relaxed);
        break;
      }
      // Only this path is too long, so openat2 stays on for others and the walk from "/" takes
      // over.
      if (e == ENAMETOOLONG) break;
      return fail(e);
    }
  }
  Handle top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top) return fail_errno();
  // A canonical path has no empty, "." or ".." name; anything else is refused by the walk.
  std::string_view rel(text);
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  if (!plain_rel(rel)) return fail(EINVAL);
  // For "/" nothing is left in `rel`, and the walk opens "." in the top directory.
  return open_name_by_name(top.native(), rel, flags);
}

FileResult<Handle> open_dir_path(const Handle& base, std::string_view rel) {
  return open_beneath(base, rel, O_PATH | O_DIRECTORY);
}

FileResult<Handle> open_dir_beneath(const Handle& base, std::string_view rel) {
  // getdents64 fails on an O_PATH descriptor, so a directory to be listed is opened for reading.
  return open_beneath(base, rel, O_RDONLY | O_DIRECTORY);
}

FileResult<EntryMeta> stat_at(const Handle& dir, std::string_view name) {
  if (!plain_name(name)) return fail(EINVAL);
  struct stat st;
  if (::fstatat(dir.native(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno();
  return meta_of(st);
}

FileResult<EntryMeta> stat_handle(const Handle& h) {
  struct stat st;
  if (::fstat(h.native(), &st) != 0) return fail_errno();
  return meta_of(st);
}

FileResult<std::string> read_link_at(const Handle& dir, std::string_view name) {
  if (!plain_name(name)) return fail(EINVAL);
  const std::string n(name);
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t len = ::readlinkat(dir.native(), n.c_str(), buf.data(), buf.size());
    if (len < 0) return fail_errno();
    // readlinkat cuts a long target without an error, so a full buffer may hold only part of it. A
    // target of exactly 256 bytes is read again with 512.
    if (static_cast<std::size_t>(len) < buf.size()) {
      buf.resize(static_cast<std::size_t>(len));
      return buf;
    }
    if (buf.size() >= PATH_MAX * 4) return fail(ENAMETOOLONG);
    buf.resize(buf.size() * 2);
  }
}

FileResult<Handle> open_file_at(const Handle& dir, std::string_view name) {
  if (!plain_name(name)) return fail(EINVAL);
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  const int fd =
      ::openat(dir.native(), std::string(name).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail_errno();
  return Handle(fd);
}

FileResult<std::size_t> read_some(const Handle& h, char* buf, std::size_t n) {
  // Only an interrupted call is repeated; a short count is passed on, and read_up_to does the
  // looping.
  for (;;) {
    const ssize_t got = ::read(h.native(), buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fail_errno();
  }
}

DirReader::DirReader(Handle dir) : dir_(std::move(dir)), buf_(32 * 1024) {}

// Hands out the records between pos_ and end_, then refills the buffer. An error is returned once;
// done_ makes later calls report the end without asking the system again.
FileResult<std::optional<DirReader::Entry>> DirReader::next() {
  for (;;) {
    while (pos_ < end_) {
      auto* d = reinterpret_cast<const struct dirent64*>(buf_.data() + pos_);
      // Moves on before the name is tested, so skipping "." or ".." cannot loop on the same
      // record.
      pos_ += d->d_reclen;
      const std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      Entry e{name, std::nullopt};
      switch (d->d_type) {
        case DT_REG: e.kind = EntryKind::File; break;
        case DT_DIR: e.kind = EntryKind::Dir; break;
        case DT_LNK: e.kind = EntryKind::Symlink; break;
        case DT_FIFO:
        case DT_SOCK:
        case DT_CHR:
        case DT_BLK: e.kind = EntryKind::Other; break;
        // Some file systems give DT_UNKNOWN; the kind then stays empty and has to come from
        // stat_at.
        default: break;
      }
      return std::optional<Entry>(e);
    }
    if (done_) return std::optional<Entry>();
    const ssize_t n = ::getdents64(dir_.native(), buf_.data(), buf_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      done_ = true;
      return fail_errno();
    }
    if (n == 0) {
      done_ = true;
      return std::optional<Entry>();
    }
    pos_ = 0;
    end_ = static_cast<std::size_t>(n);
  }
}

// Saving the earlier value lets scopes nest: when an inner one ends, the outer one still applies.
ScopedNameByNameOpens::ScopedNameByNameOpens() : saved_(t_name_by_name) { t_name_by_name = true; }
ScopedNameByNameOpens::~ScopedNameByNameOpens() { t_name_by_name = saved_; }

}  // namespace pellox_connect::platform

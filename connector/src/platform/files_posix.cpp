#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/new_file.hpp"
#include "platform/platform.hpp"

namespace pellox_connect::platform {

namespace {

OsError last_error() {
  const int code = errno;
  return OsError{code, os_error_text(code)};
}

std::unexpected<OsError> fail_errno() { return std::unexpected(last_error()); }

// Closes on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

FileResult<void> write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (n == 0) return std::unexpected(OsError{0, "failed to write whole buffer"});
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::filesystem::path folder_of(const std::filesystem::path& p) {
  auto parent = p.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

FileResult<void> write_std(StdStream stream, std::string_view text) {
  return write_all(stream == StdStream::Err ? STDERR_FILENO : STDOUT_FILENO, text);
}

bool OsError::not_found() const { return code == ENOENT; }

namespace {

// Reads an open file whole, to kMaxReadBytes, after read_file's checks on its metadata.
FileResult<std::string> read_opened(int fd, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return std::unexpected(OsError{EISDIR, os_error_text(EISDIR)});
  if (!S_ISREG(st.st_mode)) return std::unexpected(OsError{0, "not a regular file"});
  std::string out;
  // The size is a hint only: the file may grow while it is read.
  out.reserve(std::min<std::size_t>(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)), kMaxReadBytes) + 1);
  char buf[16384];
  for (;;) {
    const std::size_t want = std::min(sizeof buf, kMaxReadBytes + 1 - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxReadBytes) return std::unexpected(OsError{0, "larger than the 64 MiB limit"});
  }
  return out;
}

}  // namespace

FileResult<std::string> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return fail_errno();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_errno();
  return read_opened(fd.get(), st);
}

std::expected<std::string, TrustedReadError> read_trusted_file(const std::filesystem::path& path) {
  const auto failed = [](OsError e) { return std::unexpected(TrustedReadError{false, std::move(e)}); };
  const auto untrusted = [](std::string why) { return std::unexpected(TrustedReadError{true, OsError{0, std::move(why)}}); };
  // A link is looked at itself first: whoever owns it picks the file it leads to, and that file
  // may well be one of ours.
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0) return failed(last_error());
  const bool is_link = S_ISLNK(link.st_mode);
  if (is_link && link.st_uid != ::geteuid() && link.st_uid != 0)
    return untrusted(fmt::format("a symbolic link owned by uid {}, neither this process's user (uid {}) nor root",
                                 link.st_uid, ::geteuid()));
  // The checks are made on the file that was opened, so a swap after them changes nothing; what
  // was no link when looked at is not followed when opened.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (is_link ? 0 : O_NOFOLLOW)));
  if (fd.get() < 0) return failed(last_error());
  if (is_link) {
    // Still the link whose owner was checked.
    struct stat again {};
    if (::lstat(path.c_str(), &again) != 0 || again.st_dev != link.st_dev || again.st_ino != link.st_ino)
      return untrusted("a symbolic link replaced while it was opened");
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(last_error());
  if (S_ISREG(st.st_mode)) {
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
      return untrusted(fmt::format("owned by uid {}, neither this process's user (uid {}) nor root", st.st_uid,
                                   ::geteuid()));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      return untrusted(fmt::format("writable by {} (mode {:04o})", (st.st_mode & S_IWOTH) ? "others" : "its group",
                                   st.st_mode & 07777));
  }
  auto text = read_opened(fd.get(), st);
  if (!text) return failed(std::move(text.error()));
  return std::move(*text);
}

bool OsError::missing() const { return code == ENOENT || code == ENOTDIR; }

bool has_metadata(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

FileResult<PathKind> path_kind(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return PathKind::Missing;
    return fail_errno();
  }
  if (S_ISREG(st.st_mode)) return PathKind::File;
  if (S_ISDIR(st.st_mode)) return PathKind::Dir;
  return PathKind::Other;
}

FileResult<void> create_directories(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(OsError{ec.value(), os_error_text(ec.value())});
  return {};
}

FileResult<void> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return fail_errno();
  return {};
}

FileResult<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail_errno();
  return {};
}

FileResult<void> copy_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail_errno();
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return fail_errno();
  if (!S_ISREG(st.st_mode)) return std::unexpected(OsError{EINVAL, os_error_text(EINVAL)});
  ::unlink(to.c_str());
  auto out = NewFile::create(to, (st.st_mode & S_IXUSR) != 0);
  if (!out) return std::unexpected(std::move(out.error()));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (n == 0) break;
    if (auto w = out->write(std::span<const char>(buf, static_cast<std::size_t>(n))); !w) return w;
  }
  return out->sync();
}

std::expected<void, SwapError> swap_in(const std::filesystem::path& incoming, const std::filesystem::path& target,
                                       const std::optional<std::filesystem::path>& aside) {
  bool renamed_aside = false;
  if (aside && ::link(target.c_str(), aside->c_str()) != 0) {
    // No hard links here: the old order, with its moment without a target.
    if (::rename(target.c_str(), aside->c_str()) != 0) return std::unexpected(SwapError{SwapError::Step::Aside, last_error()});
    renamed_aside = true;
  }
  if (::rename(incoming.c_str(), target.c_str()) != 0) {
    const OsError e = last_error();
    if (renamed_aside) {
      (void)::rename(aside->c_str(), target.c_str());
    } else if (aside) {
      (void)::unlink(aside->c_str());
    }
    return std::unexpected(SwapError{SwapError::Step::Install, e});
  }
  return {};
}

FileResult<std::filesystem::path> make_private_temp_folder(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return fail_errno();  // mode 0700
  return std::filesystem::path(pattern);
}

bool running_as_program(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == ETXTBSY;
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

FileResult<int> lock_file(const std::filesystem::path& path, bool wait) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail_errno();
  while (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    if (errno == EINTR) continue;
    const OsError e = last_error();
    ::close(fd);
    if (e.code == EWOULDBLOCK) return -1;
    return std::unexpected(e);
  }
  return fd;
}

}  // namespace

FileResult<FileLock> FileLock::try_lock(const std::filesystem::path& path) {
  auto fd = lock_file(path, false);
  if (!fd) return std::unexpected(fd.error());
  return *fd < 0 ? FileLock() : FileLock(*fd);
}

FileResult<FileLock> FileLock::lock(const std::filesystem::path& path) {
  auto fd = lock_file(path, true);
  if (!fd) return std::unexpected(fd.error());
  return FileLock(*fd);
}

std::expected<void, ReplaceError> replace_file_steps(const std::filesystem::path& target, std::string_view content,
                                                     Access access) {
  using Step = ReplaceError::Step;
  const auto fail = [](Step step, const std::filesystem::path& path, OsError e) {
    return std::unexpected(ReplaceError{step, path, std::move(e)});
  };
  const auto tmp = temp_sibling(target);
  const auto parent = target.parent_path();
  if (!parent.empty()) {
    if (auto r = platform::create_directories(parent); !r) return fail(Step::CreateFolder, parent, r.error());
  }
  // Writers of this folder take turns until the rename is synced: two processes saving one file
  // (a foreground run beside the service) would otherwise share the tmp, and one could rename
  // the other's half-written tmp into place. A folder that cannot be opened or locked (a file
  // system without locks) leaves the writer on its own.
  const auto folder = folder_of(target);
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) {
    while (::flock(dir.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  // A stale tmp may be anything (a link planted by someone else included): remove it and
  // create a fresh one that cannot follow a link. One that cannot be removed is reported as it is.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(Step::Create, tmp, last_error());
  const mode_t mode = access == Access::Private ? 0600 : 0644;
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail(Step::Create, tmp, last_error());
  if (auto r = write_all(fd.get(), content); !r) return fail(Step::Write, tmp, r.error());
  if (::fsync(fd.get()) != 0) return fail(Step::Fsync, tmp, last_error());
  fd.close();
  if (auto r = rename_file(tmp, target); !r) return fail(Step::Rename, target, r.error());
  // The rename is durable only once the folder's entry is on disk. A folder we may not open, or
  // a file system that cannot sync folders, leaves the (already complete) replacement as it is.
  if (dir.get() >= 0 && ::fsync(dir.get()) != 0 && errno != EINVAL) return fail(Step::FsyncFolder, folder, last_error());
  return {};
}

FileResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return fail_errno();
  // A file system without the flag: a hard link is just as unable to replace, then the old
  // name goes.
  if (::link(from.c_str(), to.c_str()) != 0) return fail_errno();
  if (::unlink(from.c_str()) != 0) return fail_errno();
  return {};
}

}  // namespace pellox_connect::platform

// Test helpers for code that reads the environment and the file system: a scoped environment
// change, a temporary folder removed at the end, and a child process run as an unprivileged
// user (CI runs as root, which ignores file permissions). On Windows only the environment, the
// temporary folder and the file helpers exist, with a named pipe where POSIX has a FIFO.
#pragma once

#ifdef _WIN32
#include <process.h>
#include <stdlib.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace pellox_testing {

// Sets or unsets variables; restores every touched variable when it goes out of scope.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        put(name, *old);
      } else {
        drop(name);
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    put(name, value);
  }
  void unset(const std::string& name) {
    remember(name);
    drop(name);
  }

 private:
#ifdef _WIN32
  // Sets the OS's variable (from UTF-8) and the C runtime's copy alike; the runtime removes a
  // variable given the empty value, so that one is set on the OS's side.
  static std::wstring wide(const std::string& s) {
    std::wstring w(s.size(), L'\0');
    w.resize(static_cast<std::size_t>(
        ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), static_cast<int>(w.size()))));
    return w;
  }
  static void put(const std::string& name, const std::string& value) {
    ::_wputenv_s(wide(name).c_str(), wide(value).c_str());
    if (value.empty()) ::SetEnvironmentVariableW(wide(name).c_str(), L"");
  }
  static void drop(const std::string& name) { ::_wputenv_s(wide(name).c_str(), L""); }
#else
  static void put(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
  static void drop(const std::string& name) { ::unsetenv(name.c_str()); }
#endif
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("pellox-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
#ifdef _WIN32
    remove_each_once(path_);
#else
    std::filesystem::remove_all(path_, ec);
#endif
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
#ifdef _WIN32
  // Not remove_all: libstdc++'s goes round for ever on a file whose deletion succeeds but stays
  // pending while another handle holds it open (still listed, so deleted again, and again).
  // Here each entry is deleted once, and what cannot go yet stays behind. A link to a folder is
  // removed, never walked.
  static void remove_each_once(const std::filesystem::path& p) {
    const DWORD attrs = ::GetFileAttributesW(p.c_str());
    std::error_code ec;
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) &&
        !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
      for (std::filesystem::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec))
        remove_each_once(it->path());
    }
    std::filesystem::remove(p, ec);
  }
#endif
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file of `size` zero bytes that takes no room on disk (a reader's size cap is met without
// writing that much).
inline void write_sparse_file(const std::filesystem::path& p, std::uintmax_t size) {
  write_file(p, "");
  std::filesystem::resize_file(p, size);
}

#ifdef _WIN32

// A named pipe, the Windows FIFO: a reader that does not look at what it opened waits on it
// forever. Each open connects one of its listening instances at once; an instance serves one.
class NamedPipe {
 public:
  explicit NamedPipe(int instances = 16) {
    std::random_device rd;
    path_ = L"\\\\.\\pipe\\pellox-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(rd());
    for (int i = 0; i < instances; ++i) {
      HANDLE h = ::CreateNamedPipeW(path_.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                                    PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
      if (h != INVALID_HANDLE_VALUE) instances_.push_back(h);
    }
  }
  ~NamedPipe() { close(); }
  NamedPipe(const NamedPipe&) = delete;
  NamedPipe& operator=(const NamedPipe&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Ends every instance: a reader waiting on one sees the pipe end.
  void close() {
    for (HANDLE h : instances_) ::CloseHandle(h);
    instances_.clear();
  }

 private:
  std::filesystem::path path_;
  std::vector<HANDLE> instances_;
};

// Runs `fn` on a thread and gives its result, or nothing when it was still waiting after the
// limit: then the pipe is ended, which lets a reader blocked on it go.
template <class F>
std::optional<std::invoke_result_t<F>> without_blocking_on(NamedPipe& pipe, F fn) {
  auto done = std::async(std::launch::async, std::move(fn));
  if (done.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return done.get();
  pipe.close();
  done.get();
  return std::nullopt;
}

#else

// Whether a process still runs: a zombie nobody has reaped yet (a container's first process may
// not reap) counts as gone.
inline bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty()) return false;
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

// The uid and gid of "nobody", if the system has it.
inline std::optional<std::pair<uid_t, gid_t>> nobody() {
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) return std::nullopt;
  return std::make_pair(pw->pw_uid, pw->pw_gid);
}

// Runs `fn` in a forked child after `prepare` (which says whether the child may go on) and
// returns the text it produced; nothing when the child could not run. Only synchronous code
// belongs in either (the child has none of the parent's threads). The child writes its text to
// descriptor 3.
inline std::optional<std::string> run_in_child(const std::function<bool()>& prepare,
                                               const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    if (::dup2(fds[1], 3) != 3) ::_exit(2);
    if (fds[0] != 3) ::close(fds[0]);
    if (fds[1] != 3) ::close(fds[1]);
    if (!prepare()) ::_exit(2);
    const std::string out = fn();
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::write(3, out.data() + done, out.size() - done);
      if (n <= 0) ::_exit(3);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// Runs `fn` in a forked child under the uid of "nobody" (when running as root); see run_in_child.
inline std::optional<std::string> run_unprivileged(const std::function<std::string()>& fn) {
  const auto who = nobody();
  return run_in_child(
      [&] { return ::geteuid() != 0 || (who && ::setgid(who->second) == 0 && ::setuid(who->first) == 0); }, fn);
}

// Makes a FIFO at `p` (a file a careless reader would wait on forever).
inline void make_fifo(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  ::mkfifo(p.c_str(), 0600);
}

// Runs `fn` on a thread and gives its result, or nothing when it was still waiting after the
// limit: then the FIFO at `fifo` is opened for writing, which lets a reader blocked on it go.
template <class F>
std::optional<std::invoke_result_t<F>> without_blocking_on(const std::filesystem::path& fifo, F fn) {
  auto done = std::async(std::launch::async, std::move(fn));
  if (done.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return done.get();
  const int fd = ::open(fifo.c_str(), O_WRONLY);
  if (fd >= 0) ::close(fd);
  done.get();
  return std::nullopt;
}
#endif

}  // namespace pellox_testing

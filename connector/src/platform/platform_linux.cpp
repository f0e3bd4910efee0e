#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <iostream>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "platform/platform.hpp"
#include "runtime/log.hpp"

namespace pellox_connect::platform {

std::optional<std::string> env_var(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr || !is_utf8(v)) return std::nullopt;
  return std::string(v);
}

void set_env_var(std::string_view name, std::string_view value) {
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

std::filesystem::path program_files_fallback() { return "/opt"; }
std::filesystem::path program_data_fallback() { return "/var/lib"; }
std::string_view executable_name() { return "pellox-connect"; }
bool same_entry_name(std::string_view a, std::string_view b) { return a == b; }

std::string_view os_name() { return "linux"; }

std::string_view arch_name() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

long process_id() { return static_cast<long>(::getpid()); }

bool process_alive(long pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void exit_now(int status) {
  pellox_channel::log::flush();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // Skips static destructors (other threads may still run) but runs the at_quick_exit cleanups.
  std::quick_exit(status);
}

void on_exit_now(void (*cleanup)()) { std::at_quick_exit(cleanup); }

void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

ClosedStreams fill_closed_standard_streams() {
  ClosedStreams closed;
  // Opened in order, each open takes the lowest free descriptor: the closed one.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    (fd == 0 ? closed.in : fd == 1 ? closed.out : closed.err) = true;
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  return closed;
}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

// glibc gives threads that meet on a lock arenas of their own, up to eight per core; rows made
// on one thread and freed on another leave each of them partly used, and a trim cannot hand back
// a page that holds one live object. Four arenas keep the allocation of parallel jobs apart
// enough (measured: the same CPU per row) and what stays resident after them near idle.
[[maybe_unused]] const bool arenas_capped = ::mallopt(M_ARENA_MAX, 4) == 1;

// A thread arena's free top goes back to the system only when a free leaves it above the trim
// threshold, which by default grows with the largest block freed (up to 64 MiB); malloc_trim
// hands back free blocks but leaves those tops alone. After parallel jobs each arena kept several
// MiB. Fixed thresholds bound what a top keeps; blocks up to 32 MiB still come from the arenas,
// as under the grown threshold, and a megabyte of pad spares the next batch most page faults.
[[maybe_unused]] const bool mmap_threshold_fixed = ::mallopt(M_MMAP_THRESHOLD, 32 << 20) == 1;
[[maybe_unused]] const bool trim_threshold_fixed = ::mallopt(M_TRIM_THRESHOLD, 4 << 20) == 1;
[[maybe_unused]] const bool top_padded = ::mallopt(M_TOP_PAD, 1 << 20) == 1;

void release_free_memory() { ::malloc_trim(0); }

std::optional<std::string> system_host_name() {
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return std::nullopt;
  std::string name(buf.data());
  if (name.empty() || !is_utf8(name)) return std::nullopt;
  return name;
}

std::string os_error_text(int code) {
  std::array<char, 256> buf{};
  // GNU strerror_r returns the message, which may or may not live in buf.
  const char* text = ::strerror_r(code, buf.data(), buf.size());
  return fmt::format("{} (os error {})", text, code);
}

std::string os_error_text(const std::error_code& ec) { return os_error_text(ec.value()); }

std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

std::filesystem::path utf8_path(std::string_view utf8) { return std::filesystem::path(utf8); }

}  // namespace pellox_connect::platform

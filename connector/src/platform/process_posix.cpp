#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/platform.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace pellox_connect::platform {

namespace {

using Clock = std::chrono::steady_clock;

OsError os_error(int code) { return OsError{code, os_error_text(code)}; }

// Owns the spawn attribute objects for the length of one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int error = 0;

  explicit SpawnSetup(const ProcessSpec& spec) {
    if ((error = posix_spawn_file_actions_init(&actions)) != 0) return;
    if ((error = posix_spawnattr_init(&attr)) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return;
    }
    ready = true;
    if (spec.stdout_to == ChildOutput::Null)
      error = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (!error && spec.stderr_to == ChildOutput::Null)
      error = posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Whatever else we hold (the channel's sockets, log and state files) stays ours: a child
    // that hangs must not keep a connection open.
    if (!error) error = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    // The child starts with no blocked signals and every disposition at its default, whatever
    // this process changed for itself.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // Under a time-out the child leads its own process group, so what it starts goes with it.
    if (spec.timeout) flags |= POSIX_SPAWN_SETPGROUP;
    if (!error) error = posix_spawnattr_setsigmask(&attr, &none);
    if (!error) error = posix_spawnattr_setsigdefault(&attr, &all);
    if (!error) error = posix_spawnattr_setpgroup(&attr, 0);
    if (!error) error = posix_spawnattr_setflags(&attr, flags);
  }
  ~SpawnSetup() {
    if (!ready) return;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

 private:
  bool ready = false;
};

ExitStatus decode(int wstatus) {
  ExitStatus s;
  if (WIFSIGNALED(wstatus)) {
    s.kind = ExitStatus::Kind::Signalled;
    s.code = static_cast<uint32_t>(WTERMSIG(wstatus));
    s.core_dumped = WCOREDUMP(wstatus);
  } else {
    s.code = static_cast<uint32_t>(WEXITSTATUS(wstatus));
  }
  return s;
}

// Blocks until the child has ended and is reaped.
FileResult<ExitStatus> reap(pid_t pid) {
  for (;;) {
    int wstatus = 0;
    const pid_t r = ::waitpid(pid, &wstatus, 0);
    if (r == pid) return decode(wstatus);
    if (r < 0 && errno == EINTR) continue;
    return std::unexpected(os_error(errno));
  }
}

// Waits until the child ends or the deadline passes; true when it has ended (not yet reaped).
FileResult<bool> wait_exit(pid_t pid, Clock::time_point deadline) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{pidfd, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, 60'000)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        const int code = errno;
        ::close(pidfd);
        return std::unexpected(os_error(code));
      }
      if (r > 0) {
        ::close(pidfd);
        return true;
      }
      if (Clock::now() >= deadline) {
        ::close(pidfd);
        return false;
      }
    }
  }
  // Kernels without pidfd: look, without reaping, every few milliseconds.
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (info.si_pid == pid) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

std::string system_program(std::string_view name) { return std::string(name); }

std::string exit_status_text(const ExitStatus& status) {
  if (status.kind == ExitStatus::Kind::Exited) {
    if (status.code & 0x80000000u) return fmt::format("exit code: 0x{:x}", status.code);
    return fmt::format("exit code: {}", status.code);
  }
  const char* abbrev = ::sigabbrev_np(static_cast<int>(status.code));
  std::string text = abbrev ? fmt::format("signal: {} (SIG{})", status.code, abbrev)
                            : fmt::format("signal: {}", status.code);
  if (status.core_dumped) text += " (core dumped)";
  return text;
}

FileResult<ProcessOutcome> run_process(const ProcessSpec& spec) {
  std::vector<char*> argv;
  argv.reserve(spec.args.size() + 2);
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  SpawnSetup setup(spec);
  if (setup.error != 0) return std::unexpected(os_error(setup.error));
  const auto deadline = spec.timeout ? Clock::now() + *spec.timeout : Clock::time_point::max();
  pid_t pid = -1;
  const bool bare = spec.program.find('/') == std::string::npos;
  const int rc = bare ? ::posix_spawnp(&pid, spec.program.c_str(), &setup.actions, &setup.attr, argv.data(), environ)
                      : ::posix_spawn(&pid, spec.program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) return std::unexpected(os_error(rc));

  ProcessOutcome outcome;
  if (spec.timeout) {
    auto ended = wait_exit(pid, deadline);
    if (!ended || !*ended) {
      // Never left running: the whole group goes, then the child is reaped.
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      outcome.timed_out = ended.has_value();
      auto status = reap(pid);
      if (!ended) return std::unexpected(ended.error());
      if (!status) return std::unexpected(status.error());
      outcome.status = *status;
      return outcome;
    }
  }
  auto status = reap(pid);
  if (!status) return std::unexpected(status.error());
  outcome.status = *status;
  return outcome;
}

}  // namespace pellox_connect::platform

// pellox-test-supervisor: stands in for the service manager's recovery actions in tests. It
// launches `<exe> run`, launches it again when it exits with status 0 (a restart the connector
// asked for) or, with --relaunch-on-failure, after any exit, and stops after --max-launches.
// Each launch is announced on standard output as "pellox-test-supervisor: launch N", then
// "... child N pid P", and each end as "... exit S" (128 + the signal for a killed one); the end as
// "pellox-test-supervisor: done after N launches, last exit S". SIGTERM or SIGINT is passed on to
// the running connector and ends the supervision after it exits.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

volatile sig_atomic_t g_stop = 0;
volatile pid_t g_child = 0;

extern "C" void on_signal(int sig) {
  g_stop = 1;
  if (g_child > 0) ::kill(g_child, sig);
}

void say(const std::string& line) {
  const std::string text = "pellox-test-supervisor: " + line + "\n";
  (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

int usage() {
  std::fputs("usage: pellox-test-supervisor --exe PATH [--max-launches N] [--relaunch-on-failure]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string exe;
  long max_launches = 10;
  bool on_failure = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--exe" && i + 1 < argc) {
      exe = argv[++i];
    } else if (a == "--max-launches" && i + 1 < argc) {
      max_launches = std::strtol(argv[++i], nullptr, 10);
    } else if (a == "--relaunch-on-failure") {
      on_failure = true;
    } else {
      return usage();
    }
  }
  if (exe.empty() || max_launches < 1) return usage();

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);

  long launches = 0;
  int last = 0;
  while (!g_stop && launches < max_launches) {
    ++launches;
    say("launch " + std::to_string(launches));
    std::vector<char*> child_argv{exe.data(), const_cast<char*>("run"), nullptr};
    pid_t pid = 0;
    if (const int rc = ::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, child_argv.data(), environ); rc != 0) {
      say(std::string("spawn failed: ") + std::strerror(rc));
      last = 127;
      break;
    }
    g_child = pid;
    say("child " + std::to_string(launches) + " pid " + std::to_string(pid));
    if (g_stop) ::kill(pid, SIGTERM);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    g_child = 0;
    last = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    say("exit " + std::to_string(last));
    if (last != 0 && !on_failure) break;
  }
  say("done after " + std::to_string(launches) + " launches, last exit " + std::to_string(last));
  return 0;
}

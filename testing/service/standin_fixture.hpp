// Test helpers for the service commands and host: a temporary host (install and data roots, the
// service-manager stand-in, the fake system tools first on PATH), the stand-in's journal and
// database as values, child processes run to their end with their output, and waits decided by
// events under generous limits.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "env_dir.hpp"
#include "protocol/json.hpp"

extern char** environ;

namespace pellox_testing {

namespace service_json = pellox_channel::protocol::json;

struct ProcessResult {
  bool exited = false;  // false: killed by a signal (`status` is its number) or timed out
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `program` with `args` in this process's environment; kills it after `limit`.
inline ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                                 std::chrono::seconds limit = std::chrono::seconds(120)) {
  ProcessResult result;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    result.err = "spawn failed";
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  bool killed = false;
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 && !killed) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    if (::poll(fds, 2, killed ? 1000 : static_cast<int>(std::min<long>(left.count(), 1000))) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && !killed) {
    result.exited = true;
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.status = WTERMSIG(status);
  }
  return result;
}

// Polls `ready` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& ready, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Orphaned descendants (the service processes the stand-in starts) become this process's
// children, so their ends can be waited for.
inline void adopt_orphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

// The end of a child or adopted process: its wait status, or nothing after `limit`.
inline std::optional<int> wait_for_exit(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::optional<int> status;
  eventually(
      [&] {
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) == pid) status = st;
        return status.has_value();
      },
      limit);
  return status;
}

struct JournalEntry {
  uint64_t pid = 0;
  std::string call;
  service_json::Value args;
  std::optional<uint64_t> error;  // absent: the call succeeded
  service_json::Value line;       // the whole line
};

inline std::vector<JournalEntry> read_journal(const std::filesystem::path& standin) {
  std::vector<JournalEntry> out;
  const std::string text = read_file(standin / "journal.jsonl");
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    auto doc = service_json::Document::parse(text.substr(start, end - start));
    start = end + 1;
    if (!doc) continue;
    JournalEntry e;
    e.line = service_json::Value::from(doc->root());
    if (auto* p = e.line.find("pid")) e.pid = std::get<uint64_t>(p->v);
    if (auto* c = e.line.find("call")) e.call = std::get<std::string>(c->v);
    if (auto* a = e.line.find("args")) e.args = *a;
    if (auto* er = e.line.find("error")) e.error = std::get<uint64_t>(er->v);
    out.push_back(std::move(e));
  }
  return out;
}

// A text or number member of a JSON object value, for assertions.
inline std::string text_at(const service_json::Value& v, std::string_view key) {
  auto* m = v.find(key);
  if (m == nullptr) return "<absent>";
  if (auto* s = std::get_if<std::string>(&m->v)) return *s;
  if (auto* u = std::get_if<uint64_t>(&m->v)) return std::to_string(*u);
  if (auto* b = std::get_if<bool>(&m->v)) return *b ? "true" : "false";
  if (std::holds_alternative<std::nullptr_t>(m->v)) return "null";
  return "<other>";
}

inline std::optional<service_json::Value> read_json_file(const std::filesystem::path& p) {
  auto doc = service_json::Document::parse(read_file(p));
  if (!doc) return std::nullopt;
  return service_json::Value::from(doc->root());
}

// One temporary host: ProgramFiles under a folder with a blank in its name, ProgramData, the
// stand-in folder, the fake tools first on PATH and their log.
class ServiceHost {
 public:
  ServiceHost() {
    adopt_orphans();
    std::filesystem::create_directories(standin());
    env_.set("ProgramFiles", program_files().native());
    env_.set("ProgramData", program_data().native());
    env_.set("PELLOX_SERVICE_STANDIN", standin().native());
    env_.set("PELLOX_FAKE_TOOLS_LOG", tools_log().native());
    env_.unset("PELLOX_FAKE_TOOLS_FAIL");
    env_.unset("PELLOX_PROBE_DAEMON");
    // The service processes see this environment: none of the developer's own settings.
    for (const char* name : {"PELLOX_CONNECT_CONFIG", "PELLOX_CONNECT_URL", "PELLOX_CONNECT_ENROLLMENT_TOKEN",
                             "PELLOX_CONNECT_STATE_PATH", "PELLOX_CONNECT_CONNECTIONS_PATH", "PELLOX_CONNECT_FEATURES",
                             "PELLOX_LOG", "PELLOX_CONNECT_TEST_TRIAL_MS", "PELLOX_CONNECT_TEST_TLS_ROOTS", "NO_COLOR"}) {
      env_.unset(name);
    }
    env_.set("COMPUTERNAME", "service-host");
    const char* path = std::getenv("PATH");
    env_.set("PATH", std::string(PELLOX_FAKE_TOOLS_DIR) + ":" + (path ? path : "/usr/bin:/bin"));
  }
  ~ServiceHost() {
    stop_leftovers();
    // What the service processes wrote on their standard streams (sanitizer reports included).
    if (::testing::Test::HasFailure()) {
      for (const auto& e : std::filesystem::directory_iterator(standin())) {
        if (e.path().extension() == ".out") ADD_FAILURE() << e.path().native() << ":\n" << read_file(e.path());
      }
    }
  }

  std::filesystem::path root() const { return dir_.path(); }
  std::filesystem::path program_files() const { return dir_ / "Program Files"; }
  std::filesystem::path program_data() const { return dir_ / "data"; }
  std::filesystem::path install_root() const { return program_files() / "PelloxConnect"; }
  std::filesystem::path data_folder() const { return program_data() / "PelloxConnect"; }
  std::filesystem::path standin() const { return dir_ / "standin"; }
  std::filesystem::path tools_log() const { return dir_ / "tools.jsonl"; }
  std::filesystem::path log_file() const { return data_folder() / "pellox-connect.log"; }
  ScopedEnv& env() { return env_; }

  void knobs(const std::string& json) { write_file(standin() / "knobs.json", json); }
  std::vector<JournalEntry> journal() const { return read_journal(standin()); }
  // The service's record in the stand-in's database, if it has one.
  std::optional<service_json::Value> service(std::string_view name = "pellox-connect") const {
    auto db = read_json_file(standin() / "services.json");
    if (!db) return std::nullopt;
    auto* services = db->find("services");
    if (services == nullptr) return std::nullopt;
    auto* s = services->find(name);
    if (s == nullptr) return std::nullopt;
    return *s;
  }
  std::string state() const {
    auto s = service();
    return s ? text_at(*s, "state") : "<none>";
  }
  bool wait_state(std::string_view state, std::chrono::seconds limit = std::chrono::seconds(60)) const {
    return eventually([&] { return this->state() == state; }, limit);
  }
  pid_t service_pid() const {
    auto s = service();
    return s ? static_cast<pid_t>(std::stoul(text_at(*s, "pid"))) : 0;
  }

  // Every service process still running is ended, so none outlives its test.
  void stop_leftovers() {
    auto db = read_json_file(standin() / "services.json");
    if (!db) return;
    auto* services = db->find("services");
    if (services == nullptr || !std::holds_alternative<service_json::Object>(services->v)) return;
    for (const auto& [name, s] : std::get<service_json::Object>(services->v)) {
      const auto pid = static_cast<pid_t>(std::stoul(text_at(s, "pid")));
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        wait_for_exit(pid, std::chrono::seconds(10));
      }
    }
  }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace pellox_testing

// pellox-connect.exe as an installed Windows service under Wine's own service manager, against
// the Linux test control plane: install (files, definition), start, enrollment, status, stop,
// upgrade, re-enrollment, uninstall and purge, and the self-update swap under the running service
// with its rollback, the access lists of what install and the service write, two installs at
// once. Each test has a Wine prefix of its own (copied from one booted per run), so each has its
// own services.exe, registry and C: drive. scripts/test-windows names the executables, the ACL
// probe and Wine (PELLOX_WINDOWS_EXE, PELLOX_WINDOWS_NEXT_EXE, PELLOX_WINDOWS_ACL_PROBE, PELLOX_WINE).
//
// Wine's manager runs no recovery actions: where Windows would restart a service whose process
// ended without reporting Stopped, the test starts it (`sc start`), as the recovery action would.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "artifact_server/artifact_server.hpp"
#include "control_plane/control_plane.hpp"
#include "digest_text.hpp"
#include "e2e/connector_env.hpp"
#include "env_dir.hpp"
#include "process/process.hpp"
#include "stored_acl.hpp"

using namespace std::chrono_literals;
using pellox_testing::ArtifactReply;
using pellox_testing::ArtifactServer;
using pellox_testing::ControlPlane;
using pellox_testing::count_of;
using pellox_testing::EnrollReply;
using pellox_testing::json_frame;
using pellox_testing::read_file;
using pellox_testing::same_content;
using pellox_testing::wait_until;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

std::string from_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

const std::string kWine = from_env("PELLOX_WINE");
const std::string kExe = from_env("PELLOX_WINDOWS_EXE");
const std::string kNextExe = from_env("PELLOX_WINDOWS_NEXT_EXE");
const std::string kNextVersion = "0.1.32";
// Bounds a broken run only: Wine starts each process in seconds, more on a loaded machine.
constexpr auto kLimit = 180s;

struct Ran {
  int status = -1;
  std::string out, err;
};

Ran run_program(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env,
                std::chrono::milliseconds limit = kLimit) {
  pellox_testing::ProcessOptions o;
  o.args = args;
  o.env = env;
  pellox_testing::Process p(std::move(o));
  Ran r;
  r.status = p.wait(limit).value_or(-1);
  // A Windows program's standard streams are in text mode: each "\n" goes out as "\r\n".
  const auto lines = [](std::string text) {
    for (auto at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) text.erase(at, 1);
    return text;
  };
  r.out = lines(p.out());
  r.err = lines(p.err());
  return r;
}

std::string wineserver() { return (fs::path(kWine).parent_path() / "wineserver").string(); }

std::map<std::string, std::optional<std::string>> wine_env(const fs::path& prefix) {
  std::map<std::string, std::optional<std::string>> env{
      {"WINEPREFIX", prefix.string()}, {"WINEDEBUG", "-all"}, {"WINEDLLOVERRIDES", "mscoree,mshtml="}};
  // The Windows processes take their folders and settings from the prefix, not from the test's
  // own environment.
  for (const char* name : {"ProgramFiles", "ProgramData", "PELLOX_CONNECT_CONFIG", "PELLOX_CONNECT_URL",
                           "PELLOX_CONNECT_ENROLLMENT_TOKEN", "PELLOX_CONNECT_STATE_PATH",
                           "PELLOX_CONNECT_CONNECTIONS_PATH", "PELLOX_LOG", "PELLOX_CONNECT_TEST_TRIAL_MS",
                           "PELLOX_CONNECT_TEST_TLS_ROOTS", "COMPUTERNAME"})
    env[name] = std::nullopt;
  return env;
}

// A booted prefix to copy: booting takes Wine tens of seconds, a copy well under one. The one
// scripts/test-windows made (PELLOX_WINE_TEMPLATE), else one booted here.
class TemplatePrefix {
 public:
  static const fs::path& get() {
    static TemplatePrefix t;
    return t.path_;
  }
  ~TemplatePrefix() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

 private:
  TemplatePrefix() {
    if (const auto given = from_env("PELLOX_WINE_TEMPLATE"); !given.empty()) {
      path_ = given;
      return;
    }
    dir_ = fs::temp_directory_path() / fmt::format("pellox-wine-template-{}", ::getpid());
    path_ = dir_ / "prefix";
    fs::create_directories(dir_);
    const auto env = wine_env(path_);
    run_program({kWine, "wineboot", "-i"}, env, 600s);
    // The server writes the registry out when it ends: only then is the prefix whole on disk.
    run_program({wineserver(), "-w"}, env, 600s);
  }
  fs::path dir_, path_;
};

// The sc.exe query's view of a service: "4  RUNNING" gives 4.
std::optional<unsigned> field_number(const std::string& text, std::string_view field) {
  const auto at = text.find(field);
  if (at == std::string::npos) return std::nullopt;
  const auto colon = text.find(':', at);
  if (colon == std::string::npos) return std::nullopt;
  try {
    return static_cast<unsigned>(std::stoul(text.substr(colon + 1)));
  } catch (...) {
    return std::nullopt;
  }
}

// One Wine prefix with a server that outlives each command, so that services.exe and the
// services it started keep running between the test's commands.
class WineHost {
 public:
  WineHost() : prefix_(dir_.path() / "prefix") {
    const auto copied = run_program({"/bin/cp", "-a", TemplatePrefix::get().string(), prefix_.string()}, {}, 600s);
    EXPECT_EQ(copied.status, 0) << copied.err;
    env_ = wine_env(prefix_);
    run_program({wineserver(), "-p"}, env_);
    // The first command in a fresh prefix may come back without its output while the prefix's
    // own services start: asked again until it answers with a drive path.
    for (int attempt = 0; attempt < 5 && !(program_data_.size() > 3 && program_data_[1] == ':'); ++attempt) {
      auto folder = wine({"cmd", "/c", "echo", "%ProgramData%"});
      program_data_ = folder.out.substr(0, folder.out.find_first_of("\r\n"));
    }
    EXPECT_TRUE(program_data_.size() > 3 && program_data_[1] == ':') << "ProgramData: " << program_data_;
    // Wine gives services ProgramData=C:\users\Public (its environment block sets the public
    // profile folder there), every other process C:\ProgramData, as Windows gives both: the
    // service's data folder is made the commands' one.
    std::error_code ec;
    fs::create_symlink("../../ProgramData/PelloxConnect", host_path("C:\\users\\Public\\PelloxConnect"), ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  ~WineHost() {
    run_program({wineserver(), "-k"}, env_);
    run_program({wineserver(), "-w"}, env_);
  }

  // A Windows program (or a builtin such as sc, reg, cmd) in this prefix.
  Ran wine(std::vector<std::string> args, std::chrono::milliseconds limit = kLimit) const {
    args.insert(args.begin(), kWine);
    return run_program(args, env_, limit);
  }
  Ran connector(std::vector<std::string> args) const {
    args.insert(args.begin(), kExe);
    return wine(std::move(args));
  }

  // "C:\a\b" as a path on this machine.
  fs::path host_path(const std::string& windows) const {
    EXPECT_TRUE(windows.size() > 3 && (windows[0] == 'C' || windows[0] == 'c') && windows[1] == ':') << windows;
    std::string rest = windows.substr(3);
    for (auto& c : rest)
      if (c == '\\') c = '/';
    return prefix_ / "drive_c" / rest;
  }
  std::string data_folder_windows() const { return program_data_ + "\\PelloxConnect"; }
  fs::path data_folder() const { return host_path(data_folder_windows()); }
  fs::path install_root() const { return host_path("C:\\Program Files\\PelloxConnect"); }
  fs::path current_exe() const { return install_root() / "current" / "pellox-connect.exe"; }
  fs::path release_exe(const std::string& version) const {
    return install_root() / "releases" / version / "pellox-connect.exe";
  }
  fs::path config() const { return data_folder() / "config.json"; }
  fs::path state() const { return data_folder() / "state.json"; }
  std::string log() const { return read_file(data_folder() / "pellox-connect.log"); }

  // Each file's stored access list, by its Windows path.
  std::map<std::string, std::optional<stored_acl::Acl>> access_lists(const std::vector<std::string>& windows_paths) const {
    std::vector<std::string> args{stored_acl::probe_exe()};
    args.insert(args.end(), windows_paths.begin(), windows_paths.end());
    const auto lines = stored_acl::lines_by_path(wine(args).out);
    std::map<std::string, std::optional<stored_acl::Acl>> out;
    for (const auto& p : windows_paths) {
      const auto it = lines.find(p);
      out[p] = it == lines.end() ? std::nullopt : stored_acl::parse(it->second);
    }
    return out;
  }

  // The state sc.exe reports (1 Stopped, 4 Running), and the exit code with it.
  std::optional<unsigned> service_state() const { return field_number(wine({"sc", "query", "pellox-connect"}).out, "STATE"); }
  std::optional<unsigned> exit_code() const {
    return field_number(wine({"sc", "query", "pellox-connect"}).out, "WIN32_EXIT_CODE");
  }

  // The processes running current\pellox-connect.exe in this prefix (Wine names a process by its
  // Windows command line).
  std::vector<pid_t> service_pids() const {
    std::vector<pid_t> out;
    const std::string mine = "WINEPREFIX=" + prefix_.string();
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string cmdline = read_file(e.path() / "cmdline");
      if (cmdline.find("\\current\\pellox-connect.exe") == std::string::npos) continue;
      const std::string environ = read_file(e.path() / "environ");
      if (environ.find(mine + '\0') == std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      if (pellox_testing::process_alive(pid)) out.push_back(pid);
    }
    return out;
  }
  bool wait_service_gone() const {
    return wait_until([&] { return service_pids().empty(); }, kLimit);
  }
  // Counts the log's lines holding `text`.
  bool wait_log(std::string_view text, int times = 1) const {
    return wait_until([&] { return count_of(log(), text) >= times; }, kLimit);
  }

 private:
  pellox_testing::TempDir dir_;
  fs::path prefix_;
  std::map<std::string, std::optional<std::string>> env_;
  std::string program_data_;
};

std::string str(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : std::string(); }

// "enrollment_token tok-1" or "connector_credential cred-1".
std::string auth_of(const pellox_testing::ReceivedFrame& frame) {
  auto doc = json::parse(frame.json).as_object();
  const auto& auth = doc.at("auth").as_object();
  const std::string kind = str(auth.at("kind"));
  return kind + " " + str(auth.at(kind == "enrollment_token" ? "token" : "credential"));
}

std::string version_of(const pellox_testing::ReceivedFrame& frame) {
  auto doc = json::parse(frame.json).as_object();
  return str(doc.at("connector").as_object().at("version"));
}

class WineService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(kExe.empty()) << "PELLOX_WINDOWS_EXE must name pellox-connect.exe (scripts/test-windows sets it)";
    ASSERT_FALSE(kWine.empty()) << "PELLOX_WINE must name wine64 (scripts/test-windows sets it)";
    cp.set_credential("cred-1");
    host.emplace();
  }
  void TearDown() override {
    if (HasFailure() && host) ADD_FAILURE() << "service log:\n" << host->log();
  }

  // A first install; returns once the service has enrolled with the token and said so.
  void install_and_enroll() {
    auto r = host->connector({"service", "install", "--url", cp.url(), "--token", "tok-1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto enroll = cp.wait_for_frame("enroll", 1, kLimit);
    ASSERT_TRUE(enroll);
    EXPECT_EQ(auth_of(*enroll), "enrollment_token tok-1");
    ASSERT_TRUE(host->wait_log("connector enrolled and connected"));
  }

  ControlPlane cp;
  std::optional<WineHost> host;
};

TEST_F(WineService, InstallStartStatusStopUpgradeAndReenrollment) {
  auto r = host->connector({"service", "install", "--url", cp.url(), "--token", "tok-1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string data = host->data_folder_windows();
  EXPECT_NE(r.out.find("wrote " + data + "\\config.json\nseeded " + data + "\\connections.json (add your DSNs!)\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\ninstalled. next steps:\n"
                              "  1. add Postgres DSN(s) to " + data + "\\connections.json\n"
                              "  2. sc.exe stop pellox-connect && sc.exe start pellox-connect\n"
                              "  3. logs: " + data + "\\pellox-connect.log\n"))
      << r.out;

  // The files: the release copy and current are the running executable's bytes; config.json
  // has its four keys in order; connections.json is seeded.
  EXPECT_TRUE(same_content(host->release_exe("0.1.31"), kExe));
  EXPECT_TRUE(same_content(host->current_exe(), kExe));
  const std::string state_windows = data + "\\state.json";
  EXPECT_EQ(read_file(host->config()),
            fmt::format("{{\n  \"url\": \"{}\",\n  \"enrollment_token\": \"tok-1\",\n  \"state_path\": {},\n"
                        "  \"connections_path\": {}\n}}",
                        cp.url(), json::serialize(json::value(state_windows)),
                        json::serialize(json::value(data + "\\connections.json"))));
  EXPECT_EQ(read_file(host->data_folder() / "connections.json"), "{}\r\n");

  // The definition as the manager keeps it (Wine keeps it in the registry, as Windows does).
  auto def = host->wine({"reg", "query", "HKLM\\System\\CurrentControlSet\\Services\\pellox-connect"});
  EXPECT_NE(def.out.find("ImagePath    REG_SZ    \"C:\\Program Files\\PelloxConnect\\current\\pellox-connect.exe\" run "
                         "--service"),
            std::string::npos)
      << def.out;
  EXPECT_NE(def.out.find("ObjectName    REG_SZ    NT AUTHORITY\\NetworkService"), std::string::npos) << def.out;
  EXPECT_NE(def.out.find("DisplayName    REG_SZ    Pellox Connect"), std::string::npos) << def.out;
  EXPECT_NE(def.out.find("Start    REG_DWORD    0x2"), std::string::npos) << def.out;
  EXPECT_NE(def.out.find("Type    REG_DWORD    0x10"), std::string::npos) << def.out;
  EXPECT_NE(def.out.find("ErrorControl    REG_DWORD    0x1"), std::string::npos) << def.out;

  // Started by the manager, it enrolls with the token and keeps the identity it gets.
  auto enroll = cp.wait_for_frame("enroll", 1, kLimit);
  ASSERT_TRUE(enroll);
  EXPECT_EQ(auth_of(*enroll), "enrollment_token tok-1");
  EXPECT_EQ(str(json::parse(enroll->json).at("connector").at("os")), "windows");
  ASSERT_TRUE(host->wait_log("connector enrolled and connected"));
  ASSERT_TRUE(wait_until([&] { return read_file(host->state()).find("\"cred-1\"") != std::string::npos; }, kLimit));
  auto status = host->connector({"service", "status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, "pellox-connect: Running\n");
  EXPECT_EQ(host->service_state(), 4u);

  // What install wrote and what the service wrote, as stored: open to the connector's accounts
  // only, entry by entry. Wine keeps no access list of its own: it shows one made from the Unix
  // mode bits, SYSTEM and the owner, having dropped the Administrators and NetworkService entries
  // of the list given at creation (that list is checked in platform_windows_test; see README).
  const std::string root = "C:\\Program Files\\PelloxConnect";
  const std::vector<std::string> owned{data + "\\config.json", data + "\\connections.json", state_windows,
                                       state_windows + ".lock",     root + "\\daemon.lock",      root + "\\swap.lock"};
  for (const auto& [path, acl] : host->access_lists(owned)) {
    ASSERT_TRUE(acl) << path;
    EXPECT_TRUE(stored_acl::connector_accounts_only(*acl, false)) << path;
    EXPECT_EQ(acl->entries.size(), 2u) << path << ": " << acl->text;
  }

  // Upgrade, run from the staged copy by a path in other letters: nothing is copied over it (no
  // spare left in the release folder). The running file in `current` is moved aside and
  // replaced, the service restarted on it; the new process enrolls with the stored credential
  // and config.json is untouched.
  const std::string config_bytes = read_file(host->config());
  r = host->wine({"C:\\PROGRAM FILES\\PELLOXCONNECT\\RELEASES\\0.1.31\\PELLOX-CONNECT.EXE", "service", "install"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> staged;
  for (const auto& e : fs::directory_iterator(host->release_exe("0.1.31").parent_path()))
    staged.push_back(e.path().filename().string());
  EXPECT_EQ(staged, std::vector<std::string>{"pellox-connect.exe"});
  EXPECT_NE(r.out.find("keeping existing " + data + "\\config.json\n"), std::string::npos) << r.out;
  auto second = cp.wait_for_frame("enroll", 2, kLimit);
  ASSERT_TRUE(second);
  EXPECT_EQ(auth_of(*second), "connector_credential cred-1");
  EXPECT_EQ(second->json.find("tok-1"), std::string::npos);
  EXPECT_EQ(read_file(host->config()), config_bytes);
  ASSERT_TRUE(host->wait_log("connector enrolled and connected", 2));
  // The file moved aside goes once the process that ran from it has ended.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(host->current_exe().parent_path()))
    left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"pellox-connect.exe"});

  // Re-enrollment: the old identity goes aside, the service enrolls with the new token.
  cp.set_credential("cred-2");
  r = host->connector({"service", "install", "--token", "tok-2"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("wrote the new enrollment token to " + data + "\\config.json\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("re-enrolling: the previous connector identity was moved to " + state_windows +
                       ".pre-reenroll-"),
            std::string::npos)
      << r.out;
  auto third = cp.wait_for_frame("enroll", 3, kLimit);
  ASSERT_TRUE(third);
  EXPECT_EQ(auth_of(*third), "enrollment_token tok-2");
  ASSERT_TRUE(wait_until([&] { return read_file(host->state()).find("\"cred-2\"") != std::string::npos; }, kLimit));
  bool kept = false;
  for (const auto& e : fs::directory_iterator(host->data_folder()))
    if (e.path().filename().string().starts_with("state.json.pre-reenroll-"))
      kept = read_file(e.path()).find("\"cred-1\"") != std::string::npos;
  EXPECT_TRUE(kept);
  ASSERT_TRUE(host->wait_log("connector enrolled and connected", 3));

  // Stop: the daemon's shutdown is logged, then the manager shows Stopped with exit code 0.
  auto stop = host->wine({"sc", "stop", "pellox-connect"});
  EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
  // The state is read once the process has ended: queried while the process reports Stopped,
  // Wine's manager can lose that report (see README).
  ASSERT_TRUE(host->wait_service_gone());
  EXPECT_EQ(host->service_state(), 1u) << host->wine({"sc", "query", "pellox-connect"}).out;
  EXPECT_EQ(host->exit_code(), 0u);
  const std::string lines = host->log();
  const auto received = lines.rfind("shutdown signal received");
  const auto shut_down = lines.rfind("pellox-connect shut down");
  ASSERT_NE(received, std::string::npos) << lines;
  ASSERT_NE(shut_down, std::string::npos) << lines;
  EXPECT_LT(received, shut_down);
  EXPECT_EQ(lines.find('\x1b'), std::string::npos);
  status = host->connector({"service", "status"});
  EXPECT_EQ(status.out, "pellox-connect: Stopped\n");
}

TEST_F(WineService, UninstallKeepsTheDataAndPurgeRemovesIt) {
  ASSERT_NO_FATAL_FAILURE(install_and_enroll());
  ASSERT_TRUE(wait_until([&] { return read_file(host->state()).find("\"cred-1\"") != std::string::npos; }, kLimit));
  const std::string data = host->data_folder_windows();

  auto r = host->connector({"service", "uninstall"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "removed service; kept " + data + " (use --purge to remove)\n");
  EXPECT_TRUE(host->wait_service_gone());
  ASSERT_TRUE(wait_until([&] { return host->connector({"service", "status"}).err == "error: pellox-connect: not installed\n"; },
                         kLimit));
  EXPECT_NE(read_file(host->state()).find("cred-1"), std::string::npos);

  // Installed again, it keeps config and identity: it enrolls with the credential.
  r = host->connector({"service", "install"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto again = cp.wait_for_frame("enroll", 2, kLimit);
  ASSERT_TRUE(again);
  EXPECT_EQ(auth_of(*again), "connector_credential cred-1");
  ASSERT_TRUE(host->wait_log("connector enrolled and connected", 2));

  // Purge: the service stops first, so nothing writes the credential back, then both folders go.
  r = host->connector({"service", "uninstall", "--purge"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "removed service, config, state, and binaries\n");
  EXPECT_TRUE(host->wait_service_gone());
  EXPECT_FALSE(fs::exists(host->data_folder()));
  EXPECT_FALSE(fs::exists(host->install_root()));

  auto status = host->connector({"service", "status"});
  EXPECT_EQ(status.status, 1);
  EXPECT_EQ(status.err, "error: pellox-connect: not installed\n");
  r = host->connector({"service", "uninstall"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "pellox-connect is not installed; kept " + data + " (use --purge to remove)\n");
  // Typed at a console, the service entry has no manager to connect to.
  r = host->connector({"run", "--service"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: service dispatcher: IO error in winapi call\n");
}

// Two installs at once, 0.1.31 and 0.1.32, beside the running service: the swaps take turns, so
// neither fails half-way through the other's and each installs the bytes it staged. Where both
// then stop and start the service, one start can find it started already, and says so.
TEST_F(WineService, TwoInstallsAtOnceEachInstallTheirOwnExecutable) {
  ASSERT_FALSE(kNextExe.empty()) << "PELLOX_WINDOWS_NEXT_EXE must name the next version's pellox-connect.exe";
  ASSERT_NO_FATAL_FAILURE(install_and_enroll());
  Ran a, b;
  std::thread first([&] { a = host->connector({"service", "install"}); });
  std::thread second([&] { b = host->wine({kNextExe, "service", "install"}); });
  first.join();
  second.join();
  for (const Ran* r : {&a, &b}) {
    if (r->status != 0) {
      EXPECT_TRUE(r->err.starts_with("error: start service: ")) << r->out << r->err;
    }
    EXPECT_NE(r->out.find("keeping existing "), std::string::npos) << r->out << r->err;
  }
  EXPECT_TRUE(a.status == 0 || b.status == 0);
  EXPECT_TRUE(same_content(host->current_exe(), kExe) || same_content(host->current_exe(), kNextExe));
  EXPECT_FALSE(fs::exists(host->current_exe().parent_path() / ".pellox-connect.exe.new"));
  EXPECT_TRUE(same_content(host->release_exe("0.1.31"), kExe));
  EXPECT_TRUE(same_content(host->release_exe(kNextVersion), kNextExe));
}

class WineSelfUpdate : public WineService {
 protected:
  void SetUp() override {
    ASSERT_FALSE(kNextExe.empty()) << "PELLOX_WINDOWS_NEXT_EXE must name the next version's pellox-connect.exe";
    WineService::SetUp();
    artifacts.serve("/releases/next", ArtifactReply::from_file(kNextExe));
  }
  void send_update(const std::string& id) {
    cp.send(json_frame(fmt::format(R"({{"type":"command","command_id":"{}","kind":{{"kind":"update_connector",)"
                                   R"("target_version":"{}","artifact_url":"{}","sha256":"{}"}}}})",
                                   id, kNextVersion, artifacts.url("/releases/next"),
                                   pellox_testing::file_sha256(kNextExe))));
  }
  // What the recovery action does on Windows: start the service whose process has ended.
  void recover() {
    ASSERT_TRUE(host->wait_service_gone());
    auto r = host->wine({"sc", "start", "pellox-connect"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  std::vector<std::string> old_files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(host->current_exe().parent_path()))
      if (e.path().filename().string().ends_with(".old")) out.push_back(e.path().filename().string());
    return out;
  }

  ArtifactServer artifacts;
};

TEST_F(WineSelfUpdate, TheRunningServiceSwapsItsExecutableAndTheNewVersionIsConfirmed) {
  ASSERT_NO_FATAL_FAILURE(install_and_enroll());
  send_update("0190a5b0-0000-7000-8000-0000000000b1");
  ASSERT_TRUE(host->wait_log("self-update staged; exiting so the service supervisor relaunches the new binary"));
  // The running file was renamed aside; the new bytes are current.
  ASSERT_NO_FATAL_FAILURE(recover());
  ASSERT_TRUE(host->wait_log("self-update confirmed healthy; cleared trial marker version=" + kNextVersion));
  auto enrolls = cp.frames_of_type("enroll");
  ASSERT_GE(enrolls.size(), 2u);
  EXPECT_EQ(version_of(enrolls.back()), kNextVersion);
  EXPECT_EQ(count_of(host->log(), "running freshly self-updated version on trial"), 1);
  EXPECT_TRUE(same_content(host->current_exe(), kNextExe));
  EXPECT_TRUE(same_content(host->release_exe(kNextVersion), kNextExe));
  EXPECT_TRUE(same_content(host->release_exe("0.1.31"), kExe));
  EXPECT_FALSE(fs::exists(host->install_root() / "update.json"));
  // The new process deleted the old file at its start, once nothing ran from it.
  EXPECT_TRUE(old_files().empty());
  EXPECT_EQ(artifacts.requests_for("/releases/next"), 1u);
}

TEST_F(WineSelfUpdate, AVersionThatFailsThreeBootsIsRolledBack) {
  ASSERT_NO_FATAL_FAILURE(install_and_enroll());
  cp.set_enroll_reply(EnrollReply::Silent);  // the new version never enrolls
  send_update("0190a5b0-0000-7000-8000-0000000000b2");
  ASSERT_TRUE(host->wait_log("self-update staged; exiting so the service supervisor relaunches the new binary"));
  for (int boot = 1; boot <= 3; ++boot) {
    ASSERT_NO_FATAL_FAILURE(recover());
    ASSERT_TRUE(host->wait_log("trial_boot=" + std::to_string(boot))) << boot;
    // The trial boot dies before it enrolls.
    for (pid_t pid : host->service_pids()) ::kill(pid, SIGKILL);
  }
  cp.set_enroll_reply(EnrollReply::Accept);
  // The fourth start puts the old executable back and ends; the next start runs it.
  ASSERT_NO_FATAL_FAILURE(recover());
  ASSERT_TRUE(host->wait_log("rolled back `current` to the previous version"));
  ASSERT_NO_FATAL_FAILURE(recover());
  ASSERT_TRUE(host->wait_log("connector enrolled and connected", 2));
  EXPECT_EQ(version_of(cp.frames_of_type("enroll").back()), "0.1.31");
  EXPECT_TRUE(same_content(host->current_exe(), kExe));
  EXPECT_FALSE(fs::exists(host->install_root() / "update.json"));
}

}  // namespace

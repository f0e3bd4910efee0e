// The connector executable as an installed service under the service-manager stand-in, against
// the test control plane: install, upgrade and re-enrollment with the identities they leave, the
// service's stop and failure reports, uninstall, status, and the commands' error texts.
#include <sys/stat.h>
#include <sys/wait.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "control_plane/control_plane.hpp"
#include "e2e/connector_env.hpp"
#include "platform/service_manager.hpp"
#include "service/standin_fixture.hpp"

namespace scm = pellox_connect::platform::scm;
namespace json = pellox_channel::protocol::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pellox_testing::ControlPlane;
using pellox_testing::read_file;
using pellox_testing::same_content;
using pellox_testing::ServiceHost;
using pellox_testing::text_at;
using pellox_testing::write_file;

namespace {

const std::string kExe = PELLOX_CONNECT_EXE;
const std::string kNextExe = PELLOX_CONNECT_NEXT_EXE;

::testing::AssertionResult exited_with(const std::optional<int>& status, int code) {
  if (!status) return ::testing::AssertionFailure() << "still running";
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == code) return ::testing::AssertionSuccess();
  if (WIFSIGNALED(*status)) return ::testing::AssertionFailure() << "killed by signal " << WTERMSIG(*status);
  return ::testing::AssertionFailure() << "exit status " << WEXITSTATUS(*status);
}

// "enrollment_token tok-1" or "connector_credential cred-1": how an enroll frame authenticates.
std::string auth_of(const pellox_testing::ReceivedFrame& frame) {
  auto doc = json::Document::parse(frame.json);
  if (!doc) return "<undecodable>";
  const auto v = json::Value::from(doc->root());
  const auto* auth = v.find("auth");
  if (auth == nullptr) return "<no auth>";
  const std::string kind = text_at(*auth, "kind");
  return kind + " " + text_at(*auth, kind == "enrollment_token" ? "token" : "credential");
}

class ServiceExe : public ::testing::Test {
 protected:
  void SetUp() override { cp.set_credential("cred-1"); }

  fs::path current() const { return host.install_root() / "current" / "pellox-connect"; }
  fs::path config() const { return host.data_folder() / "config.json"; }
  fs::path state() const { return host.data_folder() / "state.json"; }
  std::string log() const { return read_file(host.log_file()); }

  pellox_testing::ProcessResult run(const std::vector<std::string>& args) { return pellox_testing::run_process(kExe, args); }

  // Installs from scratch; returns once the service has enrolled with the token.
  pid_t install_and_enroll() {
    auto r = run({"service", "install", "--url", cp.url(), "--token", "tok-1"});
    EXPECT_TRUE(r.exited && r.status == 0) << r.status << r.err;
    EXPECT_TRUE(cp.wait_for_frame("enroll", 1, 60s));
    EXPECT_TRUE(host.wait_state("4"));
    EXPECT_TRUE(pellox_testing::eventually([&] { return log().find("connector enrolled and connected") != std::string::npos; }));
    return host.service_pid();
  }

  scm::Service open(uint32_t access) {
    auto manager = scm::Manager::open(scm::kManagerConnect);
    EXPECT_TRUE(manager);
    auto service = manager->open_service("pellox-connect", access);
    EXPECT_TRUE(service);
    return std::move(*service);
  }

  ServiceHost host;
  ControlPlane cp;
};

TEST_F(ServiceExe, InstallEnrollsUpgradeKeepsTheIdentityReenrollReplacesIt) {
  auto r = run({"service", "install", "--url", cp.url(), "--token", "tok-1"});
  ASSERT_TRUE(r.exited && r.status == 0) << r.status << r.err;
  const std::string data = host.data_folder().native();
  EXPECT_NE(r.out.find("wrote " + config().native() + "\nseeded " + data + "/connections.json (add your DSNs!)\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\ninstalled. next steps:\n"
                              "  1. add Postgres DSN(s) to " + data + "/connections.json\n"
                              "  2. sc.exe stop pellox-connect && sc.exe start pellox-connect\n"
                              "  3. logs: " + data + "/pellox-connect.log\n"))
      << r.out;

  // The service, launched from the quoted path under "Program Files", enrolls with the token and
  // keeps the identity it gets, readable by its owner only.
  auto enroll = cp.wait_for_frame("enroll", 1, 60s);
  ASSERT_TRUE(enroll) << read_file(host.standin() / "pellox-connect.out");
  EXPECT_EQ(auth_of(*enroll), "enrollment_token tok-1");
  ASSERT_TRUE(host.wait_state("4"));
  const pid_t first = host.service_pid();
  ASSERT_GT(first, 0);
  EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/exe", first)), current());
  ASSERT_TRUE(pellox_testing::eventually([&] { return read_file(state()).find("\"cred-1\"") != std::string::npos; }));
  struct stat st {};
  ASSERT_EQ(::stat(state().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto status = run({"service", "status"});
  EXPECT_EQ(status.out, "pellox-connect: Running\n");

  // Upgrade: the new process enrolls with the stored credential, never with the token again.
  const std::string config_bytes = read_file(config());
  r = run({"service", "install"});
  ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  EXPECT_NE(r.out.find("keeping existing " + config().native()), std::string::npos);
  EXPECT_TRUE(exited_with(pellox_testing::wait_for_exit(first), 0));
  auto second_enroll = cp.wait_for_frame("enroll", 2, 60s);
  ASSERT_TRUE(second_enroll);
  EXPECT_EQ(auth_of(*second_enroll), "connector_credential cred-1");
  EXPECT_EQ(second_enroll->json.find("tok-1"), std::string::npos);
  EXPECT_EQ(read_file(config()), config_bytes);
  ASSERT_TRUE(host.wait_state("4"));
  const pid_t second = host.service_pid();
  ASSERT_GT(second, 0);
  // The answer to that enrollment carries the control plane's credential of the moment: change it
  // only once the service has taken that answer (it saves a credential before it logs this).
  ASSERT_TRUE(pellox_testing::eventually([&] {
    const std::string text = log();
    const std::string line = "connector enrolled and connected";
    const auto first_at = text.find(line);
    return first_at != std::string::npos && text.find(line, first_at + line.size()) != std::string::npos;
  }));

  // Re-enrollment: the old identity goes aside, the service enrolls with the new token.
  cp.set_credential("cred-2");
  r = run({"service", "install", "--token", "tok-2"});
  ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  EXPECT_NE(r.out.find("re-enrolling: the previous connector identity was moved to " + state().native() +
                       ".pre-reenroll-"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(exited_with(pellox_testing::wait_for_exit(second), 0));
  auto third_enroll = cp.wait_for_frame("enroll", 3, 60s);
  ASSERT_TRUE(third_enroll);
  EXPECT_EQ(auth_of(*third_enroll), "enrollment_token tok-2");
  ASSERT_TRUE(pellox_testing::eventually([&] { return read_file(state()).find("\"cred-2\"") != std::string::npos; }));
  bool kept = false;
  for (const auto& e : fs::directory_iterator(host.data_folder())) {
    if (e.path().filename().native().starts_with("state.json.pre-reenroll-")) {
      kept = read_file(e.path()).find("\"cred-1\"") != std::string::npos;
    }
  }
  EXPECT_TRUE(kept);

  // Stop: the daemon's shutdown is in the log, the process ends with status 0.
  ASSERT_TRUE(host.wait_state("4"));
  const pid_t third = host.service_pid();
  ASSERT_GT(third, 0);
  ASSERT_TRUE(open(scm::kServiceStop).control(scm::kControlStop));
  EXPECT_TRUE(exited_with(pellox_testing::wait_for_exit(third), 0));
  EXPECT_EQ(text_at(*host.service(), "state"), "1");
  EXPECT_EQ(text_at(*host.service(), "win32_exit_code"), "0");
  const std::string lines = log();
  const auto received = lines.rfind("shutdown signal received");
  const auto shut_down = lines.rfind("pellox-connect shut down");
  ASSERT_NE(received, std::string::npos) << lines;
  ASSERT_NE(shut_down, std::string::npos) << lines;
  EXPECT_LT(received, shut_down);
  EXPECT_EQ(lines.find('\x1b'), std::string::npos);
  status = run({"service", "status"});
  EXPECT_EQ(status.out, "pellox-connect: Stopped\n");
}

TEST_F(ServiceExe, TheShutdownIsLoggedBeforeStoppedIsReported) {
  const pid_t pid = install_and_enroll();
  // The manager ends the process the moment Stopped is reported.
  host.knobs(R"({"kill_on_stopped": true})");
  ASSERT_TRUE(open(scm::kServiceStop).control(scm::kControlShutdown));
  auto status = pellox_testing::wait_for_exit(pid);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  EXPECT_EQ(text_at(*host.service(), "state"), "1");
  EXPECT_NE(log().find("pellox-connect shut down"), std::string::npos) << log();
}

TEST_F(ServiceExe, ADaemonThatCannotStartReportsAServiceSpecificError) {
  const pid_t pid = install_and_enroll();
  auto service = open(scm::kServiceStop | scm::kServiceStart);
  ASSERT_TRUE(service.control(scm::kControlStop));
  ASSERT_TRUE(exited_with(pellox_testing::wait_for_exit(pid), 0));

  // No identity and no token: the daemon cannot enroll.
  write_file(config(), "{\"url\": \"" + cp.url() + "\"}");
  fs::remove(state());
  ASSERT_TRUE(service.start());
  const auto started = host.journal().back();
  ASSERT_EQ(started.call, "StartServiceW");
  const auto failed = static_cast<pid_t>(std::stoul(text_at(started.line, "service_pid")));
  // The process itself ends normally: the failure is in its report.
  EXPECT_TRUE(exited_with(pellox_testing::wait_for_exit(failed), 0));
  auto record = host.service();
  EXPECT_EQ(text_at(*record, "state"), "1");
  EXPECT_EQ(text_at(*record, "win32_exit_code"), "1066");
  EXPECT_EQ(text_at(*record, "service_specific_exit_code"), "1");
  // So the recovery actions apply to it.
  EXPECT_EQ(text_at(*record, "failure_actions_on_non_crash_failures"), "true");
  EXPECT_NE(text_at(*record, "recovery"), "null");
  ASSERT_TRUE(pellox_testing::eventually([&] {
    return log().find("ERROR pellox_connect::service::windows: service failed error=no stored credential and no "
                      "enrollment token configured; cannot enroll") != std::string::npos;
  })) << log();
}

TEST_F(ServiceExe, UninstallAndPurge) {
  const pid_t pid = install_and_enroll();
  auto r = run({"service", "uninstall"});
  ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  EXPECT_EQ(r.out, "removed service; kept " + host.data_folder().native() + " (use --purge to remove)\n");
  EXPECT_TRUE(exited_with(pellox_testing::wait_for_exit(pid), 0));
  EXPECT_TRUE(pellox_testing::eventually([&] { return !host.service(); }));
  EXPECT_NE(read_file(state()).find("cred-1"), std::string::npos);

  // Installed again, it keeps config and identity: it enrolls with the credential.
  r = run({"service", "install"});
  ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  auto again = cp.wait_for_frame("enroll", 2, 60s);
  ASSERT_TRUE(again);
  EXPECT_EQ(auth_of(*again), "connector_credential cred-1");
  ASSERT_TRUE(host.wait_state("4"));
  const pid_t second = host.service_pid();

  r = run({"service", "uninstall", "--purge"});
  ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  EXPECT_EQ(r.out, "removed service, config, state, and binaries\n");
  EXPECT_TRUE(exited_with(pellox_testing::wait_for_exit(second), 0));
  // The daemon had stopped before the data went, so nothing wrote the credential back.
  EXPECT_FALSE(fs::exists(host.data_folder()));
  EXPECT_FALSE(fs::exists(host.install_root()));
  EXPECT_FALSE(host.service());

  auto status = run({"service", "status"});
  EXPECT_TRUE(status.exited && status.status == 1);
  EXPECT_EQ(status.err, "error: pellox-connect: not installed\n");
  r = run({"service", "uninstall"});
  EXPECT_TRUE(r.exited && r.status == 0);
  EXPECT_EQ(r.out, "pellox-connect is not installed; kept " + host.data_folder().native() + " (use --purge to remove)\n");
}

// Two installs at once (0.1.31 and 0.1.32, as an operator's upgrade can meet another; or two of
// one version, which stage into one release folder): the swaps take turns, so each installs the
// bytes it staged and no run fails half-way through another's. Where both then stop and start the
// service, one start can find it already started: that run says so and nothing else.
TEST_F(ServiceExe, TwoInstallsAtOnceEachInstallTheirOwnExecutable) {
  install_and_enroll();
  for (const std::string& other : {kNextExe, kExe}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(other + " round " + std::to_string(round));
      pellox_testing::ProcessResult a, b;
      std::thread first([&] { a = pellox_testing::run_process(kExe, {"service", "install"}); });
      std::thread second([&] { b = pellox_testing::run_process(other, {"service", "install"}); });
      first.join();
      second.join();
      for (const auto* r : {&a, &b}) {
        ASSERT_TRUE(r->exited) << r->err;
        if (r->status != 0) {
          EXPECT_TRUE(r->err.starts_with("error: start service: ")) << r->err;
        }
        EXPECT_NE(r->out.find("keeping existing " + config().native()), std::string::npos) << r->out << r->err;
      }
      EXPECT_TRUE(a.status == 0 || b.status == 0);
      EXPECT_TRUE(same_content(current(), kExe) || same_content(current(), other));
      EXPECT_FALSE(fs::exists(current().parent_path() / ".pellox-connect.new"));
      EXPECT_TRUE(same_content(host.install_root() / "releases" / "0.1.31" / "pellox-connect", kExe));
      EXPECT_FALSE(fs::exists(host.install_root() / "releases" / "0.1.31" / ".pellox-connect.staging"));
    }
  }
  EXPECT_TRUE(same_content(host.install_root() / "releases" / PELLOX_NEXT_VERSION / "pellox-connect", kNextExe));
}

// Run from its own staged copy through another spelling of the path (the install root reached
// through a link): nothing is copied over the running file.
TEST_F(ServiceExe, InstallFromTheStagedCopyByAnotherPathCopiesNothing) {
  install_and_enroll();
  const fs::path release = host.install_root() / "releases" / "0.1.31";
  struct stat before {};
  ASSERT_EQ(::stat((release / "pellox-connect").c_str(), &before), 0);
  const fs::path other = host.root() / "other-spelling";
  fs::create_directory_symlink(host.program_files(), other);
  host.env().set("ProgramFiles", other.native());
  auto r = pellox_testing::run_process((other / "PelloxConnect" / "releases" / "0.1.31" / "pellox-connect").native(),
                                       {"service", "install"});
  ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  struct stat after {};
  ASSERT_EQ(::stat((release / "pellox-connect").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(release)) names.push_back(e.path().filename().native());
  EXPECT_EQ(names, std::vector<std::string>{"pellox-connect"});
}

TEST_F(ServiceExe, ErrorTextsAndStatuses) {
  struct Case {
    std::vector<std::string> args;
    std::string knobs;
    std::string err;
  };
  const Case cases[] = {
      {{"run", "--service"}, "{}", "error: service dispatcher: IO error in winapi call\n"},
      {{"service", "status"}, "{}", "error: pellox-connect: not installed\n"},
      {{"service", "status"}, R"({"fail": {"OpenSCManagerW": 5}})", "error: open service manager: IO error in winapi call\n"},
      {{"service", "install"}, "{}", "error: first install needs --url\n"},
      {{"service", "install", "--url", "ws://127.0.0.1:9/x"}, "{}", "error: first install needs --token\n"},
      {{"service", "install", "--url", "ws://127.0.0.1:9/x", "--token", "t"}, R"({"not_administrator": true})",
       "error: open service manager (run as Administrator?): IO error in winapi call\n"},
      {{"service", "uninstall"}, R"({"fail": {"OpenSCManagerW": 5}})",
       "error: open service manager (run as Administrator?): IO error in winapi call\n"},
  };
  for (const auto& c : cases) {
    fs::remove(config());
    host.knobs(c.knobs);
    auto r = run(c.args);
    EXPECT_TRUE(r.exited && r.status == 1) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
  // Without the service manager at all.
  host.env().unset("PELLOX_SERVICE_STANDIN");
  auto r = run({"service", "status"});
  EXPECT_EQ(r.err,
            "error: the Windows service manager is not on this system: `service` install, uninstall and status run on "
            "Windows\n");
  r = run({"run", "--service"});
  EXPECT_TRUE(r.exited && r.status == 1);
  EXPECT_EQ(r.err, "error: service dispatcher: IO error in winapi call\n");
}

}  // namespace

// The service commands as processes under the service-manager stand-in, with the service probe
// as the installed executable: first install, upgrade, re-enrollment, uninstall, status.
#include <sys/stat.h>
#include <sys/wait.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "version/version.hpp"
#include "platform/service_manager.hpp"
#include "service/standin_fixture.hpp"

namespace scm = pellox_connect::platform::scm;
namespace fs = std::filesystem;
using pellox_testing::read_file;
using pellox_testing::ServiceHost;
using pellox_testing::text_at;
using pellox_testing::write_file;

namespace {

::testing::AssertionResult exited_with(const std::optional<int>& status, int code) {
  // An empty status means that the process had not ended when the wait gave up.
  if (!status) return ::testing::AssertionFailure() << "still running";
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == code) return ::testing::AssertionSuccess();
  // Signals are sorted out first because WEXITSTATUS means something only for a process that
  // exited normally.
  if (WIFSIGNALED(*status)) return ::testing::AssertionFailure() << "killed by signal " << WTERMSIG(*status);
  return ::testing::AssertionFailure() << "exit status " << WEXITSTATUS(*status);
}

// Runs the service commands as real child processes and judges them from outside: by output and
// exit status, by the files they leave, and by the journal of service-manager calls that host
// keeps. Each test gets a fresh fixture and so a host of its own.
class ServiceProcesses : public ::testing::Test {
 protected:
  fs::path current() const { return host.install_root() / "current" / "pellox-connect"; }
  // The copy kept per version, while current() is the path the service is registered with and runs
  // from.
  fs::path release() const { return host.install_root() / "releases" / std::string(pellox_connect::version()) / "pellox-connect"; }
  fs::path config() const { return host.data_folder() / "config.json"; }
  fs::path state() const { return host.data_folder() / "state.json"; }

  // The program is the probe unless a test names another, as the one that installs from the staged
  // copy does.
  pellox_testing::ProcessResult run(const std::vector<std::string>& args, const std::string& program = PELLOX_SERVICE_PROBE) {
    return pellox_testing::run_process(program, args);
  }

  // Installs from scratch and waits for the service to run.
  pid_t first_install() {
    auto r = run({"service", "install", "--url", "ws://127.0.0.1:9/v1/connect/channel", "--token", "tok-1"});
    // EXPECT and not ASSERT: an ASSERT returns without a value, which a function returning a pid
    // does not allow. A failed install therefore still runs on to the return.
    EXPECT_TRUE(r.exited && r.status == 0) << r.status << r.err;
    // States are compared as the text of their Win32 numbers: "4" is running, "1" is stopped.
    EXPECT_TRUE(host.wait_state("4")) << host.state();
    return host.service_pid();
  }

  // The calls one process made, in order, without handle closes.
  std::vector<std::string> calls_of(uint64_t pid) const {
    std::vector<std::string> out;
    for (const auto& e : host.journal()) {
      if (e.pid != pid || e.call == "CloseServiceHandle") continue;
      // Turns an entry into a short text that tests can compare. A create that failed with 1073
      // becomes "CreateServiceW!1073", a stop request "ControlService(1)", a reported running
      // state "SetServiceStatus(4)", and a query that saw the service stopped
      // "QueryServiceStatusEx=1".
      std::string c = e.call + (e.error ? "!" + std::to_string(*e.error) : "");
      if (e.call == "ControlService") c += "(" + text_at(e.args, "control") + ")";
      if (e.call == "SetServiceStatus") c += "(" + text_at(e.args, "state") + ")";
      // The state a query saw is a result and not an argument, so it is read from the entry's
      // line, and only when the call succeeded.
      if (e.call == "QueryServiceStatusEx" && !e.error) c += "=" + text_at(e.line, "state");
      out.push_back(c);
    }
    return out;
  }

  // The pids in the journal other than the given ones, in order of first appearance.
  std::vector<uint64_t> other_pids(std::initializer_list<uint64_t> known) const {
    std::vector<uint64_t> out;
    for (const auto& e : host.journal()) {
      // With the service's own pids left out, what remains are the short-lived commands. Their
      // order of appearance tells the install (first) from the sc.exe it starts (second).
      if (std::find(known.begin(), known.end(), e.pid) != known.end()) continue;
      if (std::find(out.begin(), out.end(), e.pid) == out.end()) out.push_back(e.pid);
    }
    return out;
  }

  // Plays the part of an outside stop request, with a handle that may do nothing but stop. A
  // failed ASSERT here ends only this helper, not the calling test.
  void stop_service() {
    auto manager = scm::Manager::open(scm::kManagerConnect);
    ASSERT_TRUE(manager);
    auto service = manager->open_service("pellox-connect", scm::kServiceStop);
    ASSERT_TRUE(service);
    ASSERT_TRUE(service->control(scm::kControlStop));
  }

  ServiceHost host;
};

// One service taken through four stages: first install, upgrade, re-enrollment and stop. Each
// stage starts from the processes and files the one before left behind, so they cannot be
// reordered or run alone.
TEST_F(ServiceProcesses, FirstInstallUpgradeAndReenrollment) {
  // First install: the path under "Program Files" holds a blank; the service is launched anyway.
  auto r = run({"service", "install", "--url", "ws://127.0.0.1:9/v1/connect/channel", "--token", "tok-1"});
  ASSERT_TRUE(r.exited && r.status == 0) << r.status << r.err;
  EXPECT_EQ(r.err, "");
  const std::string data = host.data_folder().native();
  // The whole output is compared, which also fixes the order of the steps: folder permissions,
  // config, connections file, service settings, then the hints for the user.
  EXPECT_EQ(r.out, "processed file: " + data + "\nSuccessfully processed 1 files; Failed processing 0 files\n"
                   "processed file: " + host.install_root().native() +
                   "\nSuccessfully processed 1 files; Failed processing 0 files\n"
                   "wrote " + config().native() + "\n"
                   "seeded " + data + "/connections.json (add your DSNs!)\n"
                   "[SC] ChangeServiceConfig2 SUCCESS\n"
                   "\ninstalled. next steps:\n"
                   "  1. add Postgres DSN(s) to " + data + "/connections.json\n"
                   "  2. sc.exe stop pellox-connect && sc.exe start pellox-connect\n"
                   "  3. logs: " + data + "/pellox-connect.log\n");
  ASSERT_TRUE(host.wait_state("4")) << host.state();
  const pid_t first = host.service_pid();
  ASSERT_GT(first, 0);
  // The link names the executable the process really runs, so this shows that the quoted command
  // line led to the path under current.
  EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/exe", first)), current());
  EXPECT_EQ(text_at(*host.service(), "command_line"), "\"" + current().native() + "\" run --service");

  auto installers = other_pids({static_cast<uint64_t>(first)});
  ASSERT_EQ(installers.size(), 2u);  // the install, then sc.exe inside it
  // A new service is already stopped, so the one query returns 1 and no stop is sent before the
  // start. The upgrade below differs in just this.
  EXPECT_EQ(calls_of(installers[0]), (std::vector<std::string>{"OpenSCManagerW", "CreateServiceW",
                                                               "QueryServiceStatusEx=1", "ChangeServiceConfig2W",
                                                               "StartServiceW"}));
  EXPECT_EQ(calls_of(installers[1]), (std::vector<std::string>{"ChangeServiceConfig2W"}));
  // The journal line follows the recorded change.
  const std::vector<std::string> service_calls{"StartServiceCtrlDispatcherW", "RegisterServiceCtrlHandlerExW",
                                              "SetServiceStatus(4)"};
  EXPECT_TRUE(pellox_testing::eventually([&] { return calls_of(first) == service_calls; })) << calls_of(first).size();

  auto status = run({"service", "status"});
  EXPECT_TRUE(status.exited && status.status == 0);
  EXPECT_EQ(status.out, "pellox-connect: Running\n");

  // Upgrade: config untouched, the running instance stopped and a new one started on the new
  // executable; what the swap moved aside goes once that one runs.
  const std::string config_bytes = read_file(config());
  // Starts an empty journal, so the call lists below hold the upgrade alone.
  fs::remove(host.standin() / "journal.jsonl");
  r = run({"service", "install", "--url", "ws://ignored"});
  ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  EXPECT_NE(r.out.find("keeping existing " + config().native() + "\n"), std::string::npos) << r.out;
  // Without a token an install is an upgrade: it must neither re-enroll nor touch the config.
  EXPECT_EQ(r.out.find("re-enrolling"), std::string::npos);
  EXPECT_EQ(read_file(config()), config_bytes);
  // The old instance has to end by itself with status 0; being killed by a signal would fail here.
  EXPECT_TRUE(exited_with(pellox_testing::wait_for_exit(first), 0));
  ASSERT_TRUE(host.wait_state("4"));
  const pid_t second = host.service_pid();
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_TRUE(pellox_testing::eventually([&] {
    for (const auto& e : fs::directory_iterator(current().parent_path())) {
      if (e.path().filename() != "pellox-connect") return false;
    }
    return true;
  }));
  // The first instance has to be left out as well, because it reports its stop into the new
  // journal.
  installers = other_pids({static_cast<uint64_t>(first), static_cast<uint64_t>(second)});
  ASSERT_EQ(installers.size(), 2u);
  auto upgrade = calls_of(installers[0]);
  // The stop is polled every 500 ms until the service reports Stopped.
  ASSERT_GE(upgrade.size(), 9u);
  // Error 1073 says that the service exists, and the install then opens it and changes its
  // definition. The query sees it running (4), so a stop (1) follows.
  EXPECT_EQ(std::vector<std::string>(upgrade.begin(), upgrade.begin() + 6),
            (std::vector<std::string>{"OpenSCManagerW", "CreateServiceW!1073", "OpenServiceW", "ChangeServiceConfigW",
                                      "QueryServiceStatusEx=4", "ControlService(1)"}));
  // The start comes only after a query has seen Stopped.
  EXPECT_EQ(std::vector<std::string>(upgrade.end() - 3, upgrade.end()),
            (std::vector<std::string>{"QueryServiceStatusEx=1", "ChangeServiceConfig2W", "StartServiceW"}));
  // Its start-up calls went with the old journal, so the stop report is all that is left of it.
  EXPECT_EQ(calls_of(first), (std::vector<std::string>{"SetServiceStatus(1)"}));

  // Re-enrollment: a new token while an identity and a rebind override exist.
  write_file(state(), R"({"connector_id": "0190a8e8-0000-7000-8000-000000000001", "credential": "cred"})");
  write_file(host.install_root() / "rebind.json", R"({"target_url": "wss://other", "confirmed": true, "attempts": 0})");
  // Giving a token is what makes this a re-enrollment; the upgrade above passed only a URL, and
  // the config kept its bytes.
  r = run({"service", "install", "--token", "tok-2", "--url", "ws://127.0.0.1:9/new"});
  ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  EXPECT_TRUE(exited_with(pellox_testing::wait_for_exit(second), 0));
  EXPECT_NE(r.out.find("wrote the new enrollment token to " + config().native() + "\n"), std::string::npos);
  const auto identity = r.out.find("re-enrolling: the previous connector identity was moved to " + state().native() +
                                   ".pre-reenroll-");
  const auto rebind = r.out.find("re-enrolling: dropped the rebind override (kept as " +
                                 (host.install_root() / "rebind.json").native() + ".pre-reenroll-");
  // Both texts must be found before their order is compared: npos is the largest size value, so a
  // missing rebind line would pass as coming later.
  ASSERT_NE(identity, std::string::npos) << r.out;
  ASSERT_NE(rebind, std::string::npos) << r.out;
  EXPECT_LT(identity, rebind);
  EXPECT_FALSE(fs::exists(state()));
  EXPECT_FALSE(fs::exists(host.install_root() / "rebind.json"));
  const std::string cfg = read_file(config());
  // Matches the exact text, so the order of the two keys and the indentation are part of what is
  // checked.
  EXPECT_NE(cfg.find("\"url\": \"ws://127.0.0.1:9/new\",\n  \"enrollment_token\": \"tok-2\""), std::string::npos) << cfg;
  ASSERT_TRUE(host.wait_state("4"));

  // Stop: the service ends with status 0 after its last log lines.
  const pid_t third = host.service_pid();
  // The pid is taken before the stop, because the wait for the exit needs it afterwards.
  ASSERT_GT(third, 0);
  stop_service();
  EXPECT_TRUE(exited_with(pellox_testing::wait_for_exit(third), 0));
  EXPECT_EQ(text_at(*host.service(), "state"), "1");
  EXPECT_EQ(text_at(*host.service(), "win32_exit_code"), "0");
  const std::string log = read_file(host.log_file());
  EXPECT_NE(log.find("probe stopping"), std::string::npos) << log;
  status = run({"service", "status"});
  EXPECT_EQ(status.out, "pellox-connect: Stopped\n");
}

// The program being run is the release file itself, so source and target of the copy are the same
// file.
TEST_F(ServiceProcesses, InstallFromTheStagedCopyCopiesNothing) {
  first_install();
  struct stat before {};
  // The inode is noted because a file replaced by a rename gets a different one, even with the
  // same content; an equal number afterwards shows that the file stayed in place.
  ASSERT_EQ(::stat(release().c_str(), &before), 0);
  auto r = run({"service", "install"}, release().native());
  ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  struct stat after {};
  ASSERT_EQ(::stat(release().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  // No half-finished copy may be left next to the release either.
  EXPECT_FALSE(fs::exists(release().parent_path() / ".pellox-connect.staging"));
}

// The service is told to ignore the stop, so the install runs into its limit and has to give up
// with status 1 and a hint on how to go on.
TEST_F(ServiceProcesses, ReenrollmentWaitsForTheStopAtMostTenSeconds) {
  const pid_t pid = first_install();
  write_file(state(), R"({"credential": "cred"})");
  // Set only after the first install, so that the service is already running when it begins to
  // ignore stops.
  host.knobs(R"({"ignore_stop": true})");
  auto r = run({"service", "install", "--token", "tok-2"});
  EXPECT_TRUE(r.exited && r.status == 1);
  EXPECT_EQ(r.err, "error: pellox-connect did not stop within 10s; stop it (sc.exe stop pellox-connect) and re-run to "
                   "re-enroll\n");
  // The token is written, the identity still in place: a second run finishes the job.
  EXPECT_NE(read_file(config()).find("tok-2"), std::string::npos);
  EXPECT_TRUE(fs::exists(state()));
  // The same pid shows that the old instance was neither killed nor replaced.
  EXPECT_EQ(host.service_pid(), pid);
}

// Without --purge only the service goes: state, config and binaries all have to be there
// afterwards.
TEST_F(ServiceProcesses, UninstallKeepsDataWithoutPurge) {
  const pid_t pid = first_install();
  write_file(state(), R"({"credential": "cred"})");
  auto r = run({"service", "uninstall"});
  ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  EXPECT_EQ(r.out, "removed service; kept " + host.data_folder().native() + " (use --purge to remove)\n");
  EXPECT_TRUE(exited_with(pellox_testing::wait_for_exit(pid), 0));
  // Polled, because the entry may outlast the command: a service marked for deletion goes only
  // once it has stopped and its handles are closed.
  EXPECT_TRUE(pellox_testing::eventually([&] { return !host.service(); }));
  EXPECT_TRUE(fs::exists(state()));
  EXPECT_TRUE(fs::exists(config()));
  EXPECT_TRUE(fs::exists(current()));

  auto status = run({"service", "status"});
  // A service that is not installed counts as a failure of the status command: status 1, the text
  // on stderr and nothing on stdout. A stopped service is reported on stdout instead.
  EXPECT_TRUE(status.exited && status.status == 1);
  EXPECT_EQ(status.err, "error: pellox-connect: not installed\n");
  EXPECT_EQ(status.out, "");
}

TEST_F(ServiceProcesses, PurgeWaitsUntilTheServiceHasStopped) {
  const pid_t pid = first_install();
  write_file(state(), R"({"credential": "cred"})");
  auto r = run({"service", "uninstall", "--purge"});
  ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  EXPECT_EQ(r.out, "removed service, config, state, and binaries\n");
  // The data went only once the service was seen Stopped.
  auto uninstalls = other_pids({static_cast<uint64_t>(pid)});
  // Checked before back() is used, which needs at least one element.
  ASSERT_FALSE(uninstalls.empty());
  // The journal still holds the first install, so the uninstall is the last pid to appear. Its
  // final call is a query that saw Stopped (1), so the command asked the manager nothing more
  // after that.
  EXPECT_EQ(calls_of(uninstalls.back()).back(), "QueryServiceStatusEx=1");
  EXPECT_FALSE(fs::exists(host.data_folder()));
  EXPECT_FALSE(fs::exists(host.install_root()));
  EXPECT_TRUE(exited_with(pellox_testing::wait_for_exit(pid), 0));
  // Checked without polling: the purge has waited for the stop, so the entry must be gone by now.
  EXPECT_FALSE(host.service());
}

// Giving up has to leave everything usable: the config stays and the same process goes on running.
// A second purge then has to work from that half-done state.
TEST_F(ServiceProcesses, PurgeKeepsTheDataOfAServiceThatDoesNotStop) {
  const pid_t pid = first_install();
  host.knobs(R"({"ignore_stop": true})");
  auto r = run({"service", "uninstall", "--purge"});
  EXPECT_TRUE(r.exited && r.status == 1);
  EXPECT_EQ(r.err, "error: pellox-connect did not stop within 10s; stop it (sc.exe stop pellox-connect) and re-run to "
                   "purge\n");
  EXPECT_TRUE(fs::exists(config()));
  EXPECT_EQ(host.service_pid(), pid);

  // Once it stops, the same command finishes: the service is already marked for deletion.
  host.knobs("{}");
  // This run meets a service whose removal was already requested by the first one, and must carry
  // on to the stop and the deletion of the data.
  r = run({"service", "uninstall", "--purge"});
  ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  EXPECT_EQ(r.out, "removed service, config, state, and binaries\n");
  EXPECT_FALSE(fs::exists(host.data_folder()));
  EXPECT_TRUE(exited_with(pellox_testing::wait_for_exit(pid), 0));
}

// Started by hand, the process has no service manager behind it, so the dispatcher refuses it and
// the command ends with status 1.
TEST_F(ServiceProcesses, ServiceRunTypedAtAConsole) {
  auto r = run({"run", "--service"});
  EXPECT_TRUE(r.exited && r.status == 1);
  EXPECT_EQ(r.err, "error: service dispatcher: IO error in winapi call\n");
  host.env().unset("PELLOX_SERVICE_STANDIN");
  r = run({"run", "--service"});
  EXPECT_TRUE(r.exited && r.status == 1);
  EXPECT_EQ(r.err, "error: service dispatcher: IO error in winapi call\n");
}

}  // namespace

// The service-manager stand-in and the service host, driven through the platform interface with
// the service probe as the service process.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host_facts.hpp"
#include "platform/service_manager.hpp"
#include "platform/service_standin.hpp"
#include "service/standin_fixture.hpp"

namespace scm = pellox_connect::platform::scm;
namespace standin = pellox_connect::platform::standin;
namespace fs = std::filesystem;
using pellox_testing::ServiceHost;
using pellox_testing::text_at;

namespace {

// The rights for tests that start, query, control and delete a service through one handle. Tests
// that create a service just to look at it, or to check a refusal, ask for fewer.
constexpr uint32_t kAllAccess = scm::kServiceStop | scm::kServiceStart | scm::kServiceQueryStatus |
                                scm::kServiceChangeConfig | scm::kServiceDelete | scm::kServiceInterrogate |
                                scm::kServicePauseContinue;

// The default command line puts the probe's path in quotes, so a path with spaces still splits
// into one argument. No password is set here; StartRules passes other command lines in order to
// get processes that never serve.
scm::ServiceConfig probe_config(std::string command_line = "\"" PELLOX_SERVICE_PROBE "\" run --service") {
  scm::ServiceConfig c;
  c.name = "pellox-connect";
  c.display_name = "Pellox Connect";
  c.command_line = std::move(command_line);
  c.account = "NT AUTHORITY\\NetworkService";
  return c;
}

class StandIn : public ::testing::Test {
 protected:
  // A created service, started and Running.
  scm::Service running_probe() {
    // Creating a service needs the create right on the manager handle besides the connect right.
    // The checks are EXPECTs because a googletest ASSERT cannot be used in a function that returns
    // a value.
    auto manager = scm::Manager::open(scm::kManagerConnect | scm::kManagerCreateService);
    EXPECT_TRUE(manager);
    auto service = manager->create(probe_config(), kAllAccess);
    EXPECT_TRUE(service) << (service ? "" : std::to_string(service.error().code));
    auto started = service->start();
    EXPECT_TRUE(started) << (started ? "" : std::to_string(started.error().code));
    // A successful start only means that the process was launched; the record can still say
    // start-pending, where a stop fails with 1061. Waiting for state 4 (Running) lets callers read
    // the pid and send controls at once.
    EXPECT_TRUE(host.wait_state("4")) << host.state();
    // The service handle moves to the caller while the local manager handle closes here, so the
    // service handle has to work without its manager.
    return std::move(*service);
  }

  ServiceHost host;
};

// With the variable unset, opening the manager, running the dispatcher and registering a handler
// each fail with one and the same text.
TEST(StandInMissing, EveryCallFailsAsAMissingManager) {
  pellox_testing::ScopedEnv env;
  env.unset("PELLOX_SERVICE_STANDIN");
  auto manager = scm::Manager::open(scm::kManagerConnect);
  ASSERT_FALSE(manager);
  EXPECT_EQ(manager.error().text, "IO error in winapi call");
  // The callback must not run when the dispatcher fails, so reaching it is itself a test failure.
  auto dispatched = scm::run_dispatcher("pellox-connect", [](std::vector<std::string>) { ADD_FAILURE(); });
  ASSERT_FALSE(dispatched);
  EXPECT_EQ(dispatched.error().text, "IO error in winapi call");
  auto registered = scm::register_control_handler("pellox-connect", nullptr, nullptr);
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().text, "IO error in winapi call");
}

TEST(StandInCommandLine, SplitsAsWindowsDoes) {
  struct Case {
    std::string line;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {R"("C:\Program Files\PelloxConnect\current\pellox-connect.exe" run --service)",
       {R"(C:\Program Files\PelloxConnect\current\pellox-connect.exe)", "run", "--service"}},
      {"/opt/x/pellox-connect run   --service", {"/opt/x/pellox-connect", "run", "--service"}},
      {R"(C:\a\b.exe "two words" x)", {R"(C:\a\b.exe)", "two words", "x"}},
      {R"(p a\\b \"q\" "c\\" "d\"e")", {"p", R"(a\\b)", R"("q")", R"(c\)", R"(d"e)"}},
      {R"(p "a""b" "")", {"p", R"(a"b)", ""}},
      {R"("C:\dir\"x y)", {R"(C:\dir\)", "x", "y"}},
      {"p\targ", {"p", "arg"}},
  };
  for (const auto& c : cases) EXPECT_EQ(standin::split_command_line(c.line), c.args) << c.line;
}

TEST_F(StandIn, DefinitionIsRecordedAndJournaled) {
  auto manager = scm::Manager::open(scm::kManagerConnect | scm::kManagerCreateService);
  ASSERT_TRUE(manager);
  auto config = probe_config();
  // The password is given at creation and dropped before change_config. Afterwards the record must
  // say that none is set, and the text must not appear in services.json.
  config.password = "secret";
  {
    // The inner scope closes the service handle before the journal is read, while the manager
    // stays open. That is why the expected journal has exactly one CloseServiceHandle; the refused
    // second create yields no handle to close.
    auto service = manager->create(config, scm::kServiceQueryStatus | scm::kServiceChangeConfig);
    ASSERT_TRUE(service);
    auto again = manager->create(config, scm::kServiceQueryStatus);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, 1073u);  // exists

    auto st = service->query_status();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->status.current_state, scm::kStopped);
    EXPECT_EQ(st->status.win32_exit_code, 1077u);  // never started
    EXPECT_EQ(st->process_id, 0u);
    ASSERT_TRUE(service->set_failure_actions_flag(true));
    config.display_name = "Renamed";
    config.password.reset();
    ASSERT_TRUE(service->change_config(config));
  }
  auto record = host.service();
  ASSERT_TRUE(record);
  EXPECT_EQ(text_at(*record, "display_name"), "Renamed");
  EXPECT_EQ(text_at(*record, "command_line"), probe_config().command_line);
  EXPECT_EQ(text_at(*record, "account"), "NT AUTHORITY\\NetworkService");
  // probe_config sets neither the start type nor the service type, so these two values check the
  // defaults.
  EXPECT_EQ(text_at(*record, "start_type"), "2");
  EXPECT_EQ(text_at(*record, "service_type"), "16");
  EXPECT_EQ(text_at(*record, "failure_actions_on_non_crash_failures"), "true");
  EXPECT_EQ(text_at(*record, "password_set"), "false");
  EXPECT_EQ(pellox_testing::read_file(host.standin() / "services.json").find("secret"), std::string::npos);

  // Recovery actions are set by service name, without a handle: the journal gains one
  // ChangeServiceConfig2W and no open or close around it.
  ASSERT_TRUE(standin::set_recovery_actions("pellox-connect", 86400, {{"restart", 5000}, {"run", 0}}));
  record = host.service();
  EXPECT_EQ(text_at(*record->find("recovery"), "reset_secs"), "86400");

  std::vector<std::string> calls;
  // A failed call is written with its error after an exclamation mark, so the duplicate create
  // becomes CreateServiceW!1073. The list is compared whole and in order, so an extra call, even a
  // failed one, breaks the test.
  for (const auto& e : host.journal()) calls.push_back(e.call + (e.error ? "!" + std::to_string(*e.error) : ""));
  EXPECT_EQ(calls, (std::vector<std::string>{"OpenSCManagerW", "CreateServiceW", "CreateServiceW!1073",
                                             "QueryServiceStatusEx", "ChangeServiceConfig2W", "ChangeServiceConfigW",
                                             "CloseServiceHandle", "ChangeServiceConfig2W"}));
  // Entry 0 is the manager being opened; entry 1 is the create that succeeded.
  EXPECT_EQ(text_at(host.journal()[1].args, "command_line"), probe_config().command_line);
}

TEST_F(StandIn, ServiceRunsReportsAndStopsOnStop) {
  // Colour is not switched off and the filter does not parse, yet the log must still get its INFO
  // lines and no escape codes. Both are set before the start so that the service process inherits
  // them.
  host.env().unset("NO_COLOR");
  host.env().set("PELLOX_LOG", "not a filter ((");
  // The folder must exist before the start, since the service does not create it and runs unlogged
  // without it. The line already in the log shows later that the service appends and does not
  // truncate.
  fs::create_directories(host.data_folder());
  pellox_testing::write_file(host.log_file(), "an earlier line\n");
  auto service = running_probe();
  // Read the pid while the service runs: the record's pid goes back to 0 once it has stopped.
  const pid_t pid = host.service_pid();
  ASSERT_GT(pid, 0);

  auto interrogated = service.control(scm::kControlInterrogate);
  ASSERT_TRUE(interrogated);
  EXPECT_EQ(interrogated->current_state, scm::kRunning);
  // None of these controls is handled by the service. Each is answered with 120, and the service
  // must go on running.
  for (uint32_t control : {scm::kControlPause, scm::kControlContinue, scm::kControlPreshutdown, 200u}) {
    auto answered = service.control(control);
    ASSERT_FALSE(answered) << control;
    EXPECT_EQ(answered.error().code, 120u) << control;
  }
  EXPECT_EQ(host.state(), "4");

  auto stopped = service.control(scm::kControlStop);
  ASSERT_TRUE(stopped) << stopped.error().code;
  auto status = pellox_testing::wait_for_exit(pid);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  auto record = host.service();
  ASSERT_TRUE(record);
  EXPECT_EQ(text_at(*record, "state"), "1");
  EXPECT_EQ(text_at(*record, "win32_exit_code"), "0");
  EXPECT_EQ(text_at(*record, "pid"), "0");

  // What the service reported, in order.
  std::vector<std::string> reports;
  // Each report becomes state/accepted controls/exit code/specific code/wait hint. In
  // 4/5/0/0/10000 the service is Running and accepts 5, the sum of the Windows bits for stop (1)
  // and shutdown (4). 1/0/0/0/10000 is Stopped, accepting nothing. Just these two are expected, so
  // a pending report in between would fail the test.
  for (const auto& e : host.journal()) {
    if (e.call != "SetServiceStatus") continue;
    reports.push_back(text_at(e.args, "state") + "/" + text_at(e.args, "controls_accepted") + "/" +
                      text_at(e.args, "win32_exit_code") + "/" + text_at(e.args, "service_specific_exit_code") + "/" +
                      text_at(e.args, "wait_hint"));
  }
  EXPECT_EQ(reports, (std::vector<std::string>{"4/5/0/0/10000", "1/0/0/0/10000"}));

  const std::string log = pellox_testing::read_file(host.log_file());
  EXPECT_TRUE(log.starts_with("an earlier line\n")) << log;
  EXPECT_NE(log.find("INFO pellox_testing::service_probe: probe serving"), std::string::npos) << log;
  EXPECT_NE(log.find("probe stopping"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
}

TEST_F(StandIn, RunningUntilTheDaemonHasReturnedAndASecondStopIsHarmless) {
  // In this mode the probe's daemon stays after a stop until the release file appears, which holds
  // the service between the stop request and its end.
  host.env().set("PELLOX_PROBE_DAEMON", "linger");
  const auto release = host.root() / "release";
  host.env().set("PELLOX_PROBE_RELEASE", release.native());
  auto service = running_probe();
  const pid_t pid = host.service_pid();
  ASSERT_TRUE(service.control(scm::kControlStop));
  // The first stop has been delivered but the daemon has not returned, so the second one succeeds
  // and is answered with Running, not with an error or an early Stopped.
  auto again = service.control(scm::kControlStop);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->current_state, scm::kRunning);
  auto asked = service.control(scm::kControlInterrogate);
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->current_state, scm::kRunning);
  // Creating the file lets the daemon return; only then may the process report Stopped and exit.
  pellox_testing::write_file(release, "");
  auto status = pellox_testing::wait_for_exit(pid);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(host.state(), "1");
}

TEST_F(StandIn, ShutdownStopsToo) {
  auto service = running_probe();
  const pid_t pid = host.service_pid();
  ASSERT_TRUE(service.control(scm::kControlShutdown));
  auto status = pellox_testing::wait_for_exit(pid);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(host.state(), "1");
}

TEST_F(StandIn, WithoutDataFolderTheServiceRunsUnlogged) {
  auto service = running_probe();
  const pid_t pid = host.service_pid();
  ASSERT_TRUE(service.control(scm::kControlStop));
  ASSERT_TRUE(pellox_testing::wait_for_exit(pid));
  EXPECT_EQ(host.state(), "1");
  // Neither the service nor its logging may create the data folder as a side effect.
  EXPECT_FALSE(fs::exists(host.data_folder()));
}

TEST_F(StandIn, FailingDaemonReportsAServiceSpecificErrorAfterLogging) {
  host.env().set("PELLOX_PROBE_DAEMON", "fail");
  fs::create_directories(host.data_folder());
  // The manager ends the process the moment it reports Stopped: the failure must be in the log
  // by then.
  host.knobs(R"({"kill_on_stopped": true})");
  // The service is created by hand because running_probe waits for Running, a state that a daemon
  // failing at once may have left before it is seen.
  auto manager = scm::Manager::open(scm::kManagerConnect | scm::kManagerCreateService);
  auto service = manager->create(probe_config(), kAllAccess);
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->start());
  const pid_t pid = host.service_pid();
  auto status = pellox_testing::wait_for_exit(pid);
  ASSERT_TRUE(status);
  // Death by SIGKILL is the expected end here. It shows that the process was ended on its Stopped
  // report, so whatever the log holds was written before that report.
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
  auto record = host.service();
  EXPECT_EQ(text_at(*record, "state"), "1");
  // 1066 tells the reader to look at the service-specific code, which carries the daemon's own
  // failure, 1.
  EXPECT_EQ(text_at(*record, "win32_exit_code"), "1066");
  EXPECT_EQ(text_at(*record, "service_specific_exit_code"), "1");
  const std::string log = pellox_testing::read_file(host.log_file());
  EXPECT_NE(log.find("ERROR pellox_connect::service::windows: service failed error=probe failure"), std::string::npos)
      << log;
}

TEST_F(StandIn, StuckBlockingWorkDoesNotHoldTheStoppedProcess) {
  // The probe's daemon leaves blocking work that does not finish. The process must exit with 0 all
  // the same, without waiting for it.
  host.env().set("PELLOX_PROBE_DAEMON", "stuck");
  auto service = running_probe();
  const pid_t pid = host.service_pid();
  ASSERT_TRUE(service.control(scm::kControlStop));
  auto status = pellox_testing::wait_for_exit(pid);
  ASSERT_TRUE(status) << "the service process did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST_F(StandIn, DeletedServiceGoesOnceStoppedAndNoHandleIsLeft) {
  auto manager = scm::Manager::open(scm::kManagerConnect | scm::kManagerCreateService);
  // The handle sits in an optional so that reset() can close it in the middle of the test, while
  // the manager stays open for the last lookup.
  std::optional<scm::Service> service = running_probe();
  const pid_t pid = host.service_pid();
  // Removing a running service only marks it: the record stays, and both creating it again and
  // removing it again fail with 1072.
  ASSERT_TRUE(service->remove());
  auto again = manager->create(probe_config(), kAllAccess);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, 1072u);  // marked for deletion while it runs
  auto twice = service->remove();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().code, 1072u);

  // A handle held by a process that has ended counts no more.
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  // The child ends through _exit, which runs no destructors, so its handle is left open. Its
  // status 0 tells the parent that the handle was really obtained, even on a service marked for
  // deletion.
  if (holder == 0) {
    auto m = scm::Manager::open(scm::kManagerConnect);
    auto s = m->open_service("pellox-connect", scm::kServiceQueryStatus);
    ::_exit(s ? 0 : 1);  // the handle is never closed
  }
  auto held = pellox_testing::wait_for_exit(holder);
  ASSERT_TRUE(held && WIFEXITED(*held) && WEXITSTATUS(*held) == 0);

  ASSERT_TRUE(service->control(scm::kControlStop));
  ASSERT_TRUE(pellox_testing::wait_for_exit(pid));
  // Stopped, but our handle keeps it.
  auto st = service->query_status();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status.current_state, scm::kStopped);
  ASSERT_TRUE(host.service());
  // This closes the last live handle on a stopped, marked service, so the record goes now. If the
  // dead child's handle still counted, the record would remain.
  service.reset();
  EXPECT_FALSE(host.service());
  auto gone = manager->open_service("pellox-connect", scm::kServiceQueryStatus);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, 1060u);
}

TEST_F(StandIn, AbortedProcessStatus) {
  auto service = running_probe();
  const pid_t pid = host.service_pid();
  ::kill(pid, SIGKILL);
  // Wait until the process is really gone before querying. It reported nothing itself, so the
  // Stopped state and 1067 come from the manager noticing its death.
  ASSERT_TRUE(pellox_testing::wait_for_exit(pid));
  auto st = service.query_status();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status.current_state, scm::kStopped);
  EXPECT_EQ(st->status.win32_exit_code, 1067u);
  auto stop = service.control(scm::kControlStop);
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().code, 1062u);  // not active
}

TEST_F(StandIn, StartRules) {
  auto manager = scm::Manager::open(scm::kManagerConnect | scm::kManagerCreateService);
  // A process that never connects to the dispatcher stays start-pending and takes no control.
  auto service = manager->create(probe_config("/bin/sleep 600"), kAllAccess);
  // sleep stands in for a service that never reports; running_probe would wait in vain for
  // Running.
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->start());
  EXPECT_EQ(host.state(), "2");
  auto twice = service->start();
  ASSERT_FALSE(twice);
  // Start-pending already counts as started, so a second start is refused with 1056.
  EXPECT_EQ(twice.error().code, 1056u);
  auto stop = service->control(scm::kControlStop);
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().code, 1061u);
  const pid_t pid = host.service_pid();
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(pellox_testing::wait_for_exit(pid));

  // The new command line takes effect at the next start. Its executable does not exist, so start
  // fails with 2 (file not found) and the record must stay Stopped, not start-pending.
  ASSERT_TRUE(service->change_config(probe_config("/nonexistent/pellox-connect run --service")));
  auto missing = service->start();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, 2u);
  EXPECT_EQ(host.state(), "1");
}

TEST_F(StandIn, IgnoredStopIsAnsweredButNotDelivered) {
  auto service = running_probe();
  // The knob is set with the service already running, so it has to act on calls made from now on.
  // Stop then succeeds and is answered with Running, but the process is not told.
  host.knobs(R"({"ignore_stop": true})");
  auto stop = service.control(scm::kControlStop);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->current_state, scm::kRunning);
  // Shutdown still arrives.
  const pid_t pid = host.service_pid();
  ASSERT_TRUE(service.control(scm::kControlShutdown));
  ASSERT_TRUE(pellox_testing::wait_for_exit(pid));
}

TEST_F(StandIn, KnobsFailCallsAndTakeAdministratorRights) {
  EXPECT_TRUE(pellox_connect::platform::is_administrator());
  {
    // The service has to be created before the knobs are set, because creating is refused
    // afterwards. The scope closes both handles first.
    auto manager = scm::Manager::open(scm::kManagerConnect | scm::kManagerCreateService);
    ASSERT_TRUE(manager->create(probe_config(), scm::kServiceQueryStatus));
  }
  host.knobs(R"({"not_administrator": true, "fail": {"QueryServiceStatusEx": 5}})");
  EXPECT_FALSE(pellox_connect::platform::is_administrator());
  auto creating = scm::Manager::open(scm::kManagerConnect | scm::kManagerCreateService);
  ASSERT_FALSE(creating);
  EXPECT_EQ(creating.error().code, 5u);
  EXPECT_EQ(creating.error().text, "IO error in winapi call");
  // Without administrator rights, connecting and asking for query access still work; asking for
  // the create, delete or stop rights fails with 5. An unknown service gives 1060, not an access
  // error.
  auto manager = scm::Manager::open(scm::kManagerConnect);
  ASSERT_TRUE(manager);
  auto deleting = manager->open_service("pellox-connect", scm::kServiceDelete | scm::kServiceStop);
  ASSERT_FALSE(deleting);
  EXPECT_EQ(deleting.error().code, 5u);
  auto missing = manager->open_service("other", scm::kServiceQueryStatus);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, 1060u);
  auto querying = manager->open_service("pellox-connect", scm::kServiceQueryStatus);
  ASSERT_TRUE(querying);
  auto st = querying->query_status();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, 5u);
  const auto journal = host.journal();
  ASSERT_FALSE(journal.empty());
  bool knob_failed = false;
  // A call failed by a knob is journaled like other calls, with the error the knob gave it.
  for (const auto& e : journal) knob_failed |= e.call == "QueryServiceStatusEx" && e.error == 5u;
  EXPECT_TRUE(knob_failed);
}

TEST_F(StandIn, ArgumentsWithNulAreRefusedByRole) {
  auto manager = scm::Manager::open(scm::kManagerConnect | scm::kManagerCreateService);
  auto config = probe_config();
  // The explicit length keeps the text after the nul: 16 characters, the nul and 11 more make 28.
  // Built from the literal alone, the string would end at the nul and the check would have nothing
  // to find.
  config.account = std::string("NT AUTHORITY\\Net\0workService", 28);
  auto created = manager->create(config, scm::kServiceQueryStatus);
  ASSERT_FALSE(created);
  // The error names the role of the refused argument, so the account and the service name give
  // different texts.
  EXPECT_EQ(created.error().text, "account name contains a nul byte");
  auto opened = manager->open_service(std::string("pellox\0connect", 14), scm::kServiceQueryStatus);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text, "service name contains a nul byte");
}

TEST_F(StandIn, DispatcherRefusesAProcessItDidNotStart) {
  auto manager = scm::Manager::open(scm::kManagerConnect | scm::kManagerCreateService);
  ASSERT_TRUE(manager->create(probe_config(), scm::kServiceQueryStatus));
  // The probe is run directly and not through start(). The service exists, so the refusal is due
  // to how the process was launched, and the record must stay Stopped.
  auto r = pellox_testing::run_process(PELLOX_SERVICE_PROBE, {"run", "--service"});
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: service dispatcher: IO error in winapi call\n");
  EXPECT_EQ(host.state(), "1");
}

}  // namespace

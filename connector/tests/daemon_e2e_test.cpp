// The connector as a process against the test control plane: enrollment, identity, heartbeats,
// reconnects, shutdown, exit statuses, and the update and rebind guards across restarts.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "control_plane/control_plane.hpp"
#include "e2e/connector_env.hpp"
#include "process/process.hpp"
#include "version/version.hpp"

using namespace std::chrono_literals;
using pellox_testing::ConnectorEnv;
using pellox_testing::ControlPlane;
using pellox_testing::count_of;
using pellox_testing::EnrollReply;
using pellox_testing::install_copy;
using pellox_testing::json_frame;
using pellox_testing::read_file;
using pellox_testing::same_content;
using pellox_testing::wait_until;
using pellox_testing::write_file;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

const std::string kExe = PELLOX_CONNECT_EXE;
const std::string kNextExe = PELLOX_CONNECT_NEXT_EXE;
const std::string kNextVersion = PELLOX_NEXT_VERSION;
const std::string kSupervisor = PELLOX_SUPERVISOR_EXE;
constexpr const char* kConnectorId = "0190a5b0-7c3e-7a4e-9d2f-5b8c1e6a4f01";

json::object parse(const std::string& text) { return json::parse(text).as_object(); }

std::string state_text(const std::string& credential) {
  return std::string("{\n  \"connector_id\": \"") + kConnectorId + "\",\n  \"credential\": \"" + credential +
         "\",\n  \"cursors\": {}\n}";
}

class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    cp.set_credential("cred-1");
    env.write_config(cp.url());
  }
  ControlPlane cp;
  ConnectorEnv env;
};

}  // namespace

TEST_F(Daemon, EnrollsWithTheTokenOnceThenWithTheSavedCredential) {
  auto first = env.start(kExe, {"run"});
  // A start under ASan on a loaded machine can take longer than the default wait.
  auto enroll = cp.wait_for_frame("enroll", 1, std::chrono::seconds(60));
  ASSERT_TRUE(enroll) << first->out();
  auto e = parse(enroll->json);
  EXPECT_EQ(e["protocol_version"], 1);
  EXPECT_EQ(json::serialize(e["auth"]), R"({"kind":"enrollment_token","token":"tok-1"})");
  EXPECT_EQ(json::serialize(e["connector"]),
            R"({"version":"0.1.31","hostname":"e2e-host","os":"linux","arch":"x86_64"})");
  // No roots, no features: the fixed list, engines this build has a driver for first.
  EXPECT_EQ(json::serialize(e["capabilities"]),
            R"(["source:postgres","source:sqlserver","source:mysql","browse:source","browse:describe",)"
            R"("extract:snapshot","query:sql"])");

  // The identity is on disk, private, in its exact layout, before it is used.
  ASSERT_TRUE(wait_until([&] { return read_file(env.state_path()) == state_text("cred-1"); })) << read_file(env.state_path());
  struct stat st;
  ASSERT_EQ(::stat(env.state_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(first->wait_for_out("connector enrolled and connected connector_id=" + std::string(kConnectorId)));
  first->signal(SIGTERM);
  ASSERT_EQ(first->wait(), 0);

  // A restart enrolls with the credential and never sends the token again.
  cp.set_credential(std::nullopt);
  auto second = env.start(kExe, {"run"});
  auto again = cp.wait_for_frame("enroll", 2, std::chrono::seconds(60));
  ASSERT_TRUE(again) << second->out();
  EXPECT_EQ(json::serialize(parse(again->json)["auth"]),
            std::string(R"({"kind":"connector_credential","connector_id":")") + kConnectorId +
                R"(","credential":"cred-1"})");
  EXPECT_EQ(again->json.find("tok-1"), std::string::npos);
  ASSERT_TRUE(second->wait_for_out("connector enrolled and connected"));
  second->signal(SIGINT);
  EXPECT_EQ(second->wait(), 0);
  EXPECT_EQ(read_file(env.state_path()), state_text("cred-1"));
}

TEST_F(Daemon, HeartbeatsAndReconnectsAfterTheConnectionDrops) {
  cp.set_heartbeat_secs(1);
  auto p = env.start(kExe, {"run"});
  ASSERT_TRUE(cp.wait_for_frame("heartbeat", 2, 30s)) << p->out();
  cp.drop_current();
  ASSERT_TRUE(cp.wait_until([](const ControlPlane& c) { return c.connections() >= 2; }, 30s)) << p->out();
  auto hb = cp.wait_until(
      [](const ControlPlane& c) {
        int n = 0;
        for (const auto& f : c.frames_of_type("heartbeat")) n += f.connection == 2;
        return n >= 2;
      },
      30s);
  EXPECT_TRUE(hb);
  // The second enrollment used the saved credential.
  auto enroll = cp.wait_for_frame("enroll", 2);
  ASSERT_TRUE(enroll);
  EXPECT_NE(enroll->json.find(R"("kind":"connector_credential")"), std::string::npos);
  EXPECT_TRUE(p->wait_for_out("connector enrolled and connected", 2));
  EXPECT_NE(p->out().find("channel down; reconnecting"), std::string::npos);
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
}

// Both signals end a serving daemon with its two shutdown lines and status 0.
TEST_F(Daemon, InterruptAndTerminateStopCleanly) {
  for (int sig : {SIGINT, SIGTERM}) {
    auto p = env.start(kExe, {"run"});
    ASSERT_TRUE(p->wait_for_out("connector enrolled and connected")) << p->out();
    p->signal(sig);
    ASSERT_EQ(p->wait(), 0) << sig;
    const auto out = p->out();
    const auto received = out.find("INFO pellox_connect::daemon: shutdown signal received\n");
    const auto down = out.find("INFO pellox_connect::daemon: pellox-connect shut down\n");
    EXPECT_NE(received, std::string::npos) << out;
    EXPECT_NE(down, std::string::npos) << out;
    EXPECT_LT(received, down);
    EXPECT_EQ(p->err(), "");
    // The channel was closed with a handshake, not cut.
    EXPECT_TRUE(cp.wait_until([&](const ControlPlane& c) { return c.client_closes() == (sig == SIGINT ? 1 : 2); }));
    EXPECT_EQ(out.find("channel down"), std::string::npos) << out;
  }
}

// A name lookup stuck on the blocking pool must not hold the process at its end.
TEST_F(Daemon, ShutdownDoesNotWaitForStuckBlockingWork) {
  env.write_config("ws://chan.stuck.invalid:9/v1/connect/channel");
  env.env()["LD_PRELOAD"] = PELLOX_STUCK_DNS_LIB;
  env.env()["ASAN_OPTIONS"] = "verify_asan_link_order=0";
  env.env()["PELLOX_STUCK_DNS_MARK"] = (env.root() / "stuck").string();
  auto p = env.start(kExe, {"run"});
  // The dial waits on a lookup that never returns.
  ASSERT_TRUE(wait_until([&] { return fs::exists(env.root() / "stuck"); })) << p->out() << p->err();
  p->signal(SIGINT);
  ASSERT_EQ(p->wait(), 0) << p->out();
  EXPECT_TRUE(p->wait_for_out("pellox-connect shut down"));
}

TEST_F(Daemon, StartUpErrorsEndWithStatusOne) {
  struct Case {
    std::string config;  // config.json content
    std::string error;
  };
  const std::string state = env.state_path().string();
  const Case cases[] = {
      {"{\"url\": \"" + cp.url() + "\", \"state_path\": \"" + state + "\"}",
       "error: no stored credential and no enrollment token configured; cannot enroll\n"},
      {"{\"url\": \"" + cp.url() + "\", \"enrollment_token\": \"t\", \"state_path\": \"" + state + "\", \"j4\": {}}",
       "error: `j4` is configured, but j4:serve is not available on linux; remove the `j4` section\n"},
      {"{\"url\": \"" + cp.url() + "\"", "error: "},  // the configuration's own error
  };
  for (const auto& c : cases) {
    write_file(env.config_path(), c.config);
    auto r = env.run(kExe, {"run"});
    EXPECT_EQ(r.status, 1) << c.config;
    EXPECT_TRUE(r.err.starts_with(c.error)) << r.err;
    EXPECT_EQ(cp.connections(), 0);
  }
}

// A state file that exists but cannot be read stops the daemon instead of spending the token on
// a new identity.
TEST_F(Daemon, UnreadableStateFileStops) {
  fs::create_directories(env.state_path());  // a folder where the file should be
  auto r = env.run(kExe, {"run"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: read state file " + env.state_path().string() + ": Is a directory (os error 21)\n");
  EXPECT_EQ(cp.connections(), 0);
}

// One daemon per install root, settled before the update guard counts a boot: a second `run`
// at the trial limit must not roll `current` back under the daemon that runs. Without an install
// root, the state file's own lock still keeps one daemon per state file.
TEST_F(Daemon, OneDaemonPerInstallRootAndStateFile) {
  auto first = env.start(kExe, {"run"});
  ASSERT_TRUE(first->wait_for_out("connector enrolled and connected")) << first->out();
  pellox_testing::write_file(env.release_exe("0.0.9"), "previous");
  pellox_testing::write_file(env.current_exe(), "running");
  const auto marker = env.install_root() / "update.json";
  const std::string armed = R"({"pending_version": ")" + std::string(pellox_connect::version()) +
                            R"(", "previous_version": "0.0.9", "trial_boots": 3})";
  pellox_testing::write_file(marker, armed);
  auto second = env.run(kExe, {"run"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "error: install root " + env.install_root().string() + " is in use by another connector process\n");
  EXPECT_EQ(pellox_testing::read_file(marker), armed);
  EXPECT_EQ(pellox_testing::read_file(env.current_exe()), "running");

  fs::remove(marker);
  env.env()["ProgramFiles"] = (env.root() / "no-install-root").string();
  auto third = env.run(kExe, {"run"});
  EXPECT_EQ(third.status, 1);
  EXPECT_EQ(third.err, "error: state file " + env.state_path().string() + " is in use by another connector process\n");
  EXPECT_EQ(cp.connections(), 1);
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(), 0);
}

TEST_F(Daemon, ExitStatusesOfTheOperatorCommands) {
  auto version = env.run(kExe, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "pellox-connect 0.1.31\n");
  EXPECT_EQ(env.run(kNextExe, {"-V"}).out, "pellox-connect " + kNextVersion + "\n");

  auto bad = env.run(kExe, {"query", "--max-rows", "-1"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(bad.err.starts_with("error: ")) << bad.err;
  EXPECT_EQ(env.run(kExe, {}).status, 2);

  auto unknown = env.run(kExe, {"query", "--connection", "pg", "SELECT 1"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "error: connection 'pg' is not in connections.json (have: none)\n");
  // No service manager here: the command's own error.
  auto status = env.run(kExe, {"service", "status"});
  EXPECT_EQ(status.status, 1);
  EXPECT_TRUE(status.err.starts_with("error: ")) << status.err;

  const auto override_file = env.program_data() / "PelloxConnect" / "config.override.json";
  write_file(override_file, R"({"connections":{}})");
  auto cleared = env.run(kExe, {"local-config", "clear"});
  EXPECT_EQ(cleared.status, 0);
  EXPECT_EQ(cleared.out, "local-config override removed; restart the service to load the /etc config\n");
  EXPECT_FALSE(fs::exists(override_file));
  auto nothing = env.run(kExe, {"local-config", "clear"});
  EXPECT_EQ(nothing.status, 0);
  EXPECT_EQ(nothing.out, "no local-config override present; nothing to do\n");

  // The TLS crypto provider cannot be set up: a fatal start-up failure.
  write_file(env.root() / "bad.cnf", "config_diagnostics = 1\nopenssl_conf = no_such_section\n");
  env.env()["OPENSSL_CONF"] = (env.root() / "bad.cnf").string();
  auto fatal = env.run(kExe, {"--version"});
  EXPECT_EQ(fatal.status, 101);
  EXPECT_NE(fatal.err.find("TLS crypto provider"), std::string::npos) << fatal.err;
}

TEST_F(Daemon, LogFilterAndColour) {
  env.env()["PELLOX_LOG"] = "not a filter";
  env.env()["NO_COLOR"] = "";
  auto p = env.start(kExe, {"run"});
  ASSERT_TRUE(p->wait_for_out("connector enrolled and connected")) << p->out();
  p->signal(SIGTERM);
  ASSERT_EQ(p->wait(), 0);
  // The output is a file here, not a terminal: plain lines even though NO_COLOR is empty.
  EXPECT_NE(p->out().find("INFO pellox_connect::daemon: pellox-connect starting"), std::string::npos) << p->out();
  EXPECT_EQ(p->out().find("\x1b"), std::string::npos) << p->out();

  env.env()["PELLOX_LOG"] = "warn,pellox_connect::runner=info";
  env.env()["NO_COLOR"] = "1";
  auto q = env.start(kExe, {"run"});
  ASSERT_TRUE(q->wait_for_out("connector enrolled and connected")) << q->out();
  q->signal(SIGTERM);
  ASSERT_EQ(q->wait(), 0);
  EXPECT_EQ(q->out().find("pellox-connect starting"), std::string::npos) << q->out();
  EXPECT_EQ(q->out().find("\x1b"), std::string::npos);
}

TEST_F(Daemon, UndecodableCommandsAreRefusedByIdAndTheChannelStaysUp) {
  cp.set_script({json_frame(R"({"type":"command","command_id":"0190a5b0-0000-7000-8000-000000000001","kind":{"kind":"bogus"}})"),
                 json_frame(R"({"type":"command","command_id":"not-a-uuid","kind":{"kind":"bogus"}})"),
                 json_frame(R"({"type":"nonsense"})")});
  cp.set_heartbeat_secs(1);
  auto p = env.start(kExe, {"run"});
  auto ack = cp.wait_for_frame("report");
  ASSERT_TRUE(ack) << p->out();
  EXPECT_EQ(ack->json,
            R"j({"type":"report","report":"command_ack","command_id":"0190a5b0-0000-7000-8000-000000000001",)j"
            R"j("accepted":false,"message":"unsupported command (node version 0.1.31)"})j");
  ASSERT_TRUE(cp.wait_for_frame("heartbeat", 3, 30s));
  EXPECT_EQ(cp.frames_of_type("report").size(), 1u);
  EXPECT_EQ(cp.connections(), 1);
  EXPECT_EQ(count_of(p->out(), "undecodable server frame; ignoring"), 3);
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
}

// ---------------------------------------------------------------------------------------------
// Guards across restarts, under the test supervisor

namespace {

std::unique_ptr<pellox_testing::Process> supervise(const ConnectorEnv& env, int launches, bool on_failure) {
  return env.supervise(kSupervisor, launches, on_failure);
}

pid_t child_pid(const std::string& out, int n) { return pellox_testing::supervised_child_pid(out, n); }

std::string marker(const std::string& pending, const std::string& previous, int boots) {
  return pellox_testing::update_marker_text(pending, previous, boots);
}

}  // namespace

// A new version that crashes before it enrolls, three starts in a row, is rolled back to the
// bytes of the previous one; the previous one then enrolls.
TEST_F(Daemon, UpdateThatCrashLoopsIsRolledBack) {
  install_copy(kExe, env.release_exe("0.1.31"));
  install_copy(kNextExe, env.release_exe(kNextVersion));
  install_copy(kNextExe, env.current_exe());
  write_file(env.install_root() / "update.json", marker(kNextVersion, "0.1.31", 0));
  cp.set_enroll_reply(EnrollReply::Silent);  // the new version never gets to enroll

  auto sup = supervise(env, 5, true);
  for (int boot = 1; boot <= 3; ++boot) {
    ASSERT_TRUE(sup->wait_for_out("trial_boot=" + std::to_string(boot))) << sup->out();
    ASSERT_TRUE(wait_until([&] { return read_file(env.install_root() / "update.json") == marker(kNextVersion, "0.1.31", boot); }));
    // The crash: killed while it waits for its enrollment.
    const auto pid = child_pid(sup->out(), boot);
    ASSERT_GT(pid, 0) << sup->out();
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(sup->wait_for_out("pellox-test-supervisor: exit 137", boot)) << sup->out();
  }
  cp.set_enroll_reply(EnrollReply::Accept);
  // Fourth start: the rollback, which exits 0; fifth start: the previous version enrolls.
  ASSERT_TRUE(sup->wait_for_out("rolled back `current` to the previous version")) << sup->out();
  ASSERT_TRUE(sup->wait_for_out("connector enrolled and connected")) << sup->out();
  EXPECT_FALSE(fs::exists(env.install_root() / "update.json"));
  EXPECT_TRUE(same_content(env.current_exe(), kExe));
  auto last = cp.frames_of_type("enroll").back();
  EXPECT_NE(last.json.find(R"("version":"0.1.31")"), std::string::npos) << last.json;
  sup->signal(SIGTERM);
  ASSERT_EQ(sup->wait(), 0);
  EXPECT_NE(sup->out().find("done after 5 launches, last exit 0"), std::string::npos) << sup->out();
}

TEST_F(Daemon, UpdateThatEnrollsIsConfirmed) {
  install_copy(kExe, env.release_exe("0.1.31"));
  install_copy(kNextExe, env.current_exe());
  write_file(env.install_root() / "update.json", marker(kNextVersion, "0.1.31", 0));
  auto sup = supervise(env, 1, false);
  ASSERT_TRUE(sup->wait_for_out("self-update confirmed healthy; cleared trial marker version=" + kNextVersion))
      << sup->out();
  EXPECT_FALSE(fs::exists(env.install_root() / "update.json"));
  EXPECT_NE(cp.frames_of_type("enroll").back().json.find("\"version\":\"" + kNextVersion + "\""), std::string::npos);
  sup->signal(SIGTERM);
  EXPECT_EQ(sup->wait(), 0);
}

// A rebind target that never enrolls gets three trial starts of one window each, then the
// configured URL is dialed again.
TEST_F(Daemon, RebindTargetThatNeverEnrollsIsDropped) {
  ControlPlane target;
  target.set_enroll_reply(EnrollReply::Silent);
  install_copy(kExe, env.current_exe());
  write_file(env.install_root() / "rebind.json",
             "{\"target_url\":\"" + target.url() + "\",\"confirmed\":false,\"attempts\":0}");
  env.env()["PELLOX_CONNECT_TEST_TRIAL_MS"] = "1500";
  auto sup = supervise(env, 4, false);
  ASSERT_TRUE(sup->wait_for_out("connector enrolled and connected", 1, 90s)) << sup->out();
  const auto out = sup->out();
  EXPECT_EQ(count_of(out, "dialing rebind target on trial"), 3);
  EXPECT_EQ(count_of(out, "rebind target did not enroll within the trial window"), 3);
  EXPECT_EQ(count_of(out, "rebind target never enrolled within budget; reverting to the configured channel URL"), 1);
  EXPECT_EQ(target.frames_of_type("enroll").size(), 3u);
  EXPECT_EQ(cp.frames_of_type("enroll").size(), 1u);
  EXPECT_FALSE(fs::exists(env.install_root() / "rebind.json"));
  sup->signal(SIGTERM);
  EXPECT_EQ(sup->wait(), 0);
}

TEST_F(Daemon, RebindTargetThatEnrollsIsKept) {
  ControlPlane target;
  install_copy(kExe, env.current_exe());
  write_file(env.install_root() / "rebind.json",
             "{\"target_url\":\"" + target.url() + "\",\"confirmed\":false,\"attempts\":0}");
  auto sup = supervise(env, 1, false);
  ASSERT_TRUE(sup->wait_for_out("rebind confirmed; the new channel URL is now durable")) << sup->out();
  EXPECT_EQ(read_file(env.install_root() / "rebind.json"),
            "{\n  \"target_url\": \"" + target.url() + "\",\n  \"confirmed\": true,\n  \"attempts\": 0\n}");
  EXPECT_NE(sup->out().find("pellox-connect starting url=" + target.url()), std::string::npos);
  EXPECT_EQ(cp.connections(), 0);
  sup->signal(SIGTERM);
  EXPECT_EQ(sup->wait(), 0);
}

// Self-update as the operator sees it: the real connector, built twice with two version texts,
// under the test supervisor, told by the test control plane to update to an artifact served over
// HTTPS by the test artifact server.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "artifact_server/artifact_server.hpp"
#include "control_plane/control_plane.hpp"
#include "digest_text.hpp"
#include "e2e/connector_env.hpp"
#include "process/process.hpp"

using namespace std::chrono_literals;
using pellox_testing::ArtifactReply;
using pellox_testing::ArtifactServer;
using pellox_testing::ArtifactServerOptions;
using pellox_testing::ConnectorEnv;
using pellox_testing::ControlPlane;
using pellox_testing::count_of;
using pellox_testing::EnrollReply;
using pellox_testing::file_sha256;
using pellox_testing::install_copy;
using pellox_testing::json_frame;
using pellox_testing::same_content;
using pellox_testing::supervised_child_pid;
using pellox_testing::write_file;
namespace fs = std::filesystem;

namespace {

// The build must define these four macros. kNextVersion has to be the version text that kNextExe
// reports, because the tests look for it in log lines and in the enroll frame.
const std::string kExe = PELLOX_CONNECT_EXE;
const std::string kNextExe = PELLOX_CONNECT_NEXT_EXE;
const std::string kNextVersion = PELLOX_NEXT_VERSION;
const std::string kSupervisor = PELLOX_SUPERVISOR_EXE;
// A sanitizer build is hundreds of MB: downloading, hashing and copying it takes a while.
constexpr auto kUpdateLimit = 240s;

// Fills the frame in as plain text: nothing is escaped, so no argument may hold a quote or a
// backslash. Doubled braces are how fmt writes one literal brace, so the four at the end close
// just the inner kind object and the frame.
std::string update_command(const std::string& id, const std::string& version, const std::string& url,
                           const std::string& digest) {
  return fmt::format(R"({{"type":"command","command_id":"{}","kind":{{"kind":"update_connector",)"
                     R"("target_version":"{}","artifact_url":"{}","sha256":"{}"}}}})",
                     id, version, url, digest);
}

// `message_json` goes in raw, so callers pass either null or a string with its quotes already on.
// Tests compare the result with a whole frame, which makes key order and spacing matter.
std::string ack_json(const std::string& id, bool accepted, const std::string& message_json) {
  return fmt::format(R"({{"type":"report","report":"command_ack","command_id":"{}","accepted":{},"message":{}}})", id,
                     accepted, message_json);
}

// The old version installed as current (and kept as its release, for a rollback), a control
// plane, and an HTTPS artifact server the connector trusts through the test roots.
class SelfUpdateE2e : public ::testing::Test {
 protected:
  SelfUpdateE2e() : artifacts(tls_options()) {}

  // Static because the constructor calls it while the members are still being built.
  static ArtifactServerOptions tls_options() {
    ArtifactServerOptions o;
    o.tls = true;
    return o;
  }

  // Everything the connector reads at its start is put in place here; each test starts the
  // supervisor afterwards.
  void SetUp() override {
    install_copy(kExe, env.current_exe());
    // The folder name has to match the version text built into kExe, which the rollback test
    // expects to see enrolled again.
    install_copy(kExe, env.release_exe("0.1.31"));
    cp.set_credential("cred-1");
    env.write_config(cp.url());
    write_file(env.root() / "artifact-ca.pem", artifacts.pki().ca_cert_pem);
    env.env()["PELLOX_CONNECT_TEST_TLS_ROOTS"] = (env.root() / "artifact-ca.pem").string();
    artifacts.serve("/releases/next", ArtifactReply::from_file(kNextExe));
  }

  // Acknowledgements of one command, in order.
  std::vector<std::string> acks_of(const std::string& id) const {
    // Matches on the raw frame text, with the id found anywhere in it, so each command in a test
    // needs its own id. Acceptances and later refusals both count.
    std::vector<std::string> out;
    for (const auto& f : cp.frames_of_type("report")) {
      if (f.json.find(R"("report":"command_ack")") != std::string::npos && f.json.find(id) != std::string::npos)
        out.push_back(f.json);
    }
    return out;
  }

  // Waits for at least `n`, so it cannot show that no further acknowledgement came; tests that
  // need an exact number check the size themselves.
  bool wait_acks(const std::string& id, std::size_t n, std::chrono::milliseconds limit = 60s) const {
    return cp.wait_until([&](const ControlPlane&) { return acks_of(id).size() >= n; }, limit);
  }

  std::string last_enrolled_version() const {
    const auto enrolls = cp.frames_of_type("enroll");
    if (enrolls.empty()) return {};
    const auto& j = enrolls.back().json;
    // 11 is the length of the searched key with its colon and opening quote. With the key at 0 and
    // the value 0.1.31, the text starts at 11, the closing quote is at 17, and 17 - 0 - 11 gives 6
    // characters. No enroll frame, or one without the key, gives an empty string.
    const auto at = j.find(R"("version":")");
    return at == std::string::npos ? std::string() : j.substr(at + 11, j.find('"', at + 11) - at - 11);
  }

  ControlPlane cp;
  ConnectorEnv env;
  ArtifactServer artifacts;
};

TEST_F(SelfUpdateE2e, GoodUpdateRelaunchesOnTheNewVersionAndIsConfirmedAtEnrollment) {
  auto sup = env.supervise(kSupervisor, 2, false);
  // The command travels over the enrolled connection, so it is sent only after this line appears.
  ASSERT_TRUE(sup->wait_for_out("connector enrolled and connected")) << sup->out();
  const std::string id = "0190a5b0-0000-7000-8000-0000000000a1";
  cp.send(json_frame(update_command(id, kNextVersion, artifacts.url("/releases/next"), file_sha256(kNextExe))));
  ASSERT_TRUE(wait_acks(id, 1)) << sup->out();
  EXPECT_EQ(acks_of(id)[0], ack_json(id, true, "null"));

  // The confirmation comes after download, relaunch and enrollment, so the log copied below
  // already holds the lines of all those steps.
  ASSERT_TRUE(sup->wait_for_out("self-update confirmed healthy; cleared trial marker version=" + kNextVersion, 1,
                                kUpdateLimit))
      << sup->out();
  const auto out = sup->out();
  EXPECT_EQ(count_of(out, "self-update starting target_version=" + kNextVersion), 1);
  EXPECT_EQ(count_of(out, "downloading update artifact url=" + artifacts.url("/releases/next")), 1);
  EXPECT_EQ(count_of(out, "self-update staged; exiting so the service supervisor relaunches the new binary "
                          "target_version=" + kNextVersion),
            1);
  // The single clean exit is the old version leaving after it staged the update; the new one is
  // still running here.
  EXPECT_EQ(count_of(out, "pellox-test-supervisor: exit 0"), 1);
  EXPECT_EQ(count_of(out, "running freshly self-updated version on trial"), 1);
  EXPECT_EQ(last_enrolled_version(), kNextVersion);
  EXPECT_EQ(acks_of(id).size(), 1u) << "a success sends no second acknowledgement";
  EXPECT_TRUE(same_content(env.current_exe(), kNextExe));
  EXPECT_TRUE(same_content(env.release_exe(kNextVersion), kNextExe));
  EXPECT_TRUE(same_content(env.release_exe("0.1.31"), kExe));
  EXPECT_FALSE(fs::exists(env.install_root() / "update.json"));
  EXPECT_FALSE(fs::exists(env.release_exe(kNextVersion).parent_path() / ".pellox-connect.download"));
  // One request means the first download attempt was enough.
  EXPECT_EQ(artifacts.requests_for("/releases/next"), 1u);

  sup->signal(SIGTERM);
  ASSERT_EQ(sup->wait(), 0);
}

// The new version passes its smoke test but dies before it enrolls, three starts in a row: the
// fourth start puts the old bytes back, and the old version enrolls again.
TEST_F(SelfUpdateE2e, VersionThatCrashesBeforeItEnrollsIsRolledBackAfterThreeStarts) {
  auto sup = env.supervise(kSupervisor, 6, true);
  ASSERT_TRUE(sup->wait_for_out("connector enrolled and connected")) << sup->out();
  // Set only after the old version has enrolled, since that version needs an answer to receive the
  // command.
  cp.set_enroll_reply(EnrollReply::Silent);  // from the next connection on: the new version never enrolls
  const std::string id = "0190a5b0-0000-7000-8000-0000000000a2";
  cp.send(json_frame(update_command(id, kNextVersion, artifacts.url("/releases/next"), file_sha256(kNextExe))));
  ASSERT_TRUE(wait_acks(id, 1)) << sup->out();

  for (int boot = 1; boot <= 3; ++boot) {
    ASSERT_TRUE(sup->wait_for_out("trial_boot=" + std::to_string(boot), 1, kUpdateLimit)) << sup->out();
    // Launch 1 was the old version; trial boot N is launch N + 1.
    const auto pid = supervised_child_pid(sup->out(), boot + 1);
    // A pid of 0 or below must not reach kill: 0 would signal the test's own process group, and -1
    // every process it may signal.
    ASSERT_GT(pid, 0) << sup->out();
    ::kill(pid, SIGKILL);
    // 137 is 128 + 9, the usual exit code for SIGKILL. Waiting for occurrence number `boot` makes
    // each round see its own crash, not an earlier one.
    ASSERT_TRUE(sup->wait_for_out("pellox-test-supervisor: exit 137", boot)) << sup->out();
  }
  // The restored old version has to enroll, so the control plane must answer again.
  cp.set_enroll_reply(EnrollReply::Accept);
  ASSERT_TRUE(sup->wait_for_out("rolled back `current` to the previous version")) << sup->out();
  // The second occurrence, as the first was logged before the update.
  ASSERT_TRUE(sup->wait_for_out("connector enrolled and connected", 2)) << sup->out();
  EXPECT_EQ(last_enrolled_version(), "0.1.31");
  EXPECT_TRUE(same_content(env.current_exe(), kExe));
  EXPECT_FALSE(fs::exists(env.install_root() / "update.json"));
  // Only the acceptance: the rollback adds no acknowledgement of its own.
  EXPECT_EQ(acks_of(id).size(), 1u);

  sup->signal(SIGTERM);
  ASSERT_EQ(sup->wait(), 0);
}

// A failed update is reported for its command and leaves the old version running and current
// unchanged; the next update command is admitted again.
TEST_F(SelfUpdateE2e, FailedUpdateIsReportedAndTheNextOneIsAdmitted) {
  artifacts.serve("/releases/small", ArtifactReply::file("#!/bin/sh\nexit 0\n"));
  auto sup = env.supervise(kSupervisor, 1, false);
  ASSERT_TRUE(sup->wait_for_out("connector enrolled and connected")) << sup->out();

  const std::string first = "0190a5b0-0000-7000-8000-0000000000a3";
  const auto missing = artifacts.url("/releases/missing");
  // The digest is a filler, as the download fails before there is anything to hash.
  cp.send(json_frame(update_command(first, kNextVersion, missing, std::string(64, '0'))));
  ASSERT_TRUE(wait_acks(first, 2)) << sup->out();
  EXPECT_EQ(acks_of(first)[0], ack_json(first, true, "null"));
  // The quotes inside the raw string are part of the JSON, and the URL appears twice in the
  // message.
  EXPECT_EQ(acks_of(first)[1],
            ack_json(first, false,
                     fmt::format(R"("self-update to {0} failed: download {1} failed: HTTP 404 Not Found from {1}")",
                                 kNextVersion, missing)));
  // Three requests are one first try and two retries, which is why the retry line below is counted
  // twice.
  EXPECT_EQ(artifacts.requests_for("/releases/missing"), 3u);
  EXPECT_EQ(count_of(sup->out(), "artifact download failed; retrying"), 2);

  const std::string second = "0190a5b0-0000-7000-8000-0000000000a4";
  const std::string wrong(64, 'a');
  cp.send(json_frame(update_command(second, kNextVersion, artifacts.url("/releases/small"), wrong)));
  // Two acknowledgements again: the acceptance shows that the earlier failure no longer blocks
  // updates, the second carries the digest error.
  ASSERT_TRUE(wait_acks(second, 2)) << sup->out();
  EXPECT_EQ(acks_of(second)[0], ack_json(second, true, "null"));
  // Only the start of the message is compared; the digest actually computed follows it.
  EXPECT_NE(acks_of(second)[1].find(fmt::format("self-update to {} failed: sha256 mismatch: expected {}, got ",
                                                kNextVersion, wrong)),
            std::string::npos)
      << acks_of(second)[1];

  EXPECT_TRUE(same_content(env.current_exe(), kExe));
  EXPECT_FALSE(fs::exists(env.install_root() / "update.json"));
  // The text has no exit code, so it counts every exit. It must be checked before the SIGTERM
  // below ends the run.
  EXPECT_EQ(count_of(sup->out(), "pellox-test-supervisor: exit"), 0) << "the old version keeps running";
  sup->signal(SIGTERM);
  ASSERT_EQ(sup->wait(), 0);
}

}  // namespace

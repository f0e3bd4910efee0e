/*
 * Drives two guards whose state outlives the process in small JSON marker files: one puts an
 * updated binary on trial and rolls it back, the other tries a new channel URL and reverts to the
 * configured one. The fixture points the install root at a temporary folder; a test then writes a
 * marker by hand or has the guard record it, calls on_boot once for each simulated restart, and
 * checks the outcome, the bytes on disk and the captured log events. Since each call reads what
 * the one before left in the marker, the order of calls within a test matters.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "env_dir.hpp"
#include "file_checks.hpp"
#include "paths.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "rebind_guard.hpp"
#include "runtime/log.hpp"
#include "update_guard.hpp"
#include "version/version.hpp"
#ifdef _WIN32
#include "wine_host.hpp"
#endif

namespace ug = pellox_connect::update_guard;
namespace rg = pellox_connect::rebind_guard;
using pellox_channel::log::Capture;
using pellox_testing::read_file;
using pellox_testing::ScopedEnv;
using pellox_testing::TempDir;
using pellox_testing::write_file;

namespace {

class Guards : public ::testing::Test {
 protected:
  // ProgramFiles has to be set before install_root() is called, because the path follows the
  // variable. The folder is made here since arming a marker does not create it.
  void SetUp() override {
    env.set("ProgramFiles", dir.path().string());
    std::filesystem::create_directories(pellox_connect::paths::install_root());
  }
  // Worked out again on each call, so a test that changes ProgramFiles midway gets the new
  // location from then on.
  std::filesystem::path update_json() const { return pellox_connect::paths::install_root() / "update.json"; }
  std::filesystem::path rebind_json() const { return pellox_connect::paths::install_root() / "rebind.json"; }
  std::string running() const { return std::string(pellox_connect::version()); }

  // releases/<version>/pellox-connect with `content`.
  void stage(const std::string& version, const std::string& content) {
    write_file(pellox_connect::paths::release_dir(version) / pellox_connect::platform::executable_name(), content);
  }

  // Members are destroyed in reverse order, so env goes before the folder its value points into.
  TempDir dir;
  ScopedEnv env;
};

// A file made in a folder that does not exist: ENOENT; on Windows ERROR_PATH_NOT_FOUND, which
// Wine gives as ERROR_FILE_NOT_FOUND.
int no_folder_code() {
#ifdef _WIN32
  return wine_host::under_wine() ? 2 : 3;
#else
  return 2;
#endif
}

// Must match the guard's own output byte for byte, down to the two-space indent and the absent
// final newline, because tests use it both as input and as the expected file. Values go in
// unescaped, so a version that needs a JSON escape has to be written out by hand.
std::string marker_text(const std::string& pending, const std::string& previous, int boots) {
  return "{\n  \"pending_version\": \"" + pending + "\",\n  \"previous_version\": \"" + previous +
         "\",\n  \"trial_boots\": " + std::to_string(boots) + "\n}";
}

}  // namespace

// The budget is three starts. on_boot raises the stored count before it returns, so the file goes
// 0, 1, 2, 3 over three trial starts, and the fourth call finds 3 and rolls back.
TEST_F(Guards, UpdateTrialBootsCountUpThenRollBack) {
  // The two binaries differ in content, so reading current_exe() later tells which version is in
  // place.
  stage("0.1.30", "old bytes");
  write_file(pellox_connect::paths::current_exe(), "new bytes");
  write_file(update_json(), marker_text(running(), "0.1.30", 0));
  for (int boot = 1; boot <= 3; ++boot) {
    // A new Capture for each start, so the expected single event is this start's own.
    Capture cap;
    EXPECT_EQ(ug::on_boot(), ug::BootOutcome::OnTrial);
    EXPECT_EQ(read_file(update_json()), marker_text(running(), "0.1.30", boot));
    ASSERT_EQ(cap.events().size(), 1u);
    EXPECT_EQ(cap.events()[0].fields[1].second, std::to_string(boot));
    EXPECT_EQ(cap.events()[0].fields[2], (std::pair<std::string, std::string>("budget", "3")));
  }
  Capture cap;
  EXPECT_EQ(ug::on_boot(), ug::BootOutcome::RolledBack);
  // With the marker gone, the next start is an ordinary one and not a second rollback.
  EXPECT_FALSE(std::filesystem::exists(update_json()));
  EXPECT_EQ(read_file(pellox_connect::paths::current_exe()), "old bytes");
  EXPECT_TRUE(cap.has("self-update crash-looped past budget; rolled back `current` to the previous version"));
  // The release stays for a later rollback.
  EXPECT_EQ(read_file(pellox_connect::paths::release_dir("0.1.30") / pellox_connect::platform::executable_name()),
            "old bytes");
}

// Nothing is staged for 0.1.30, so the spent count leads to a rollback that cannot find its
// binary. The marker is still deleted; otherwise each later start would try the same failing
// rollback again.
TEST_F(Guards, UpdateRollbackWithoutThePreviousReleaseContinues) {
  write_file(update_json(), marker_text(running(), "0.1.30", 7));  // hand-written count above 3
  Capture cap;
  EXPECT_EQ(ug::on_boot(), ug::BootOutcome::Normal);
  EXPECT_FALSE(std::filesystem::exists(update_json()));
  ASSERT_EQ(cap.events().size(), 1u);
  EXPECT_EQ(cap.events()[0].message, "rollback failed; continuing on the updated version");
  EXPECT_EQ(cap.events()[0].fields[0].second,
            "previous release binary missing: " +
                (pellox_connect::paths::release_dir("0.1.30") / pellox_connect::platform::executable_name()).string());
}

TEST_F(Guards, UpdateMarkerThatIsStaleOrCorruptIsDeleted) {
  struct Case {
    std::string text;
    // False for a stale marker, which is well formed and goes without a warning; true for one that
    // cannot be accepted as written.
    bool warns;
  };
  // Apart from the stale row and the plain non-JSON one, each text breaks a single rule: sign,
  // fraction, range (4294967296 is 2^32, one more than 32 unsigned bits hold), type, missing key,
  // repeated key or version form. The rows with a bad version carry a count of 3, which would
  // otherwise start a rollback and so build a path from that version.
  const Case cases[] = {
      {marker_text("9.9.9", running(), 1), false},  // another version: stale, silently gone
      {"{\"pending_version\":\"" + running() + "\",\"previous_version\":\"0.1.30\",\"trial_boots\":-1}", true},
      {"{\"pending_version\":\"" + running() + "\",\"previous_version\":\"0.1.30\",\"trial_boots\":1.5}", true},
      {"{\"pending_version\":\"" + running() + "\",\"previous_version\":\"0.1.30\",\"trial_boots\":4294967296}", true},
      {"{\"pending_version\":\"" + running() + "\",\"previous_version\":\"0.1.30\",\"trial_boots\":\"1\"}", true},
      {"{\"pending_version\":\"" + running() + "\",\"previous_version\":\"0.1.30\"}", true},
      {"{\"pending_version\":\"" + running() + "\",\"pending_version\":\"x\",\"previous_version\":\"a\",\"trial_boots\":0}",
       true},
      // A version that would leave the releases folder is never used to build a path.
      {marker_text(running(), "../../etc", 3), true},
      {marker_text(running(), "a/b", 3), true},
      {"{\"pending_version\":\"" + running() + "\",\"previous_version\":\"a\\u0000b\",\"trial_boots\":3}", true},
      {"not json", true},
  };
  for (const auto& c : cases) {
    write_file(update_json(), c.text);
    Capture cap;
    EXPECT_EQ(ug::on_boot(), ug::BootOutcome::Normal) << c.text;
    EXPECT_FALSE(std::filesystem::exists(update_json())) << c.text;
    EXPECT_EQ(cap.has("ignoring corrupt update marker"), c.warns) << c.text;
  }
  // Array form and unknown keys are read.
  write_file(update_json(), "[\"" + running() + "\", \"0.1.30\", 1]");
  // Array elements are taken in the order pending version, previous version, count, so this marker
  // is at 1 and still within the budget.
  EXPECT_EQ(ug::on_boot(), ug::BootOutcome::OnTrial);
  write_file(update_json(),
             "{\"extra\":1,\"pending_version\":\"" + running() + "\",\"previous_version\":\"0.1.30\",\"trial_boots\":0}");
  EXPECT_EQ(ug::on_boot(), ug::BootOutcome::OnTrial);
  EXPECT_EQ(read_file(update_json()), marker_text(running(), "0.1.30", 1));  // the unknown key went
  // The last start left its marker on trial, so it is removed by hand, and the Capture opens only
  // afterwards to leave out earlier events.
  std::filesystem::remove(update_json());
  Capture cap;
  EXPECT_EQ(ug::on_boot(), ug::BootOutcome::Normal);  // nothing: no marker, no event
  EXPECT_TRUE(cap.events().empty());
}

// mark_stable keeps the trial going and only sets its count back to 0, while confirm ends the
// trial by deleting the marker. Both act only on a marker that names the running version. One
// Capture spans the test, so the checks for no events must come before the first call that logs.
TEST_F(Guards, UpdateStableAndConfirm) {
  Capture cap;
  ug::mark_stable();
  ug::confirm();
  EXPECT_TRUE(cap.events().empty());  // nothing to mark or confirm

  write_file(update_json(), marker_text(running(), "0.1.30", 0));
  ug::mark_stable();  // already 0: no write, no event
  EXPECT_TRUE(cap.events().empty());
  write_file(update_json(), marker_text(running(), "0.1.30", 2));
  ug::mark_stable();
  // Going from 2 to 0 gives the trial its full three starts again.
  EXPECT_EQ(read_file(update_json()), marker_text(running(), "0.1.30", 0));
  EXPECT_TRUE(cap.has("trial version stable past the window; reset rollback crash budget"));

  write_file(update_json(), marker_text("9.9.9", "0.1.30", 1));
  ug::confirm();  // another version's marker stays
  EXPECT_TRUE(std::filesystem::exists(update_json()));
  write_file(update_json(), marker_text(running(), "0.1.30", 1));
  ug::confirm();
  EXPECT_FALSE(std::filesystem::exists(update_json()));
  EXPECT_TRUE(cap.has("self-update confirmed healthy; cleared trial marker"));
}

// arm writes the given version as pending, the running one as previous and a count of 0.
TEST_F(Guards, UpdateArm) {
  ASSERT_TRUE(ug::arm("0.2.0"));
  EXPECT_EQ(read_file(update_json()), marker_text("0.2.0", running(), 0));
  EXPECT_TRUE(pellox_testing::only_connector_accounts_may_open(update_json()));
  write_file(update_json(), marker_text("0.2.0", running(), 2));
  ASSERT_TRUE(ug::arm("0.2.1"));  // replaces any marker
  EXPECT_EQ(read_file(update_json()), marker_text("0.2.1", running(), 0));
  // The form of the version is checked when arming as well as when a marker is read.
  EXPECT_FALSE(ug::arm("../0.2.1"));

  // The folder is not created.
  env.set("ProgramFiles", (dir.path() / "missing").string());
  auto r = ug::arm("0.2.0");
  // Stops the test here on success, since error() has a meaning only for a failed result. The
  // message names update.json.tmp because the marker is first written under that name.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "create " + (dir.path() / "missing" / "PelloxConnect" / "update.json.tmp").string() +
                           ": " + pellox_connect::platform::os_error_text(no_folder_code()));
}

TEST_F(Guards, RebindTrialAttemptsThenRevert) {
  Capture cap;
  // No marker means no trial, so the configured URL is used and is_confirmed() is true.
  EXPECT_EQ(rg::on_boot().kind, rg::UrlChoice::Kind::Configured);
  EXPECT_TRUE(rg::is_confirmed());
  EXPECT_TRUE(cap.events().empty());
  EXPECT_FALSE(std::filesystem::exists(rebind_json()));

  ASSERT_TRUE(rg::record_target("wss://b.pellox.cloud/c"));
  EXPECT_EQ(read_file(rebind_json()),
            "{\n  \"target_url\": \"wss://b.pellox.cloud/c\",\n  \"confirmed\": false,\n  \"attempts\": 0\n}");
  // The target may carry credentials of its own, as the state and override files do.
  EXPECT_TRUE(pellox_testing::only_connector_accounts_may_open(rebind_json()));
  // Each start is counted in the file before the URL is handed out, so a start that dies before
  // enrolling still uses up an attempt. The count goes 1, 2, 3, and the call after the loop
  // reverts.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto choice = rg::on_boot();
    EXPECT_EQ(choice.kind, rg::UrlChoice::Kind::Trial);
    EXPECT_EQ(choice.target_url, "wss://b.pellox.cloud/c");
    EXPECT_EQ(rg::read_marker(rebind_json())->attempts, static_cast<uint32_t>(attempt));
    EXPECT_FALSE(rg::is_confirmed());
  }
  EXPECT_EQ(rg::on_boot().kind, rg::UrlChoice::Kind::Configured);
  EXPECT_FALSE(std::filesystem::exists(rebind_json()));
  EXPECT_TRUE(cap.has("rebind target never enrolled within budget; reverting to the configured channel URL"));
}

TEST_F(Guards, RebindConfirmsOnlyOnEnrollmentOverTheTarget) {
  ASSERT_TRUE(rg::record_target("wss://b.pellox.cloud/c"));
  // Starts at 2 attempts so that the reset to 0 on confirmation can be seen.
  write_file(rebind_json(), "{\"target_url\":\"wss://b.pellox.cloud/c\",\"confirmed\":false,\"attempts\":2}");
  Capture cap;
  // The old URL enrolling in the moment before the restart proves nothing about the target.
  EXPECT_FALSE(rg::confirm("wss://a.pellox.cloud/c"));
  EXPECT_FALSE(rg::is_confirmed());
  EXPECT_TRUE(rg::confirm("wss://b.pellox.cloud/c"));
  EXPECT_EQ(*rg::read_marker(rebind_json()), (rg::Marker{"wss://b.pellox.cloud/c", true, 0}));
  EXPECT_TRUE(cap.has("rebind confirmed; the new channel URL is now durable"));
  EXPECT_EQ(rg::peek(), (rg::Peek{"wss://b.pellox.cloud/c", true}));

  // Confirmed: dialed on every start, attempts not looked at; a second confirm writes nothing.
  write_file(rebind_json(), "{\"target_url\":\"wss://b.pellox.cloud/c\",\"confirmed\":true,\"attempts\":5}");
  // Five attempts is past the budget of three, yet the target is kept and the count stays 5: a
  // confirmed marker is neither counted nor reverted.
  auto choice = rg::on_boot();
  EXPECT_EQ(choice.kind, rg::UrlChoice::Kind::Confirmed);
  EXPECT_EQ(rg::read_marker(rebind_json())->attempts, 5u);
  // A separate Capture, because cap already holds the event of the first confirmation.
  Capture quiet;
  EXPECT_TRUE(rg::confirm("wss://b.pellox.cloud/c"));
  EXPECT_TRUE(quiet.events().empty());
  // A new target replaces a confirmed one.
  ASSERT_TRUE(rg::record_target("wss://c.pellox.cloud/c"));
  // Recording starts a new trial from zero; the earlier confirmation does not carry over to the
  // new URL.
  EXPECT_EQ(*rg::read_marker(rebind_json()), (rg::Marker{"wss://c.pellox.cloud/c", false, 0}));
}

TEST_F(Guards, RebindCorruptMarkers) {
  // In turn a wrong type, an array one element short, and a well-formed marker whose host is
  // refused. The last says confirmed, which does not exempt its URL from the host rules.
  for (const std::string text : {
           "{\"target_url\":\"wss://b.pellox.cloud/c\",\"confirmed\":\"yes\",\"attempts\":0}",
           "[\"wss://b.pellox.cloud/c\", false]",
           "{\"target_url\":\"wss://evil.com%00.pellox.cloud/c\",\"confirmed\":true,\"attempts\":0}",
       }) {
    write_file(rebind_json(), text);
    Capture cap;
    // peek deletes a marker it cannot accept, so even this query changes the disk.
    EXPECT_FALSE(rg::peek()) << text;
    EXPECT_FALSE(std::filesystem::exists(rebind_json())) << text;
    EXPECT_TRUE(cap.has("ignoring corrupt rebind marker")) << text;
  }
  // Written again because peek removed it, this time to send the same text through on_boot.
  write_file(rebind_json(), "[\"wss://b.pellox.cloud/c\", false]");
  Capture cap;
  EXPECT_EQ(rg::on_boot().kind, rg::UrlChoice::Kind::Configured);
  EXPECT_NE(cap.events()[0].fields[1].second.find("struct Marker with 3 elements"), std::string::npos);
}

// The daemon's tasks change the markers from several threads: each change is whole and none
// undoes another. A rebind recorded while enrollments confirm stays the target; an update
// confirmed while the trial timer resets its count stays cleared.
TEST_F(Guards, ChangesFromSeveralThreadsAreNeverLost) {
  constexpr int kRounds = 100;
  std::atomic<bool> done{false};
  // Touched by the main thread alone, so it needs no lock; done is atomic because the workers read
  // it while this thread sets it.
  std::vector<std::string> lost;
  std::thread enrollments([&] {
    while (!done.load()) {
      // A new target may be recorded between these two calls. If peek saw t4 and t5 is recorded
      // next, confirm gets t4 and must leave the t5 marker alone.
      if (auto p = rg::peek(); p && !p->confirmed) (void)rg::confirm(p->target_url);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    const std::string url = "wss://t" + std::to_string(i) + ".pellox.cloud/c";
    ASSERT_TRUE(rg::record_target(url));
    auto now = rg::peek();
    // Only the URL is compared, as the other thread may already have confirmed it.
    if (!now || now->target_url != url) lost.push_back("rebind " + url);
  }
  done = true;
  // Joined before the final read, so no confirmation is still under way.
  enrollments.join();
  auto last = rg::read_marker(rebind_json());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->target_url, "wss://t" + std::to_string(kRounds - 1) + ".pellox.cloud/c");

  done = false;
  std::thread trial_timer([&] {
    while (!done.load()) ug::mark_stable();
  });
  for (int i = 0; i < kRounds; ++i) {
    // Arming the running version makes on_boot treat it as the one on trial, and the fresh count
    // of 0 keeps each round inside the budget.
    ASSERT_TRUE(ug::arm(running()));
    EXPECT_EQ(ug::on_boot(), ug::BootOutcome::OnTrial);
    ug::confirm();
    // A mark_stable that read the marker before confirm deleted it and wrote afterwards would
    // bring the file back; this check would catch that.
    if (std::filesystem::exists(update_json())) lost.push_back("update confirmation " + std::to_string(i));
  }
  done = true;
  trial_timer.join();
  EXPECT_FALSE(std::filesystem::exists(update_json()));
  EXPECT_EQ(lost, std::vector<std::string>{});
  for (const auto& p : {update_json(), rebind_json()}) {
    auto tmp = p;
    // Appends to the file name itself, giving update.json.tmp, where the / operator would give a
    // child path. A leftover would mean a write that never reached its final name.
    tmp += ".tmp";
    EXPECT_FALSE(std::filesystem::exists(tmp));
  }
}

// The host the dialer decodes must be the host the rules checked.
TEST(RebindTarget, HostRules) {
  struct Case {
    const char* url;
    // Relaxed mode admits plain ws and hosts outside the usual domain, such as loopback addresses.
    // It does not lift the rules on scheme or on characters in the host.
    bool relaxed;
    bool ok;
  };
  // Percent escapes are refused in both modes: %00 decodes to a NUL, so a reader that stops there
  // would see only the part before it, while a suffix check on the raw text sees the permitted
  // domain. Upper case and an explicit port pass in strict mode, and https fails even in relaxed
  // mode.
  const Case cases[] = {
      {"wss://connect.pellox.cloud/v1/connect/channel", false, true},
      {"wss://EU.Pellox.Cloud:443/c", false, true},
      {"wss://evil.com%00.pellox.cloud/c", false, false},
      {"wss://evil.com%2e.pellox.cloud/c", false, false},
      {"wss://ev_il.pellox.cloud/c", false, false},
      {"wss://evil.com%00.pellox.cloud/c", true, false},
      {"ws://127.0.0.1:9000/c", true, true},
      {"ws://[::1]:9000/c", true, true},
      {"ws://my-host.internal/c", true, true},
      {"ws://my host/c", true, false},
      {"https://connect.pellox.cloud/c", true, false},
      {"ws://connect.pellox.cloud/c", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(rg::check_target_url(c.url, c.relaxed).has_value(), c.ok) << c.url;
}

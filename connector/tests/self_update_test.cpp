#include "runner/self_update.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "artifact_server/artifact_server.hpp"
#include "control_plane/run_coro.hpp"
#include "env_dir.hpp"
#include "runner/handler.hpp"
#include "runtime/log.hpp"
#include "source/registry.hpp"
#include "digest_text.hpp"
#include "platform/platform.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace protocol = pellox_channel::protocol;
namespace runner = pellox_connect::runner;
namespace update = pellox_connect::update;
namespace plog = pellox_channel::log;
using pellox_testing::ArtifactReply;
using pellox_testing::ArtifactServer;
using pellox_testing::read_file;
using pellox_testing::sha256_hex;
using pellox_testing::run_coro;
using pellox_testing::ScopedEnv;
using pellox_testing::sleep_for;
using pellox_testing::TempDir;
using pellox_testing::write_file;
using namespace std::chrono_literals;

namespace {

// The downloaded releases: one passes the smoke test (`--version` exits 0), one fails it.
#ifdef _WIN32
// Windows starts only its own programs: it refuses a script (Wine runs one as a Unix program
// nothing can wait on, and keeps the file open until the test ends).
const std::string kNew = read_file(fs::absolute(PELLOX_FAKE_RELEASE_OK));
const std::string kFails = read_file(fs::absolute(PELLOX_FAKE_RELEASE_FAILS));
#else
const std::string kNew = "#!/bin/sh\necho 0.2.0\n";
const std::string kFails = "#!/bin/sh\nexit 1\n";
#endif
const std::string kOld = "the running executable";
const std::string kExe(pellox_connect::platform::executable_name());

struct Ack {
  bool accepted = false;
  std::optional<std::string> message;
  bool operator==(const Ack&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Ack& a) {
  return os << (a.accepted ? "accepted" : "refused") << " " << a.message.value_or("<null>");
}

// A runner with an empty source layer, its outbound queue read by the test, and a restart that
// only counts.
class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(kNew.empty() || kFails.empty()) << "the fake releases are missing";
    env.set("ProgramFiles", dir.path().string());
    write_file(current(), kOld);
  }

  fs::path install_root() const { return dir.path() / "PelloxConnect"; }
  fs::path current() const { return install_root() / "current" / kExe; }

  // Runs `body` on a fresh runner; the runner and its queue go with the run's io_context.
  template <class Body>
  void run(Body body) {
    run_coro(
        [&]() -> asio::awaitable<void> {
          co_await start();
          co_await body();
          frames.reset();
          r.reset();
        },
        2);
  }

  asio::awaitable<void> start() {
    auto ex = co_await asio::this_coro::executor;
    auto state = co_await pellox_connect::state::load(dir / "state.json");
    auto [tx, rx] = pellox_channel::transport::client::make_outbound_queue(ex);
    r = runner::Runner::create(std::make_shared<pellox_connect::source::ConnectionRegistry>(
                                   pellox_connect::config::ConnectionMap{}),
                               std::make_shared<const pellox_connect::config::FilesystemMap>(), state, std::move(tx),
                               "wss://cp.pellox.cloud/v1/connect/channel", ex, [this] { ++restarts; });
    r->update_options.retry_delay = 10ms;
    frames.emplace(std::move(rx));
  }

  asio::awaitable<void> send_update(protocol::Uuid id, std::string version, std::string url, std::string digest) {
    protocol::Command command{id, protocol::UpdateConnector{std::move(version), std::move(url), std::move(digest)}};
    co_await runner::execute_command(r, std::move(command));
  }

  // The next acknowledgement for `id` (other reports are skipped).
  asio::awaitable<std::optional<Ack>> next_ack(protocol::Uuid id) {
    for (;;) {
      auto item = co_await frames->receive();
      if (!item) co_return std::nullopt;
      const auto* report = std::get_if<protocol::Report>(&item->frame);
      if (!report) continue;
      const auto* ack = std::get_if<protocol::CommandAck>(report);
      if (!ack || ack->command_id != id) continue;
      co_return Ack{ack->accepted, ack->message};
    }
  }

  // Waits (generously) until the restart was asked for.
  asio::awaitable<bool> restarted() {
    for (int i = 0; i < 6000 && restarts.load() == 0; ++i) co_await sleep_for(10ms);
    co_return restarts.load() > 0;
  }

  TempDir dir;
  ScopedEnv env;
  std::shared_ptr<runner::Runner> r;
  std::optional<pellox_channel::transport::client::OutboundReceiver> frames;
  std::atomic<int> restarts{0};
};

TEST_F(SelfUpdate, SuccessArmsTheTrialInstallsAndRestartsWithoutASecondAck) {
  ArtifactServer server;
  server.serve("/next", ArtifactReply::file(kNew));
  plog::Capture logs;
  run([&]() -> asio::awaitable<void> {
    const auto id = protocol::Uuid::v4();
    co_await send_update(id, "0.2.0", server.url("/next"), sha256_hex(kNew));
    const Ack want1{true, std::nullopt};
    const auto got1 = co_await next_ack(id);
    EXPECT_EQ(got1, want1);
    CO_ASSERT(co_await restarted());
    EXPECT_TRUE(r->restarting.load());
    EXPECT_FALSE(frames->try_receive()) << "no acknowledgement follows a success";
  });
  EXPECT_EQ(read_file(current()), kNew);
  EXPECT_EQ(read_file(install_root() / "releases" / "0.2.0" / kExe), kNew);
  EXPECT_EQ(read_file(install_root() / "update.json"),
            "{\n  \"pending_version\": \"0.2.0\",\n  \"previous_version\": \"0.1.31\",\n  \"trial_boots\": 0\n}");
  std::vector<std::string> runner_events;
  for (const auto& e : logs.events()) {
    if (e.target == "pellox_connect::runner") runner_events.push_back(e.message);
  }
  EXPECT_EQ(runner_events,
            (std::vector<std::string>{"self-update starting",
                                      "self-update staged; exiting so the service supervisor relaunches the new binary"}));
}

// Each failure: the dispatcher's acceptance, then a refusal naming the version and the step's
// text; the old executable stays current; jobs and restarts are admitted again.
TEST_F(SelfUpdate, FailuresAreReportedAndClearTheRestartFlag) {
  ArtifactServer server;
  server.serve("/next", ArtifactReply::file(kNew));
  server.serve("/fails", ArtifactReply::file(kFails));
  const auto fails_digest = sha256_hex(kFails);
  const auto staged = [&](const std::string& v) {
    return pellox_connect::platform::path_text(install_root() / "releases" / v / kExe);
  };
  struct Case {
    std::string name, version, url, digest, error;
  };
  const Case cases[] = {
      {"404", "0.2.0", server.url("/missing"), sha256_hex(kNew),
       fmt::format("download {0} failed: HTTP 404 Not Found from {0}", server.url("/missing"))},
      {"digest", "0.2.0", server.url("/next"), std::string(64, 'f'),
       fmt::format("sha256 mismatch: expected {}, got {}", std::string(64, 'f'), sha256_hex(kNew))},
      {"smoke test", "0.3.0", server.url("/fails"), fails_digest,
       fmt::format("staged binary failed smoke test: {} --version exited with exit code: 1", staged("0.3.0"))},
      {"version", "../0.4.0", server.url("/next"), sha256_hex(kNew),
       "target version \"../0.4.0\" is not usable as a release folder name"},
  };
  plog::Capture logs;
  run([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      // (No SCOPED_TRACE here: a coroutine may resume on another thread.)
      const auto id = protocol::Uuid::v4();
      co_await send_update(id, c.version, c.url, c.digest);
      const Ack want2{true, std::nullopt};
      const auto got2 = co_await next_ack(id);
      EXPECT_EQ(got2, want2) << c.name;
      const Ack want3{false, fmt::format("self-update to {} failed: {}", c.version, c.error)};
      const auto got3 = co_await next_ack(id);
      EXPECT_EQ(got3, want3) << c.name;
      // The flag is cleared right after the refusal is queued.
      for (int i = 0; i < 1000 && r->restarting.load(); ++i) co_await sleep_for(5ms);
      EXPECT_FALSE(r->restarting.load()) << c.name;
    }
  });
  EXPECT_EQ(restarts.load(), 0);
  EXPECT_EQ(read_file(current()), kOld);
  EXPECT_FALSE(fs::exists(install_root() / "update.json"));
  int errors = 0;
  for (const auto& e : logs.events()) {
    if (e.message != "self-update failed") continue;
    ++errors;
    EXPECT_EQ(e.level, plog::Level::Error);
    EXPECT_EQ(e.target, "pellox_connect::runner");
    ASSERT_EQ(e.fields.size(), 2u);
    EXPECT_EQ(e.fields[0].first, "target_version");
    EXPECT_EQ(e.fields[1].first, "error");
  }
  EXPECT_EQ(errors, 4);
}

// The guard is armed before the swap: an install that fails leaves a marker for a version that is
// not running (the next start deletes it) and the old executable in place.
TEST_F(SelfUpdate, InstallFailureLeavesTheOldExecutableAndTheArmedMarker) {
  ArtifactServer server;
  server.serve("/next", ArtifactReply::file(kNew));
  // A folder where the incoming copy goes: the copy fails.
  fs::create_directories(install_root() / "current" / fmt::format(".{}.new", kExe) / "x");
  run([&]() -> asio::awaitable<void> {
    const auto id = protocol::Uuid::v4();
    co_await send_update(id, "0.2.0", server.url("/next"), sha256_hex(kNew));
    const Ack want4{true, std::nullopt};
    const auto got4 = co_await next_ack(id);
    EXPECT_EQ(got4, want4);
    auto refusal = co_await next_ack(id);
    CO_ASSERT(refusal);
    EXPECT_FALSE(refusal->accepted);
    EXPECT_TRUE(refusal->message->starts_with("self-update to 0.2.0 failed: copy ")) << *refusal->message;
    for (int i = 0; i < 1000 && r->restarting.load(); ++i) co_await sleep_for(5ms);
    EXPECT_FALSE(r->restarting.load());
  });
  EXPECT_EQ(read_file(current()), kOld);
  EXPECT_TRUE(fs::exists(install_root() / "update.json"));
  EXPECT_EQ(restarts.load(), 0);
}

TEST_F(SelfUpdate, AdmissionRules) {
  ArtifactServer server;
  server.serve("/slow", ArtifactReply::trickle(1 << 20, 200ms));
  plog::Capture logs;
  run([&]() -> asio::awaitable<void> {
    // The admitted job below ends soon after this test is done with it.
    r->update_options.attempts = 1;
    r->update_options.attempt_timeout = 2s;
    const auto job_a = protocol::Uuid::v4(), job_b = protocol::Uuid::v4();
    {
      auto jobs = co_await r->jobs.lock();
      jobs.insert(job_a, {});
      jobs.insert(job_b, {});
    }
    // The running version is acknowledged whatever else holds.
    auto id = protocol::Uuid::v4();
    co_await send_update(id, "0.1.31", "unused", "unused");
    const Ack want5{true, "already on 0.1.31"};
    const auto got5 = co_await next_ack(id);
    EXPECT_EQ(got5, want5);

    id = protocol::Uuid::v4();
    co_await send_update(id, "0.2.0", server.url("/slow"), "x");
    auto refused = co_await next_ack(id);
    CO_ASSERT(refused);
    const auto one = fmt::format("update refused: 2 job(s) in flight ({}, {})", job_a.to_string(), job_b.to_string());
    const auto other = fmt::format("update refused: 2 job(s) in flight ({}, {})", job_b.to_string(), job_a.to_string());
    EXPECT_FALSE(refused->accepted);
    EXPECT_TRUE(refused->message == one || refused->message == other) << *refused->message;
    EXPECT_FALSE(r->restarting.load());
    {
      auto jobs = co_await r->jobs.lock();
      jobs.remove(job_a);
      jobs.remove(job_b);
    }

    // Admitted: the download trickles, so the job is still running for the next command.
    id = protocol::Uuid::v4();
    co_await send_update(id, "0.2.0", server.url("/slow"), "x");
    const Ack want6{true, std::nullopt};
    const auto got6 = co_await next_ack(id);
    EXPECT_EQ(got6, want6);
    EXPECT_TRUE(r->restarting.load());
    const auto second = protocol::Uuid::v4();
    co_await send_update(second, "0.3.0", server.url("/slow"), "x");
    const Ack want7{false, "self-update already in progress"};
    const auto got7 = co_await next_ack(second);
    EXPECT_EQ(got7, want7);
    const auto same = protocol::Uuid::v4();
    co_await send_update(same, "0.1.31", "unused", "unused");
    const Ack want8{true, "already on 0.1.31"};
    const auto got8 = co_await next_ack(same);
    EXPECT_EQ(got8, want8);
    EXPECT_TRUE(r->restarting.load());
  });
  EXPECT_TRUE(logs.has("already on target version; ignoring update"));
  EXPECT_TRUE(logs.has("self-update refused; jobs in flight"));
}

}  // namespace

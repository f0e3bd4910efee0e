/*
 * Checks which capability names a config yields, and drives the command handler in process.
 * make_rig loads a state file and builds a runner around the sending end of an outbound queue; the
 * handler tests then call the handler directly and read its answers from the receiving end. Test
 * and handler share one session, and the state is reached through the runner, so enrollment and
 * the stored credential can be checked without going through frames. Each handler test runs in one
 * coroutine and has its own temporary directory.
 */
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "control_plane/run_coro.hpp"
#include "daemon/daemon.hpp"
#include "env_dir.hpp"
#include "runner/handler.hpp"
#include "runtime/log.hpp"
#include "source/registry.hpp"
#include "state/state.hpp"

using namespace pellox_connect;
namespace asio = boost::asio;
namespace protocol = pellox_channel::protocol;
using pellox_testing::run_coro;
using pellox_testing::ScopedEnv;
using pellox_testing::TempDir;

TEST(Capabilities, FixedListThenFeaturesOnce) {
  using V = std::vector<std::string>;
  const V fixed{"source:postgres", "source:sqlserver", "source:mysql", "browse:source", "browse:describe", "extract:snapshot", "query:sql"};
  struct Case {
    bool root;
    V features;
    V tail;
  };
  // The tail is what must follow the fixed names. In the fourth row the root brings fs:browse and
  // fs:copy first; of the features, fs:browse is then dropped as already listed, x is added, and
  // the second x is dropped.
  const Case cases[] = {
      {false, {}, {}},
      {true, {}, {"fs:browse", "fs:copy"}},
      {false, {"fs:browse", "x", "x"}, {"fs:browse", "x"}},
      {true, {"fs:browse", "x", "x"}, {"fs:browse", "fs:copy", "x"}},
      // Only identical texts are the same capability.
      {false, {"Query:SQL", " query:sql", "query:sql"}, {"Query:SQL", " query:sql"}},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    if (c.root) cfg.filesystems["docs"] = config::FilesystemRoot{"/srv/docs"};
    cfg.features = c.features;
    V want = fixed;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    // Vectors are equal only with the same order and length, so a moved name fails here just as a
    // repeated one does.
    EXPECT_EQ(daemon::capabilities(cfg), want);
  }
}

namespace {

struct Rig {
  std::shared_ptr<runner::Runner> runner;
  std::shared_ptr<runner::Session> session;
  std::shared_ptr<runner::Handler> handler;
  pellox_channel::transport::client::OutboundReceiver frames;
};

// The path is taken by value, so the coroutine frame owns it and can move it into load.
asio::awaitable<Rig> make_rig(std::filesystem::path state_path) {
  auto ex = co_await asio::this_coro::executor;
  auto state = co_await state::load(std::move(state_path));
  auto [tx, rx] = pellox_channel::transport::client::make_outbound_queue(ex);
  Rig rig;
  // Connections and filesystems are empty, so the tests need no database or folder to serve. The
  // runner takes the queue's sending end; what it queues comes out of rig.frames.
  rig.runner = runner::Runner::create(std::make_shared<source::ConnectionRegistry>(config::ConnectionMap{}),
                                      std::make_shared<const config::FilesystemMap>(), state, std::move(tx),
                                      "ws://127.0.0.1:1/c", ex, [] {});
  rig.session = std::make_shared<runner::Session>();
  rig.handler = std::make_shared<runner::Handler>(rig.runner, rig.session);
  rig.frames = std::move(rx);
  co_return rig;
}

}  // namespace

TEST(Handler, UndecodableCommandIsRefusedByIdOnly) {
  TempDir dir;
  ScopedEnv env;
  env.set("ProgramFiles", dir.path().string());
  run_coro([&]() -> asio::awaitable<void> {
    auto rig = co_await make_rig(dir / "state.json");
    co_await rig.handler->on_undecodable_command(std::nullopt);
    // Without an id there is no command that an answer could name, so nothing may be queued.
    EXPECT_FALSE(rig.frames.try_receive());
    const auto id = protocol::Uuid::v4();
    co_await rig.handler->on_undecodable_command(id);
    // try_receive does not wait: the refusal must already be queued when the handler call
    // completes.
    auto item = rig.frames.try_receive();
    // Plain ASSERT macros contain a return statement, which a coroutine may not have.
    CO_ASSERT(item);
    const auto& ack = std::get<protocol::CommandAck>(std::get<protocol::Report>(item->frame));
    EXPECT_EQ(ack.command_id, id);
    EXPECT_FALSE(ack.accepted);
    // Compared whole, so the version named in the text is part of what must match.
    EXPECT_EQ(ack.message, "unsupported command (node version 0.1.31)");
  });
}

// A credential that cannot be saved is logged, and the connector serves on with it: it is kept
// in memory, and the next save of the state file that succeeds writes it.
TEST(Handler, CredentialThatCannotBeSavedIsLoggedAndKept) {
  TempDir dir;
  ScopedEnv env;
  env.set("ProgramFiles", dir.path().string());
  // A regular file stands where the state file's parent folder should be, so the save fails
  // whatever rights the test runs with.
  pellox_testing::write_file(dir / "file", "not a folder");
  pellox_channel::log::Capture cap;
  run_coro([&]() -> asio::awaitable<void> {
    auto rig = co_await make_rig(dir / "file" / "state.json");
    const auto id = protocol::Uuid::v4();
    co_await rig.handler->on_credential(id, "cred");
    bool logged = false;
    // One event must match in message, level and target together; other events may surround it.
    for (const auto& e : cap.events())
      logged |= e.message == "failed to persist connector credential" && e.level == pellox_channel::log::Level::Error &&
                e.target == "pellox_connect::runner";
    EXPECT_TRUE(logged);
    auto kept = co_await rig.runner->state->identity();
    CO_ASSERT(kept);
    EXPECT_EQ(kept->connector_id, id);
    EXPECT_EQ(kept->credential, "cred");
    co_await rig.handler->on_enrolled(id);
    EXPECT_TRUE(rig.session->enrolled());
  });
}

TEST(Handler, SavedCredentialAndEnrollment) {
  TempDir dir;
  ScopedEnv env;
  env.set("ProgramFiles", dir.path().string());
  pellox_channel::log::Capture cap;
  run_coro([&]() -> asio::awaitable<void> {
    auto rig = co_await make_rig(dir / "state.json");
    const auto id = protocol::Uuid::v4();
    co_await rig.handler->on_credential(id, "cred");
    auto stored = co_await rig.runner->state->identity();
    CO_ASSERT(stored);
    EXPECT_EQ(stored->credential, "cred");
    co_await rig.handler->on_enrolled(id);
    EXPECT_TRUE(rig.session->enrolled());
    auto events = cap.events();
    // Calling back() on an empty vector is undefined, so the test stops here if nothing was
    // logged.
    CO_ASSERT(!events.empty());
    EXPECT_EQ(events.back().message, "connector enrolled and connected");
    EXPECT_EQ(events.back().fields[0].second, id.to_string());
  });
}

// Commands go through the runner's one dispatcher task; a request is answered by its task.
TEST(Handler, CommandsAreDispatchedInOrder) {
  TempDir dir;
  ScopedEnv env;
  env.set("ProgramFiles", dir.path().string());
  run_coro([&]() -> asio::awaitable<void> {
    auto rig = co_await make_rig(dir / "state.json");
    protocol::Command list{protocol::Uuid::v4(), protocol::NodeRequest{protocol::ListConnections{}}};
    protocol::Command j4{protocol::Uuid::v4(), protocol::PushJ4Config{}};
    // The two commands give different kinds of report, an acknowledgement and a response, so a
    // swapped order makes std::get throw.
    co_await rig.handler->handle_command(j4);
    co_await rig.handler->handle_command(list);
    auto first = co_await rig.frames.receive();
    CO_ASSERT(first);
    EXPECT_EQ(std::get<protocol::CommandAck>(std::get<protocol::Report>(first->frame)).command_id, j4.command_id);
    auto second = co_await rig.frames.receive();
    CO_ASSERT(second);
    EXPECT_EQ(std::get<protocol::NodeResponse>(std::get<protocol::Report>(second->frame)).request_id, list.command_id);
  });
}

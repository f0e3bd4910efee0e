// The copy job against a stand-in channel writer that takes frames off a real outbound queue,
// says on which connection each was written, and can change connection or stop reading.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "control_plane/run_coro.hpp"
#include "fs_tree.hpp"
#include "platform/platform.hpp"
#include "runner/chunk_window.hpp"
#include "runner/fs_tasks.hpp"
#include "runtime/log.hpp"
#include "source/registry.hpp"

namespace asio = boost::asio;
namespace protocol = pellox_channel::protocol;
namespace runner = pellox_connect::runner;
namespace client = pellox_channel::transport::client;
using namespace std::chrono_literals;
using pellox_testing::run_coro;
using pellox_testing::sleep_for;

namespace {

using fs_test::decode_base64;
using fs_test::random_bytes;

// Takes frames off the queue as the channel writer does: each tracked frame is written on the
// current connection, `epoch`. `hook` runs on every frame first; it may move to another
// connection or stop reading (the queue is then closed: its receiving end goes).
struct Writer {
  std::vector<protocol::Report> reports;
  std::function<void(const protocol::Report&, Writer&)> hook;
  uint64_t epoch = 1;
  bool stop = false;
  bool done = false;
  // Set by a hook: the test then stops the job as stop_job does (entry out, abort, join).
  bool stop_job = false;
  std::optional<std::size_t> reports_at_stop;

  std::vector<protocol::FileChunk> chunks() const {
    std::vector<protocol::FileChunk> out;
    for (const auto& r : reports) {
      if (auto* c = std::get_if<protocol::FileChunk>(&r)) out.push_back(*c);
    }
    return out;
  }
  std::vector<protocol::JobStatus> statuses() const {
    std::vector<protocol::JobStatus> out;
    for (const auto& r : reports) {
      if (auto* s = std::get_if<protocol::JobStatus>(&r)) out.push_back(*s);
    }
    return out;
  }
  bool terminal() const {
    for (const auto& s : statuses()) {
      if (s.state == protocol::JobState::Completed || s.state == protocol::JobState::Failed) return true;
    }
    return false;
  }
};

asio::awaitable<void> write_frames(client::OutboundReceiver rx, Writer& w) {
  while (auto item = co_await rx.receive()) {
    auto& report = std::get<protocol::Report>(item->frame);
    w.reports.push_back(report);
    if (w.hook) w.hook(report, w);
    // A stop point holds its frame, unread as by a slow channel, until the job has been stopped:
    // the job cannot run to its end first, however the threads are scheduled.
    while (w.stop_job && !w.reports_at_stop) co_await sleep_for(1ms);
    if (w.stop) break;
    if (item->delivery) item->delivery.confirmed(w.epoch);
  }
  w.done = true;
}

bool is_chunk_of(const protocol::Report& r, const std::string& relative, uint64_t offset) {
  auto* c = std::get_if<protocol::FileChunk>(&r);
  return c && c->relative_path == relative && c->offset == offset;
}

bool is_status(const protocol::Report& r, protocol::JobState state) {
  auto* s = std::get_if<protocol::JobStatus>(&r);
  return s && s->state == state;
}

class CopyJob : public ::testing::Test {
 protected:
  // Sends a copy_file_job through dispatch and waits until the job has left the registry and
  // the writer has everything it sent.
  void copy(protocol::CopyFileSpec spec, std::size_t queue_capacity = 256, bool restarting = false,
            std::optional<pellox_connect::fs::Roots> roots = std::nullopt) {
    run_coro([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [tx, rx] = pellox_channel::runtime::make_queue<client::OutboundItem>(ex, queue_capacity);
      auto r = runner::Runner::create(
          std::make_shared<pellox_connect::source::ConnectionRegistry>(pellox_connect::config::ConnectionMap{}),
          std::make_shared<const pellox_connect::config::FilesystemMap>(roots.value_or(t.roots())), nullptr,
          client::OutboundSender(std::move(tx)), "ws://127.0.0.1:1/c", ex, [] {});
      r->restarting = restarting;
      asio::co_spawn(ex, write_frames(std::move(rx), w), asio::detached);
      const auto command_id = protocol::Uuid::v4();
      protocol::Command command{command_id, protocol::CommandKind(std::move(spec))};
      co_await runner::execute_command(r, std::move(command));
      for (int i = 0; i < 12000; ++i) {
        if (w.stop_job && !w.reports_at_stop) {
          std::optional<pellox_channel::runtime::JobHandle> handle;
          {
            auto locked = co_await r->jobs.lock();
            handle = locked.remove(job_id);
          }
          EXPECT_TRUE(handle);
          if (handle) {
            handle->abort();
            co_await handle->join();
          }
          // The job has ended; what it queued before the abort still comes when the queue drains.
          w.reports_at_stop = w.reports.size();
          break;
        }
        {
          auto locked = co_await r->jobs.lock();
          if (locked.count() == 0 && (w.terminal() || w.done || w.stop)) break;
        }
        co_await sleep_for(5ms);
      }
      auto locked = co_await r->jobs.lock();
      EXPECT_EQ(locked.count(), 0u) << "the job never ended";
      // Let the writer end: the last sender goes with the runner.
      r->outbound.reset();
      for (int i = 0; i < 12000 && !w.done; ++i) co_await sleep_for(5ms);
    });
  }

  protocol::CopyFileSpec spec(std::string path, uint32_t chunk_bytes = 1) {
    protocol::CopyFileSpec s;
    s.job_id = job_id;
    s.filesystem_ref = "r";
    s.path = std::move(path);
    s.recursive = true;
    s.chunk_bytes = chunk_bytes;
    return s;
  }

  // Every chunk of every file, put back together by file_id, in the order the files came.
  std::vector<std::pair<std::string, std::string>> files() const {
    std::vector<std::pair<std::string, std::string>> out;
    std::map<protocol::Uuid, std::size_t> index;
    for (const auto& c : w.chunks()) {
      auto [it, fresh] = index.emplace(c.file_id, out.size());
      if (fresh) out.emplace_back(c.relative_path, "");
      auto& [relative, bytes] = out[it->second];
      EXPECT_EQ(relative, c.relative_path);
      EXPECT_EQ(c.offset, bytes.size()) << relative;
      bytes += decode_base64(c.data);
      EXPECT_EQ(c.last, bytes.size() == c.file_size) << relative;
    }
    return out;
  }

  fs_test::Tree t;
  Writer w;
  protocol::Uuid job_id = protocol::Uuid::v4();
};

TEST(CopyChunkSize, Table) {
  const std::pair<uint32_t, uint64_t> cases[] = {{0, 1048576},       {1, 65536},          {65536, 65536},
                                                 {65537, 65537},     {4194304, 4194304},  {4194305, 4194304},
                                                 {4294967295u, 4194304}};
  for (const auto& [in, want] : cases) EXPECT_EQ(runner::copy_chunk_size(in), want) << in;
}

TEST_F(CopyJob, TreeReassemblesByteIdentical) {
  const std::string a = random_bytes(65536, 1), b = random_bytes(65537, 2), c = random_bytes(3 * 65536 + 17, 3);
  t.file("d/a.bin", a);
  t.file("d/b.bin", b);
  t.file("d/sub/c.bin", c);
  t.file("d/e.txt", "e");
  t.file("d/empty");
  copy(spec("d"));
  EXPECT_EQ(files(), (std::vector<std::pair<std::string, std::string>>{
                         {"a.bin", a}, {"b.bin", b}, {"e.txt", "e"}, {"sub/c.bin", c}}));
  const auto chunks = w.chunks();
  ASSERT_EQ(chunks.size(), 1u + 2u + 1u + 4u);
  EXPECT_TRUE(chunks[0].last);  // exactly one chunk
  EXPECT_EQ(chunks[2].offset, 65536u);
  EXPECT_EQ(chunks[2].data.size(), 4u);  // one byte
  EXPECT_EQ(chunks[2].data.substr(2), "==");
  EXPECT_EQ(chunks[7].file_size, c.size());
  const auto statuses = w.statuses();
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[0].state, protocol::JobState::Accepted);
  EXPECT_EQ(statuses[1].state, protocol::JobState::Running);
  EXPECT_EQ(statuses[2], (protocol::JobStatus{job_id, protocol::JobState::Completed, 4, std::nullopt,
                                              "1 entr(ies) skipped in pre-flight: empty: empty"}));
  // The ack came first, accepted.
  const auto& ack = std::get<protocol::CommandAck>(w.reports.front());
  EXPECT_TRUE(ack.accepted);
  EXPECT_EQ(ack.message, std::nullopt);
}

// Names beyond ASCII go out as they are and are read from the files they name.
TEST_F(CopyJob, NamesBeyondAsciiReassemble) {
  const std::string cafe = random_bytes(70000, 12);
  t.file("d/\xC3\x84rger/caf\xC3\xA9.bin", cafe);  // Ärger/café.bin
  t.file("d/\xE6\x97\xA5\xE6\x9C\xAC.txt", "nihon");  // 日本.txt
  copy(spec("d"));
  EXPECT_EQ(files(), (std::vector<std::pair<std::string, std::string>>{
                         {"\xE6\x97\xA5\xE6\x9C\xAC.txt", "nihon"}, {"\xC3\x84rger/caf\xC3\xA9.bin", cafe}}));
  EXPECT_EQ(w.statuses().back(),
            (protocol::JobStatus{job_id, protocol::JobState::Completed, 2, std::nullopt, std::nullopt}));
  w = Writer{};
  copy(spec("d/\xC3\x84rger/caf\xC3\xA9.bin"));
  EXPECT_EQ(files(), (std::vector<std::pair<std::string, std::string>>{{"caf\xC3\xA9.bin", cafe}}));
}

TEST_F(CopyJob, SingleFileGoesByItsNameWithANullMessage) {
  const std::string data = random_bytes(70000, 4);
  t.file("reports/q1.csv", data);
  copy(spec("reports/q1.csv", 0));
  EXPECT_EQ(files(), (std::vector<std::pair<std::string, std::string>>{{"q1.csv", data}}));
  EXPECT_EQ(w.statuses().back(), (protocol::JobStatus{job_id, protocol::JobState::Completed, 1, std::nullopt, std::nullopt}));
}

TEST_F(CopyJob, RefusalsAndPreflight) {
  pellox_channel::log::Capture cap;
  copy(spec("x"), 256, false, pellox_connect::fs::Roots{});
  const std::string no_roots = "this node has no filesystem roots configured (fs:copy not available)";
  ASSERT_EQ(w.reports.size(), 2u);
  EXPECT_EQ(std::get<protocol::CommandAck>(w.reports[0]).message, no_roots);
  EXPECT_FALSE(std::get<protocol::CommandAck>(w.reports[0]).accepted);
  EXPECT_EQ(std::get<protocol::JobStatus>(w.reports[1]),
            (protocol::JobStatus{job_id, protocol::JobState::Failed, 0, std::nullopt, no_roots}));

  w = Writer{};
  copy(spec("x"), 256, true);
  ASSERT_EQ(w.reports.size(), 2u);
  EXPECT_EQ(std::get<protocol::JobStatus>(w.reports[1]).message, "self-update in progress; not accepting new jobs");

  w = Writer{};
  auto unknown = spec("x");
  unknown.filesystem_ref = "nope";
  copy(unknown);
  EXPECT_EQ(w.statuses().back(),
            (protocol::JobStatus{job_id, protocol::JobState::Failed, 0, std::nullopt, "unknown filesystem_ref 'nope'"}));
  EXPECT_TRUE(cap.has("copy job failed in pre-flight"));

  w = Writer{};
  t.dir("void");
  copy(spec("void"));
  ASSERT_EQ(w.statuses().size(), 2u);  // accepted, failed
  EXPECT_EQ(w.statuses().back().message, "nothing to copy under 'void' (0 entr(ies) skipped: )");
  EXPECT_TRUE(cap.has("nothing to copy under 'void' (0 entr(ies) skipped: )"));
}

// A queue of one frame: the writer's hook runs while the job waits to queue the next chunk, so
// a file changed in the hook is read after the change.
TEST_F(CopyJob, FilesThatChangeAfterPlanning) {
  t.file("g.bin", random_bytes(2 * 65536, 5));
  t.file("gone.bin", "soon gone");
  const std::string s = random_bytes(5 * 65536, 6);
  t.file("s.bin", s);
  w.hook = [&](const protocol::Report& r, Writer&) {
    if (is_status(r, protocol::JobState::Running)) {
      std::filesystem::remove(t.root() / "gone.bin");
      std::ofstream(t.root() / "g.bin", std::ios::app) << "grown after planning";
    }
    if (is_chunk_of(r, "s.bin", 0)) std::filesystem::resize_file(t.root() / "s.bin", 2 * 65536);
  };
  copy(spec(""), 1);
  const auto got = files();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, "g.bin");
  EXPECT_EQ(got[0].second.size(), 2u * 65536);  // the planned size, not the grown one
  EXPECT_EQ(got[1], (std::pair<std::string, std::string>{"s.bin", s.substr(0, 2 * 65536)}));
  EXPECT_FALSE(w.chunks().back().last);
  EXPECT_EQ(w.statuses().back(),
            (protocol::JobStatus{job_id, protocol::JobState::Completed, 1, std::nullopt,
                                 "2 file(s) failed to stream: gone.bin: stat: " +
                                     pellox_connect::platform::os_error_text(2) +
                                     "; s.bin: file shrank mid-copy (EOF at 131072 of 327680 bytes)"}));
}

TEST_F(CopyJob, ManyFailuresAreCountedTwentyListed) {
  for (int i = 0; i < 25; ++i) t.file(fmt::format("f{:02}", i), "x");
  t.file("zz-empty");
  w.hook = [&](const protocol::Report& r, Writer&) {
    if (!is_status(r, protocol::JobState::Running)) return;
    for (int i = 0; i < 25; ++i) std::filesystem::remove(t.root() / fmt::format("f{:02}", i));
  };
  copy(spec(""));
  const auto last = w.statuses().back();
  EXPECT_EQ(last.state, protocol::JobState::Failed);
  EXPECT_EQ(last.rows_emitted, 0u);
  ASSERT_TRUE(last.message);
  EXPECT_TRUE(last.message->starts_with("1 entr(ies) skipped in pre-flight: zz-empty: empty | 25 file(s) failed to "
                                        "stream: f00: stat: " +
                                        pellox_connect::platform::os_error_text(2) + "; f01: "))
      << *last.message;
  EXPECT_NE(last.message->find("f19: stat"), std::string::npos);
  EXPECT_EQ(last.message->find("f20: stat"), std::string::npos);
}

TEST_F(CopyJob, AFileWhoseChunksSpanTwoConnectionsCompletes) {
  const std::string a = random_bytes(1000, 7), big = random_bytes(4 * 65536, 8), next = random_bytes(3000, 9);
  t.file("a.bin", a);
  t.file("big.bin", big);
  t.file("next.bin", next);
  // The connection changes while big.bin goes out: its second chunk is confirmed on the next
  // one. Every chunk was confirmed, so the file is whole.
  w.hook = [](const protocol::Report& r, Writer& wr) {
    if (is_chunk_of(r, "big.bin", 65536)) wr.epoch = 2;
  };
  copy(spec(""));
  EXPECT_EQ(files().size(), 3u);
  EXPECT_EQ(w.statuses().back(),
            (protocol::JobStatus{job_id, protocol::JobState::Completed, 3, std::nullopt, std::nullopt}));
}

TEST_F(CopyJob, AQueueClosedMidFileAbandonsTheJob) {
  pellox_channel::log::Capture cap;
  t.file("big.bin", random_bytes(4 * 65536, 10));
  t.file("later.bin", "later");
  w.hook = [](const protocol::Report& r, Writer& wr) {
    if (is_chunk_of(r, "big.bin", 65536)) wr.stop = true;
  };
  copy(spec(""), 1);
  EXPECT_FALSE(w.terminal());
  EXPECT_TRUE(cap.has("outbound channel closed mid-copy; abandoning job"));
}

// A stop while the plan runs, and one while a file is read: the job sends nothing of its own
// after the abort (no status, no chunk of a later file) and leaves the registry to the stopper.
TEST_F(CopyJob, AStoppedJobSendsNothingMore) {
  t.file("big.bin", random_bytes(8 * 65536, 11));
  t.file("later.bin", "later");
  const std::function<bool(const protocol::Report&)> stop_points[] = {
      [](const protocol::Report& r) { return is_status(r, protocol::JobState::Accepted); },
      [](const protocol::Report& r) { return is_chunk_of(r, "big.bin", 65536); },
  };
  for (const auto& at : stop_points) {
    pellox_channel::log::Capture cap;
    w = Writer{};
    w.hook = [&](const protocol::Report& r, Writer& wr) {
      if (at(r)) wr.stop_job = true;
    };
    copy(spec(""), 1);
    ASSERT_TRUE(w.reports_at_stop);
    // A queue of one frame: at most the frame waiting for room when the abort came follows.
    EXPECT_LE(w.reports.size(), *w.reports_at_stop + 1);
    EXPECT_FALSE(w.terminal());
    for (const auto& c : w.chunks()) {
      EXPECT_EQ(c.relative_path, "big.bin");
      EXPECT_FALSE(c.last);
    }
    EXPECT_FALSE(cap.has("copy job completed"));
    EXPECT_FALSE(cap.has("abandoning job"));
  }
}

// The unconfirmed chunks of a file stay within their byte bound: the next one waits for the
// oldest to be confirmed.
TEST(ChunkWindow, WaitsForTheOldestToBeConfirmed) {
  asio::io_context io;
  runner::ChunkWindow window;
  std::vector<client::DeliveryPromise> promises;
  const uint64_t chunk = 6 << 20;  // a 4 MiB chunk in base64
  for (int i = 0; i < 2; ++i) {
    auto [promise, delivery] = client::DeliveryPromise::make();
    window.add(std::move(delivery), chunk);
    promises.push_back(std::move(promise));
  }
  bool room = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await window.make_room(chunk);
    room = true;
  }, asio::detached);
  io.poll();
  EXPECT_FALSE(room);  // 12 MiB queued + 6 MiB > 16 MiB
  promises[0].confirmed(1);
  io.restart();
  io.poll();
  EXPECT_TRUE(room);
  promises[1].confirmed(2);
  bool settled = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await window.settle_all();
    settled = true;
  }, asio::detached);
  io.restart();
  io.poll();
  EXPECT_TRUE(settled);
  EXPECT_FALSE(window.never());
}

}  // namespace

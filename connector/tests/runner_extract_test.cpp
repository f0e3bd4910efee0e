// The extract job against a scripted reader (a reader that fails or throws on cue has no real
// counterpart): its reports, its failures, and when its cursor is saved.
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>
#include <gtest/gtest.h>

#include "control_plane/run_coro.hpp"
#include "env_dir.hpp"
#include "protocol/codec.hpp"
#include "runner/runner.hpp"
#include "runtime/task.hpp"
#include "state/state.hpp"

using namespace pellox_connect;
namespace asio = boost::asio;
namespace protocol = pellox_channel::protocol;
namespace client = pellox_channel::transport::client;
using pellox_testing::run_coro;
using pellox_testing::TempDir;
using protocol::JobState;

namespace {

struct Script {
  std::vector<source::ExtractBatch> batches;
  std::optional<std::string> error;  // returned after the batches
  bool throws = false;               // thrown after the batches
  // What the job asked for.
  std::optional<protocol::Cursor> cursor;
  uint32_t batch_rows = 0;
};

class ScriptedReader final : public source::ExtractReader {
 public:
  explicit ScriptedReader(std::shared_ptr<Script> s) : script_(std::move(s)) {}
  asio::awaitable<source::Status> read_batches(std::optional<protocol::Cursor> cursor, uint32_t batch_rows,
                                               source::BatchSender sender) override {
    script_->cursor = std::move(cursor);
    script_->batch_rows = batch_rows;
    for (auto b : script_->batches)
      if (!co_await sender.send(std::move(b))) co_return source::Status{};
    if (script_->throws) throw std::runtime_error("reader bug \"x\"");
    if (script_->error) co_return std::unexpected(*script_->error);
    co_return source::Status{};
  }

 private:
  std::shared_ptr<Script> script_;
};

class ScriptedSources final : public source::Sources {
 public:
  explicit ScriptedSources(std::shared_ptr<Script> s) : script_(std::move(s)) {}
  asio::awaitable<source::Result<source::ExtractReaderPtr>> open_extract(const protocol::JobSpec&) override {
    co_return std::make_unique<ScriptedReader>(script_);
  }
  asio::awaitable<std::vector<std::string>> list_connections() override { co_return std::vector<std::string>{}; }
  asio::awaitable<source::Result<std::vector<protocol::TableSummary>>> list_tables(std::string) override {
    co_return std::unexpected(std::string("none"));
  }
  asio::awaitable<source::Result<std::vector<protocol::ColumnDescription>>> list_columns(std::string, std::string,
                                                                                        std::string) override {
    co_return std::unexpected(std::string("none"));
  }
  asio::awaitable<source::Result<protocol::TableDescription>> describe_table(std::string, std::string,
                                                                            std::string) override {
    co_return std::unexpected(std::string("none"));
  }
  asio::awaitable<source::Result<protocol::QueryResult>> query(std::string, std::string, protocol::QueryMode, uint32_t,
                                                              uint64_t) override {
    co_return std::unexpected(std::string("none"));
  }

 private:
  std::shared_ptr<Script> script_;
};

source::ExtractBatch batch(int64_t first, int rows, bool with_cursor = true) {
  source::ExtractBatch b;
  b.columns = {protocol::ResultColumn{"id", "int8", std::nullopt}};
  for (int i = 0; i < rows; ++i) b.rows.push_back({protocol::Cell::integer(first + i)});
  if (with_cursor) b.cursor = protocol::Cursor{protocol::Cursor::Integer{first + rows - 1}};
  return b;
}

protocol::JobSpec spec(uint32_t batch_rows = 10) {
  protocol::JobSpec s;
  s.job_id = protocol::Uuid::v4();
  s.source = protocol::PostgresSource{};
  s.destination.table = "t";
  s.batch_rows = batch_rows;
  return s;
}

// A runner whose outbound queue the test reads itself.
struct Rig {
  std::shared_ptr<runner::Runner> runner;
  client::OutboundReceiver frames;
};

asio::awaitable<Rig> make_rig(std::shared_ptr<Script> script, const std::filesystem::path& state_path,
                              client::EncodeAt encode_at = client::EncodeAt::Writer) {
  auto ex = co_await asio::this_coro::executor;
  auto state = co_await state::load(state_path);
  auto [tx, rx] = client::make_outbound_queue(ex, encode_at);
  Rig rig{runner::Runner::create(std::make_shared<ScriptedSources>(std::move(script)),
                                 std::make_shared<const config::FilesystemMap>(), std::move(state), std::move(tx),
                                 "ws://127.0.0.1:1/c", ex, [] {}),
          std::move(rx)};
  co_return rig;
}

// Takes the job's reports until its terminal status; `written` decides which are confirmed.
asio::awaitable<std::vector<protocol::Report>> take_reports(client::OutboundReceiver& frames, const protocol::Uuid& job,
                                                            bool written = true) {
  std::vector<protocol::Report> out;
  for (;;) {
    auto item = co_await frames.receive();
    if (!item) co_return out;
    if (written) item->delivery.confirmed(1);
    auto& report = std::get<protocol::Report>(item->frame);
    out.push_back(report);
    if (auto* s = std::get_if<protocol::JobStatus>(&report); s && s->job_id == job &&
                                                              (s->state == JobState::Completed || s->state == JobState::Failed))
      co_return out;
  }
}

const protocol::JobStatus& status(const protocol::Report& r) { return std::get<protocol::JobStatus>(r); }

// Runs one job on the script to its end, every report confirmed: its reports.
asio::awaitable<std::vector<protocol::Report>> job_reports(std::shared_ptr<Script> script,
                                                           const std::filesystem::path& state_path,
                                                           const protocol::JobSpec& s) {
  auto rig = co_await make_rig(std::move(script), state_path);
  auto task = runner::run_extract_job(rig.runner, s, 0);
  asio::co_spawn(co_await asio::this_coro::executor, std::move(task), asio::detached);
  co_return co_await take_reports(rig.frames, s.job_id);
}

asio::awaitable<void> run_then_set(std::shared_ptr<runner::Runner> runner, protocol::JobSpec s,
                                   std::shared_ptr<pellox_channel::runtime::Event> ended) {
  co_await runner::run_extract_job(std::move(runner), std::move(s), 0);
  ended->set();
}

}  // namespace

TEST(ExtractJob, ReaderErrorAfterThreeBatches) {
  TempDir dir;
  auto script = std::make_shared<Script>();
  script->batches = {batch(1, 10), batch(11, 10), batch(21, 10)};
  script->error = "E";
  run_coro([&]() -> asio::awaitable<void> {
    const auto s = spec(0);
    auto reports = co_await job_reports(script, dir / "state.json", s);
    CO_ASSERT(reports.size() == 6);
    EXPECT_EQ(status(reports[0]).state, JobState::Accepted);
    EXPECT_EQ(status(reports[1]).state, JobState::Running);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(std::get<protocol::RowBatch>(reports[2 + i]).seq, static_cast<uint64_t>(i));
    EXPECT_EQ(status(reports[5]).state, JobState::Failed);
    EXPECT_EQ(status(reports[5]).message, "E");
    EXPECT_EQ(status(reports[5]).rows_emitted, 30u);
    EXPECT_EQ(script->batch_rows, 5000u);  // 0 asks for the default
  });
}

TEST(ExtractJob, ReaderThatThrowsIsAnAbortedTask) {
  TempDir dir;
  auto script = std::make_shared<Script>();
  script->batches = {batch(1, 5)};
  script->throws = true;
  run_coro([&]() -> asio::awaitable<void> {
    const auto s = spec();
    auto reports = co_await job_reports(script, dir / "state.json", s);
    const auto& last = status(reports.back());
    EXPECT_EQ(last.state, JobState::Failed);
    CO_ASSERT(last.message);
    EXPECT_TRUE(last.message->starts_with("extract task aborted: task ")) << *last.message;
    EXPECT_TRUE(last.message->ends_with(" panicked with message \"reader bug \\\"x\\\"\"")) << *last.message;
    EXPECT_EQ(last.rows_emitted, 5u);
  });
}

// The cursor of a batch reaches the state file only once its report was confirmed read, and a job
// whose report never will be fails instead of completing.
TEST(ExtractJob, CursorIsSavedOnlyForConfirmedReports) {
  TempDir dir;
  auto script = std::make_shared<Script>();
  script->batches = {batch(1, 10), batch(11, 10)};
  run_coro([&]() -> asio::awaitable<void> {
    auto rig = co_await make_rig(script, dir / "state.json");
    auto s = spec();
    // A cursor from an earlier run is where the reader starts.
    co_await rig.runner->state->set_cursor(s.job_id, protocol::Cursor{protocol::Cursor::Integer{0}});
    auto task = runner::run_extract_job(rig.runner, s, 0);
    asio::co_spawn(co_await asio::this_coro::executor, std::move(task), asio::detached);
    std::vector<pellox_channel::transport::client::DeliveryPromise> held;
    for (int i = 0; i < 4; ++i) {  // accepted, running, two batches
      auto item = co_await rig.frames.receive();
      CO_ASSERT(item);
      held.push_back(std::move(item->delivery));
    }
    EXPECT_EQ(script->cursor, (protocol::Cursor{protocol::Cursor::Integer{0}}));
    auto saved = co_await rig.runner->state->cursor(s.job_id);
    EXPECT_EQ(saved, (protocol::Cursor{protocol::Cursor::Integer{0}}));  // nothing confirmed yet
    held[2].confirmed(1);  // the first batch was read
    for (int i = 0; i < 3000 && (co_await rig.runner->state->cursor(s.job_id)) == saved; ++i)
      co_await pellox_testing::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(co_await rig.runner->state->cursor(s.job_id), (protocol::Cursor{protocol::Cursor::Integer{10}}));
    held[3] = {};  // the second never will be: dropped with the queue
    auto rest = co_await take_reports(rig.frames, s.job_id);
    CO_ASSERT(!rest.empty());
    EXPECT_EQ(status(rest.back()).state, JobState::Failed);
    EXPECT_EQ(status(rest.back()).message, "outbound channel closed");
    EXPECT_EQ(status(rest.back()).rows_emitted, 20u);
  });
}

// The cursor outlives the terminal status until the control plane is known to have read it: the
// control plane sends a job again that it never saw end, and the job must resume, not start over.
// A status that never goes out leaves the cursor for that resume.
TEST(ExtractJob, CursorIsPrunedOnlyOnceTheEndIsConfirmed) {
  for (const bool read : {true, false}) {
    SCOPED_TRACE(read ? "read" : "never read");
    TempDir dir;
    auto script = std::make_shared<Script>();
    script->batches = {batch(1, 10)};
    run_coro([&]() -> asio::awaitable<void> {
      auto rig = co_await make_rig(script, dir / "state.json");
      auto s = spec();
      auto ended = std::make_shared<pellox_channel::runtime::Event>();
      asio::co_spawn(co_await asio::this_coro::executor, run_then_set(rig.runner, s, ended), asio::detached);
      std::optional<client::DeliveryPromise> end;
      while (!end) {
        auto item = co_await rig.frames.receive();
        CO_ASSERT(item);
        const auto* st = std::get_if<protocol::JobStatus>(&std::get<protocol::Report>(item->frame));
        if (st && st->state == JobState::Completed) {
          end = std::move(item->delivery);
        } else {
          item->delivery.confirmed(1);
        }
      }
      const protocol::Cursor kept{protocol::Cursor::Integer{10}};
      co_await pellox_testing::sleep_for(std::chrono::milliseconds(100));  // room for a prune that must not come
      EXPECT_FALSE(ended->is_set());
      EXPECT_EQ(co_await rig.runner->state->cursor(s.job_id), kept);
      if (read) {
        end->confirmed(1);
      } else {
        end.reset();
      }
      co_await ended->wait();
      EXPECT_EQ(co_await rig.runner->state->cursor(s.job_id), read ? std::nullopt : std::optional(kept));
    });
  }
}

TEST(ExtractJob, EmptyReadCompletesWithNoCursor) {
  TempDir dir;
  auto script = std::make_shared<Script>();
  run_coro([&]() -> asio::awaitable<void> {
    const auto s = spec(1);
    auto reports = co_await job_reports(script, dir / "state.json", s);
    CO_ASSERT(reports.size() == 3);
    EXPECT_EQ(status(reports[2]).state, JobState::Completed);
    EXPECT_EQ(status(reports[2]).rows_emitted, 0u);
    EXPECT_FALSE(status(reports[2]).cursor);
    EXPECT_EQ(script->batch_rows, 1u);
  });
}

// A batch goes out in reports of about 2 MiB of row JSON, by the sizes its reader measured when it
// gives them (and by the cells otherwise); only the batch's last report carries its cursor, and
// a row that alone would come near the frame cap fails the job.
TEST(ExtractJob, ReportsFollowTheReadersRowSizes) {
  TempDir dir;
  auto script = std::make_shared<Script>();
  auto measured = batch(1, 6);
  measured.row_sizes.assign(6, std::size_t{1} << 20);
  auto unmeasured = batch(7, 6);
  auto huge = batch(13, 2);
  huge.row_sizes = {100, std::size_t{41} << 20};
  script->batches = {measured, unmeasured, huge};
  run_coro([&]() -> asio::awaitable<void> {
    const auto s = spec();
    auto reports = co_await job_reports(script, dir / "state.json", s);
    CO_ASSERT(reports.size() == 7);
    std::vector<std::size_t> rows;
    std::vector<bool> cursors;
    for (std::size_t i = 2; i < 6; ++i) {
      const auto& b = std::get<protocol::RowBatch>(reports[i]);
      rows.push_back(b.rows.size());
      cursors.push_back(b.cursor.has_value());
    }
    EXPECT_EQ(rows, (std::vector<std::size_t>{2, 2, 2, 6}));
    EXPECT_EQ(cursors, (std::vector<bool>{false, false, true, true}));
    EXPECT_EQ(status(reports[6]).state, JobState::Failed);
    EXPECT_EQ(status(reports[6]).message, fmt::format("a row of about {} bytes does not fit in one frame", std::size_t{41} << 20));
  });
}

// Reports encoded on several threads at once still go out one by one in seq order, each with its
// own rows, and the job completes with the last cursor only after all of them.
TEST(ExtractJob, ReportsEncodedInParallelAreQueuedInOrder) {
  TempDir dir;
  auto script = std::make_shared<Script>();
  constexpr int kBatches = 60, kRows = 40;
  for (int b = 0; b < kBatches; ++b) script->batches.push_back(batch(1 + b * kRows, kRows));
  run_coro(
      [&]() -> asio::awaitable<void> {
        auto rig = co_await make_rig(script, dir / "state.json", client::EncodeAt::Sender);
        auto s = spec(kRows);
        auto task = runner::run_extract_job(rig.runner, s, 0);
        asio::co_spawn(asio::make_strand(co_await asio::this_coro::executor), std::move(task), asio::detached);
        uint64_t seq = 0;
        int64_t next_id = 1;
        for (;;) {
          auto item = co_await rig.frames.receive();
          CO_ASSERT(item && !item->encoded.empty());
          item->delivery.confirmed(1);
          auto doc = client::decode_frame_value(item->encoded);
          CO_ASSERT(doc);
          const auto root = doc->root();
          if (root.find("report")->as_string() == "job_status") {
            const auto state = root.find("state")->as_string();
            if (state != "completed" && state != "failed") continue;
            EXPECT_EQ(state, "completed");
            EXPECT_EQ(seq, static_cast<uint64_t>(kBatches));
            EXPECT_EQ(root.find("rows_emitted")->as_u64(), static_cast<uint64_t>(kBatches * kRows));
            EXPECT_EQ(root.find("cursor")->find("value")->as_i64(), kBatches * kRows);
            break;
          }
          EXPECT_EQ(root.find("seq")->as_u64(), seq++);
          for (const auto row : root.find("rows")->items()) EXPECT_EQ((*row.items().begin()).find("v")->as_i64(), next_id++);
        }
        EXPECT_EQ(next_id, kBatches * kRows + 1);
      },
      4);
}

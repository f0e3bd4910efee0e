// The extract job: a JobSpec from `accepted` to `completed` or `failed`, its batches forwarded as
// row_batch reports. A batch's cursor is saved only once the control plane is known to have read
// its report, so a restart resumes at or before the first row the control plane has not had; the
// cursor is pruned only once the control plane is known to have read the terminal status.
#include <deque>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/platform.hpp"
#include "protocol/codec.hpp"
#include "protocol/json.hpp"
#include "runner/runner.hpp"
#include "runtime/compute.hpp"
#include "runtime/duration.hpp"
#include "runtime/log.hpp"
#include "runtime/queue.hpp"
#include "source/spent_rows.hpp"

namespace pellox_connect::runner {

namespace {

namespace asio = boost::asio;
namespace log = pellox_channel::log;
using namespace asio::experimental::awaitable_operators;
using protocol::Cursor;
using protocol::JobState;
using protocol::Row;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "pellox_connect::runner";
constexpr uint32_t kDefaultBatchRows = 5000;
constexpr std::size_t kBatchQueue = 4;
// One frame must stay well under the channel's 64 MiB cap, and every report on its way holds its
// cells in memory: a batch is sent in reports of about this much encoded row data.
constexpr std::size_t kReportBytes = std::size_t{2} << 20;
// A row that alone would come near the cap cannot be sent at all.
constexpr std::size_t kMaxRowBytes = std::size_t{40} << 20;
// Reports queued or being written, not yet known to be read: bounded in bytes and in number.
constexpr std::size_t kInFlightBytes = std::size_t{8} << 20;
constexpr std::size_t kInFlightReports = 64;
// How often confirmed reports are looked for while the job waits for the reader.
constexpr auto kSettleEvery = std::chrono::milliseconds(100);
// Reports of one job encoded at once on the compute pool: on the job's own strand the encoding
// (JSON and zstd) was the bound of a job. They are queued in their order all the same.
constexpr std::size_t kEncodeAhead = 3;

struct ReportRows {
  std::vector<Row> rows;
  std::size_t bytes = 0;
};

// The rows of one batch in reports of about kReportBytes each (at least one, maybe empty), by the
// sizes the reader measured where it gives them.
std::expected<std::vector<ReportRows>, std::string> split(std::vector<Row> rows, std::vector<std::size_t> sizes) {
  std::vector<ReportRows> reports(1);
  std::size_t total = 0;
  if (sizes.size() == rows.size()) {
    for (const std::size_t b : sizes) total += b;
  } else {
    sizes.clear();
    sizes.reserve(rows.size());
    for (const auto& r : rows) total += sizes.emplace_back(protocol::row_json_size(r));
  }
  if (total <= kReportBytes) {
    reports[0] = ReportRows{std::move(rows), total};
    return reports;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto& r = rows[i];
    const std::size_t b = sizes[i];
    if (b > kMaxRowBytes) return std::unexpected(fmt::format("a row of about {} bytes does not fit in one frame", b));
    if (!reports.back().rows.empty() && reports.back().bytes + b > kReportBytes) reports.emplace_back();
    reports.back().rows.push_back(std::move(r));
    reports.back().bytes += b;
  }
  return reports;
}

asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(runtime::saturating_add(Clock::now(), d));
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> extract_worker(source::ExtractReaderPtr reader, std::optional<Cursor> cursor, uint32_t rows,
                                     source::BatchSender sender, std::shared_ptr<std::optional<source::Status>> out) {
  auto result = co_await reader->read_batches(std::move(cursor), rows, std::move(sender));
  reader.reset();
  *out = std::move(result);
}

// A report on its way to the channel.
struct InFlight {
  pellox_channel::transport::client::Delivery delivery;
  std::size_t bytes = 0;
  std::optional<Cursor> cursor;  // to save once the report is confirmed
};

// A report still being encoded, not yet queued.
struct Encoding {
  pellox_channel::transport::client::PreparedFrame frame;
  std::size_t bytes = 0;
  std::optional<Cursor> cursor;
};

struct Outcome {
  uint64_t rows = 0;
  std::optional<Cursor> cursor;
  std::optional<std::string> error;
};

class Run {
 public:
  Run(Runner& runner, const protocol::JobSpec& spec)
      : runner_(runner), spec_(spec), out_(runner.outbound), compute_(runtime::compute_executor(runner.executor)) {}

  asio::awaitable<Outcome> run() {
    const uint32_t batch_rows = spec_.batch_rows == 0 ? kDefaultBatchRows : spec_.batch_rows;
    auto reader = co_await runner_.sources->open_extract(spec_);
    if (!reader) co_return Outcome{0, std::nullopt, std::move(reader.error())};
    std::optional<Cursor> resume = co_await runner_.state->cursor(spec_.job_id);
    if (!resume) resume = spec_.cursor;

    auto [tx, rx] = runtime::make_queue<source::ExtractBatch>(co_await asio::this_coro::executor, kBatchQueue);
    auto result = std::make_shared<std::optional<source::Status>>();
    const Uuid worker_id = Uuid::v4();
    (*reader)->reuse_rows(spent_rows_);
    auto work = extract_worker(std::move(*reader), std::move(resume), batch_rows, std::move(tx), result);
    auto worker = runtime::spawn_task(asio::make_strand(runner_.executor), worker_id, std::move(work));

    co_await send_job_status(runner_, spec_.job_id, JobState::Running, 0, std::nullopt, std::nullopt);
    start_ = Clock::now();

    std::optional<std::string> failure;
    while (auto batch = co_await next_batch(rx)) {
      if (auto sent = co_await forward(std::move(*batch)); !sent) {
        failure = std::move(sent.error());
        break;
      }
    }
    if (!failure && pending_failure_) failure = std::move(pending_failure_);
    if (failure) {
      worker.abort();
      co_await worker.join();
      co_return Outcome{rows_, std::nullopt, std::move(failure)};
    }
    co_await worker.join();
    // Everything sent must be confirmed (and its cursor saved) before the job may call itself done.
    auto settled = co_await settle(true);
    if (!*result) {
      const auto f = worker.failure();
      std::string how = f ? fmt::format("task {} panicked with message {}", worker_id.to_string(), quoted(*f))
                          : fmt::format("task {} was cancelled", worker_id.to_string());
      co_return Outcome{rows_, std::nullopt, fmt::format("extract task aborted: {}", how)};
    }
    if (!**result) co_return Outcome{rows_, std::nullopt, std::move((*result)->error())};
    if (!settled) co_return Outcome{rows_, std::nullopt, std::move(settled.error())};
    co_return Outcome{rows_, std::move(last_cursor_), std::nullopt};
  }

 private:
  static std::string quoted(const std::string& text) {
    std::string out;
    pellox_channel::protocol::json::append_escaped(out, text);
    return out;
  }

  // The next batch, or nothing once the reader's stream has ended. While it waits, reports
  // confirmed meanwhile have their cursors saved, so a slow reader does not hold back a save. The
  // wait is a receive with a deadline, never a select of a receive against a delivery: a select
  // drops the losing branch's result, and a batch taken by a losing receive would be lost.
  asio::awaitable<std::optional<source::ExtractBatch>> next_batch(runtime::Receiver<source::ExtractBatch>& rx) {
    for (;;) {
      if (auto settled = co_await settle(false); !settled) {
        pending_failure_ = std::move(settled.error());
        co_return std::nullopt;
      }
      // With reports encoding, a batch that is there keeps the encoders busy; else the oldest
      // report is waited for, to be queued on the next round.
      if (!encoding_.empty()) {
        if (auto ready = rx.try_receive()) co_return std::move(*ready);
        co_await encoding_.front().frame.wait();
        continue;
      }
      if (in_flight_.empty()) co_return co_await rx.receive();
      auto next = co_await rx.receive_until(Clock::now() + kSettleEvery);
      if (auto* b = std::get_if<source::ExtractBatch>(&next)) co_return std::move(*b);
      if (std::holds_alternative<runtime::QueueClosed>(next)) co_return std::nullopt;
    }
  }

  asio::awaitable<source::Status> forward(source::ExtractBatch batch) {
    rows_ += batch.rows.size();
    last_cursor_ = batch.cursor;
    auto reports = split(std::move(batch.rows), std::move(batch.row_sizes));
    if (!reports) co_return std::unexpected(std::move(reports.error()));
    for (std::size_t i = 0; i < reports->size(); ++i) {
      const bool final = i + 1 == reports->size();
      protocol::RowBatch report;
      report.job_id = spec_.job_id;
      report.seq = seq_++;
      report.columns = final ? std::move(batch.columns) : batch.columns;
      report.rows = std::move((*reports)[i].rows);
      // Only the batch's last report has a position to resume from.
      if (final) report.cursor = batch.cursor;
      report.last = final && batch.last;
      protocol::ClientFrame frame(std::in_place_type<protocol::Report>,
                                  protocol::Report(std::in_place_type<protocol::RowBatch>, std::move(report)));
      while (encoding_.size() >= kEncodeAhead) {
        if (auto queued = co_await queue_oldest(); !queued) co_return queued;
      }
      const std::size_t bytes = (*reports)[i].bytes;
      encoding_.push_back(Encoding{out_.prepare(std::move(frame), compute_, give_back()), bytes,
                                   final ? batch.cursor : std::nullopt});
      in_flight_bytes_ += bytes;
      if (auto settled = co_await settle(false); !settled) co_return settled;
    }
    co_return co_await pace();
  }

  // An encoded report's rows go back to the reader, to be filled again.
  std::function<void(protocol::ClientFrame&&)> give_back() const {
    return [spent = spent_rows_](protocol::ClientFrame&& frame) {
      if (auto* report = std::get_if<protocol::Report>(&frame)) {
        if (auto* rows = std::get_if<protocol::RowBatch>(report)) spent->give(std::move(rows->rows));
      }
    };
  }

  // Queues the oldest report being encoded, once it is ready.
  asio::awaitable<source::Status> queue_oldest() {
    Encoding next = std::move(encoding_.front());
    encoding_.pop_front();
    auto delivery = co_await out_.send_tracked(std::move(next.frame));
    if (auto known = delivery.outcome(); known && !*known) co_return std::unexpected(std::string("outbound channel closed"));
    in_flight_.push_back(InFlight{std::move(delivery), next.bytes, std::move(next.cursor)});
    co_return source::Status{};
  }

  // Reports encoding count in the window as well: their rows and text are held meanwhile.
  bool over_window() const {
    return in_flight_bytes_ > kInFlightBytes || in_flight_.size() + encoding_.size() > kInFlightReports;
  }

  // Queues the reports whose encoding is done and takes those known to be read, in order; while
  // too many are out (or, with `all`, until none is) it waits for the next of either. Saves the
  // newest cursor among the reports read (before any wait).
  asio::awaitable<source::Status> settle(bool all) {
    std::optional<Cursor> save;
    source::Status status;
    for (;;) {
      while (!encoding_.empty() && encoding_.front().frame.ready()) {
        if (status = co_await queue_oldest(); !status) break;
      }
      if (!status) break;
      while (!in_flight_.empty()) {
        auto known = in_flight_.front().delivery.outcome();
        if (!known) break;
        auto& done = in_flight_.front();
        if (!*known) {
          status = std::unexpected(std::string("outbound channel closed"));
          break;
        }
        if (done.cursor) save = std::move(done.cursor);
        in_flight_bytes_ -= done.bytes;
        in_flight_.pop_front();
      }
      if (!status || (in_flight_.empty() && encoding_.empty()) || (!all && !over_window())) break;
      if (save) {
        if (auto saved = co_await runner_.state->set_cursor(spec_.job_id, std::move(*save)); !saved) co_return saved;
        save.reset();
      }
      co_await next_progress();
    }
    if (save) {
      if (auto saved = co_await runner_.state->set_cursor(spec_.job_id, std::move(*save)); !saved) co_return saved;
    }
    co_return status;
  }

  // Until the oldest report out is settled or the oldest encoding is ready, whichever is first.
  // Neither wait takes anything, so the one that loses the select loses nothing.
  asio::awaitable<void> next_progress() {
    if (encoding_.empty()) {
      co_await in_flight_.front().delivery.confirmed();
    } else if (in_flight_.empty()) {
      co_await encoding_.front().frame.wait();
    } else {
      auto settled = in_flight_.front().delivery.confirmed();
      auto encoded = encoding_.front().frame.wait();
      auto either = std::move(settled) || std::move(encoded);  // named: see the g++ 12 note in blocking.hpp
      co_await std::move(either);
    }
  }

  // Every report encoding is queued before a pause, so none of them waits it out.
  asio::awaitable<source::Status> pace() {
    const auto& pacing = spec_.pacing;
    if (pacing.batch_delay_ms > 0 || (pacing.max_rows_per_sec && *pacing.max_rows_per_sec > 0)) {
      while (!encoding_.empty()) {
        if (auto queued = co_await queue_oldest(); !queued) co_return queued;
      }
    }
    if (pacing.batch_delay_ms > 0) co_await sleep_for(runtime::saturating_millis(pacing.batch_delay_ms));
    if (pacing.max_rows_per_sec && *pacing.max_rows_per_sec > 0) {
      const auto target = runtime::saturating_secs_f64(static_cast<double>(rows_) /
                                                      static_cast<double>(*pacing.max_rows_per_sec));
      const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_);
      if (target >= elapsed) co_await sleep_for(target - elapsed);
    }
    co_return source::Status{};
  }

  Runner& runner_;
  const protocol::JobSpec& spec_;
  pellox_channel::transport::client::OutboundSender out_;
  const asio::any_io_executor compute_;  // where its reports are encoded
  uint64_t seq_ = 0;
  uint64_t rows_ = 0;
  std::optional<Cursor> last_cursor_;
  std::deque<Encoding> encoding_;  // in seq order, all after those in in_flight_
  std::deque<InFlight> in_flight_;
  std::size_t in_flight_bytes_ = 0;  // of both
  Clock::time_point start_;
  std::optional<std::string> pending_failure_;  // a save that failed while waiting for a batch
  std::shared_ptr<source::SpentRows> spent_rows_ = std::make_shared<source::SpentRows>();
};

}  // namespace

awaitable<void> run_extract_job(std::shared_ptr<Runner> runner, protocol::JobSpec spec, uint64_t token) {
  const Uuid id = spec.job_id;
  log::info(kTarget, "extract job accepted", {{"job_id", id.to_string()}, {"table", spec.destination.table}});
  co_await send_job_status(*runner, id, JobState::Accepted, 0, std::nullopt, std::nullopt);
  Outcome outcome;
  {
    Run run(*runner, spec);  // gone, with the rows it kept for its reader, before the memory is handed back
    outcome = co_await run.run();
  }
  pellox_channel::transport::client::Delivery end;
  if (!outcome.error) {
    log::info(kTarget, "extract job completed", {{"job_id", id.to_string()}, {"rows", std::to_string(outcome.rows)}});
    end = co_await send_job_status_tracked(*runner, id, JobState::Completed, outcome.rows, std::move(outcome.cursor),
                                           std::nullopt);
  } else {
    log::error(kTarget, "extract job failed", {{"job_id", id.to_string()}, {"error", *outcome.error}});
    end = co_await send_job_status_tracked(*runner, id, JobState::Failed, outcome.rows, std::nullopt,
                                           std::move(outcome.error));
  }
  // Until the control plane has the terminal status it will send the job again, which must then
  // resume from the cursor, not start over. A status that never goes out leaves the cursor.
  if (co_await end.confirmed()) {
    if (auto pruned = co_await runner->state->remove_cursor(id); !pruned)
      log::warn(kTarget, "failed to prune terminal job cursor", {{"job_id", id.to_string()}, {"error", pruned.error()}});
  }
  {
    auto jobs = co_await runner->jobs.lock();
    jobs.remove_own(id, token);
  }
  pellox_channel::transport::client::release_idle_compressors();
  platform::release_free_memory();
}

}  // namespace pellox_connect::runner

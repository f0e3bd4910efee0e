// Snapshot extract throughput on PostgreSQL against the server's own export, and the time per
// page of an incremental extract from the first page to the last. Starts its own cluster.
//
//   pellox-bench-extract_pg [rows]     (default 1000000)
//
// Prints rows/s of: the snapshot reader (cells built, batches of 5000, a consumer that drops
// them); psql's COPY of the reader's own SELECT (same server work); psql's COPY of the table
// (the server's raw limit); psql's COPY of a to_jsonb row SELECT (a fixed reference); the ratios; the peak RSS of this process; incremental pages.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/core.h>

#include "../common/pg_bench.hpp"
#include "pg/pg_fixture.hpp"
#include "runtime/queue.hpp"
#include "source/postgres/readers.hpp"
#include "source/registry.hpp"

namespace asio = boost::asio;
namespace source = pellox_connect::source;
namespace protocol = pellox_channel::protocol;
using Clock = std::chrono::steady_clock;

using pellox_bench::load_bench_rows;
using pellox_bench::psql;
using pellox_bench::time_psql;

namespace {

// Used for the snapshot and the incremental run alike, so their batch times describe the same
// amount of rows.
constexpr uint32_t kBatchRows = 5000;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Shared by the two coroutines of one extract call and returned by value once both are done. Rows
// counted before a failure stay in it, so callers check the error before they trust the figures.
struct Run {
  double seconds = 0;
  uint64_t rows = 0;
  std::vector<double> batch_seconds;  // time from the previous batch (or the start) to each batch
  std::string error;
};

// Stands in for the real consumer at the least cost: it counts and times each batch, then drops
// it, so the measured time is mostly the reader's.
asio::awaitable<void> consume(pellox_channel::runtime::Receiver<source::ExtractBatch> rx, Run& run, Clock::time_point start) {
  auto last = start;
  // The loop ends at the first empty result from the queue.
  while (auto b = co_await rx.receive()) {
    auto now = Clock::now();
    run.rows += b->rows.size();
    run.batch_seconds.push_back(std::chrono::duration<double>(now - last).count());
    last = now;
  }
}

// Blocks the calling thread until the reader and the consumer have both finished. The clock starts
// before the queue is made and stops after the context runs dry, so the total also covers what the
// reader does after its last batch.
Run extract(source::ExtractReader& reader) {
  asio::io_context ctx;
  Run run;
  auto start = Clock::now();
  auto [tx, rx] = pellox_channel::runtime::make_queue<source::ExtractBatch>(ctx.get_executor(), 4);
  // Both queue ends are moved into the coroutines that use them. The handler turns either kind of
  // failure, a thrown exception or an error status, into text in the run, so nothing is thrown out
  // of the context.
  asio::co_spawn(ctx, reader.read_batches(std::nullopt, kBatchRows, std::move(tx)),
                 [&](std::exception_ptr e, source::Status s) {
                   if (e) run.error = "exception";
                   else if (!s) run.error = s.error();
                 });
  asio::co_spawn(ctx, consume(std::move(rx), run, start), asio::detached);
  // Returns only when both coroutines have ended, which is what makes it valid for them to refer
  // to the local run.
  ctx.run();
  run.seconds = seconds_since(start);
  return run;
}

// Opens a reader on the benchmark table and waits for it; a failure to open becomes an exception
// for main to report. Without a cursor it is the snapshot reader, which main relies on when it
// casts the result.
source::ExtractReaderPtr open(source::ConnectionRegistry& reg, std::optional<std::string> cursor) {
  protocol::JobSpec job;
  job.source = protocol::PostgresSource{{"bench", "public", "bench_rows", std::move(cursor), std::nullopt}};
  auto r = pellox_testing::pg::run(reg.open_extract(job));
  if (!r) throw std::runtime_error(r.error());
  return std::move(*r);
}

// The peak covers the process's whole life up to the call, in KiB on Linux, so main asks for it
// last. The server and psql are separate processes and do not count.
long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) try {
  const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  fmt::print("starting a PostgreSQL cluster...\n");
  pellox_testing::pg::Cluster pg(false);
  load_bench_rows(pg, rows);

  pellox_connect::config::Connection conn;
  conn.engine = pellox_connect::config::Engine::Postgres;
  conn.dsn = pg.dsn();
  // The key is the connection name that open puts in its job.
  source::ConnectionRegistry reg({{"bench", conn}});

  // The reader's own statement, with the column forms it would choose.
  auto snapshot = open(reg, std::nullopt);
  // The cast throws if the registry returns another kind of reader. The snapshot stays in scope
  // because the plan may refer into it.
  const auto& plan = dynamic_cast<source::postgres::SnapshotReader&>(*snapshot).plan();
  auto session = pellox_testing::pg::run(source::postgres::connect(pg.dsn()));
  if (!session) throw std::runtime_error(session.error());
  // The column forms depend on the result types, so the select list is described first and its
  // type OIDs are collected in column order.
  auto described = pellox_testing::pg::run(session->query(source::postgres::describe_sql(plan.schema, plan.table, plan.select_list)));
  if (!described) throw std::runtime_error(described.error());
  std::vector<Oid> types;
  for (int i = 0; i < described->columns(); ++i) types.push_back(described->type(i));
  // The server reports DateStyle with the field order after the style, such as "ISO, MDY", so only
  // the beginning is compared.
  const std::string select = source::postgres::snapshot_sql(plan, source::postgres::row_shape(types, session->parameter_status("DateStyle").starts_with("ISO")).forms);
  // Uses the same select list as the reader, so both statements cover the same columns and differ
  // in the form of the row.
  const std::string jsonb_select = "SELECT to_jsonb(sub.*)::text FROM (SELECT " + plan.select_list + " FROM bench_rows) sub";

  time_psql(pg, "COPY bench_rows TO STDOUT");  // warm the cache
  // Starting values larger than any real run, so the first round always replaces them.
  double best_ours = 1e9, best_same = 1e9, best_raw = 1e9, best_jsonb = 1e9;
  // Every round times all four in turn, so they meet similar load; the smallest time of three is
  // the one least disturbed by other work.
  for (int round = 0; round < 3; ++round) {
    best_same = std::min(best_same, time_psql(pg, "COPY (" + select + ") TO STDOUT"));
    best_jsonb = std::min(best_jsonb, time_psql(pg, "COPY (" + jsonb_select + ") TO STDOUT"));
    auto reader = open(reg, std::nullopt);
    Run r = extract(*reader);
    if (!r.error.empty()) throw std::runtime_error(r.error);
    // Guards the rate below, which divides the requested row count, not the extracted one, by the
    // time.
    if (r.rows != static_cast<uint64_t>(rows)) throw std::runtime_error(fmt::format("extracted {} rows", r.rows));
    best_ours = std::min(best_ours, r.seconds);
    best_raw = std::min(best_raw, time_psql(pg, "COPY bench_rows TO STDOUT"));
  }
  const double ours = rows / best_ours, same = rows / best_same, raw = rows / best_raw, jsonb = rows / best_jsonb;
  fmt::print("snapshot extract          {:>12.0f} rows/s ({:.3f} s)\n", ours, best_ours);
  fmt::print("COPY (reader's SELECT)    {:>12.0f} rows/s ({:.3f} s)\n", same, best_same);
  fmt::print("COPY table                {:>12.0f} rows/s ({:.3f} s)\n", raw, best_raw);
  fmt::print("COPY (to_jsonb SELECT)    {:>12.0f} rows/s ({:.3f} s)   (the row form the readers once used)\n", jsonb,
             best_jsonb);
  // Above 1 the reader beats psql on the same SELECT; psql's time also includes starting the
  // process and connecting.
  fmt::print("ratio vs COPY (SELECT)    {:>12.3f}   (target >= 0.8)\n", ours / same);
  fmt::print("ratio vs COPY table       {:>12.3f}\n", ours / raw);
  fmt::print("ratio vs to_jsonb         {:>12.3f}\n", ours / jsonb);

  auto incremental = open(reg, std::string("id"));
  Run inc = extract(*incremental);
  if (!inc.error.empty()) throw std::runtime_error(inc.error);
  auto pages = inc.batch_seconds;
  // The figures need at least two pages besides the last one, so a small table prints none.
  if (pages.size() > 2) {
    std::vector<double> sorted(pages.begin(), pages.end() - 1);  // the empty final page aside
    std::sort(sorted.begin(), sorted.end());
    // For 25000 rows in five full pages and an empty one, size is 6 and the tenth rounds down to
    // 0, so it is raised to 1: the head is page 0 and the tail page 4.
    std::size_t tenth = std::max<std::size_t>(1, pages.size() / 10);
    double head = 0, tail = 0;
    for (std::size_t i = 0; i < tenth; ++i) head += pages[i];
    for (std::size_t i = pages.size() - 1 - tenth; i < pages.size() - 1; ++i) tail += pages[i];
    fmt::print("incremental pages         {:>12} pages of {} rows, {:.3f} s in all\n", pages.size(), kBatchRows, inc.seconds);
    // The middle element of the sorted times; with an even count it is the upper of the two middle
    // ones.
    fmt::print("  page time median        {:>12.2f} ms\n", sorted[sorted.size() / 2] * 1000);
    fmt::print("  first tenth / last tenth {:>11.2f} ms / {:.2f} ms (flat when close)\n", head / tenth * 1000,
               tail / tenth * 1000);
  }
  fmt::print("peak RSS                  {:>12.1f} MiB   (target < 200)\n", peak_rss_kib() / 1024.0);
  return 0;
} catch (const std::exception& e) {
  // Any exception from the steps above ends here with exit code 1, after main's locals, the
  // cluster included, have been destroyed.
  std::fprintf(stderr, "error: %s\n", e.what());
  return 1;
}

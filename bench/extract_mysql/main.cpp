// Snapshot extract throughput on MariaDB against the server's own export of the same SELECT,
// and the time per page of an incremental (keyset) extract from the first page to the last.
// Starts its own server.
//
//   pellox-bench-extract_mysql [rows]     (default 1000000)
//
// Prints rows/s of: the snapshot reader (cells built, batches of 5000, a consumer that drops
// them); `mariadb --batch` running the reader's own SELECT (same server work); `mariadb --batch`
// of SELECT * (the server's plain export); the ratios; the peak RSS of this process; and the
// pages of a keyset extract whose cursor column has ties.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/core.h>

#include "mysql/mysql_fixture.hpp"
#include "pg/pg_fixture.hpp"
#include "runtime/queue.hpp"
#include "source/mysql/readers.hpp"
#include "source/registry.hpp"

namespace asio = boost::asio;
namespace source = pellox_connect::source;
namespace protocol = pellox_channel::protocol;
using Clock = std::chrono::steady_clock;

namespace {

// This one constant is both the batch size given to read_batches and the page size that
// print_pages shows, so the printed figure cannot drift from the measured one.
constexpr uint32_t kBatchRows = 5000;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Runs the mariadb client on the SQL (from a file, so no shell quoting), the password in its
// environment only.
int client(const pellox_testing::mysql::Server& db, const std::string& sql, bool batch = true) {
  const std::string file = "/tmp/pellox-bench-mysql.sql";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell opens it. Callers leave off the last semicolon because it is added here.
  std::ofstream(file) << sql << ";\n";
  // The client honours --no-defaults only as its first option; it keeps the machine's option files
  // from changing the run.
  std::string cmd = fmt::format("MYSQL_PWD='{}' mariadb --no-defaults -h 127.0.0.1 -P {} -u pellox {} pellox_test < {} > /dev/null",
                                db.password(), db.port(), batch ? "--batch" : "", file);
  return std::system(cmd.c_str());
}

// The time covers starting the shell and the client and connecting, besides the query and its
// output. A failed run throws, so it cannot pass for a fast one.
double time_client(const pellox_testing::mysql::Server& db, const std::string& sql) {
  auto t = Clock::now();
  if (client(db, sql) != 0) throw std::runtime_error("mariadb failed: " + sql);
  return seconds_since(t);
}

// One extraction's result, filled from three places: consume adds the rows and batch times, the
// reader's completion handler sets the error, and extract sets the total. An empty error means the
// reader ended well.
struct Run {
  double seconds = 0;
  uint64_t rows = 0;
  // Time from the previous batch, or from the start for the first one, to each batch's arrival.
  std::vector<double> batch_seconds;
  std::string error;
};

// The receiver is taken by value so that the coroutine owns it across suspensions. The run is a
// reference, so the caller has to keep it alive until the coroutine ends.
asio::awaitable<void> consume(pellox_channel::runtime::Receiver<source::ExtractBatch> rx, Run& run, Clock::time_point start) {
  auto last = start;
  // Each batch is destroyed at the end of its iteration, so the consumer never holds the whole
  // table and the peak RSS stays meaningful.
  while (auto b = co_await rx.receive()) {
    auto now = Clock::now();
    run.rows += b->rows.size();
    run.batch_seconds.push_back(std::chrono::duration<double>(now - last).count());
    last = now;
  }
}

// Runs reader and consumer as two coroutines on one private context and blocks until both end.
// They share this thread, so they update the run without a lock.
Run extract(source::ExtractReader& reader) {
  asio::io_context ctx;
  Run run;
  auto start = Clock::now();
  auto [tx, rx] = pellox_channel::runtime::make_queue<source::ExtractBatch>(ctx.get_executor(), 4);
  // The handler looks at the exception first, because the status carries no result when the
  // coroutine threw.
  asio::co_spawn(ctx, reader.read_batches(std::nullopt, kBatchRows, std::move(tx)),
                 [&](std::exception_ptr e, source::Status s) {
                   if (e) run.error = "exception";
                   else if (!s) run.error = s.error();
                 });
  asio::co_spawn(ctx, consume(std::move(rx), run, start), asio::detached);
  // Neither coroutine runs before this call, and it returns once no work is left. That keeps the
  // references to the local run valid for as long as they are used.
  ctx.run();
  run.seconds = seconds_since(start);
  return run;
}

source::ExtractReaderPtr open(source::ConnectionRegistry& reg, std::optional<std::string> cursor) {
  protocol::JobSpec job;
  // The connection name has to match the key that main puts in the registry. A null cursor leads
  // to the snapshot reader, a column name to paging by that column.
  job.source = protocol::MySqlSource{{"bench", "pellox_test", "bench_rows", std::move(cursor), std::nullopt}};
  auto r = pellox_testing::pg::run(reg.open_extract(job));
  if (!r) throw std::runtime_error(r.error());
  return std::move(*r);
}

// On Linux ru_maxrss is in KiB and is a high-water mark for this process alone: the client
// processes are not in it, and it never falls between runs.
long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void print_pages(const char* what, const Run& inc) {
  const auto& pages = inc.batch_seconds;
  // At least two pages must remain once the last is set aside; this also keeps the index
  // arithmetic below from going under zero.
  if (pages.size() <= 2) return;
  std::vector<double> sorted(pages.begin(), pages.end() - 1);  // the empty final page aside
  std::sort(sorted.begin(), sorted.end());
  // With 201 pages a tenth is 20: the head sums pages 0 to 19 and the tail pages 180 to 199,
  // leaving out page 200.
  std::size_t tenth = std::max<std::size_t>(1, pages.size() / 10);
  double head = 0, tail = 0;
  for (std::size_t i = 0; i < tenth; ++i) head += pages[i];
  for (std::size_t i = pages.size() - 1 - tenth; i < pages.size() - 1; ++i) tail += pages[i];
  fmt::print("{:<26}{:>12} pages of {} rows, {:.3f} s in all\n", what, pages.size(), kBatchRows, inc.seconds);
  fmt::print("  page time median        {:>12.2f} ms\n", sorted[sorted.size() / 2] * 1000);
  fmt::print("  first tenth / last tenth {:>11.2f} ms / {:.2f} ms (flat when close)\n", head / tenth * 1000,
             tail / tenth * 1000);
}

}  // namespace

int main(int argc, char** argv) try {
  const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  fmt::print("starting a MariaDB server...\n");
  pellox_testing::mysql::Server db(false);
  fmt::print("loading {} rows of 8 columns...\n", rows);
  // The recursive query adds one row per iteration, so the iteration limit is raised to the row
  // count, in the same client call because the setting lasts only for its session. Row 1001, for
  // example, gets a = 1, d = 10.01 and g = 1.
  if (client(db, fmt::format("SET SESSION max_recursive_iterations = {0}; "
                             "CREATE TABLE bench_rows (id bigint NOT NULL PRIMARY KEY, a int NOT NULL, b bigint NOT NULL, "
                             "c double NOT NULL, d decimal(12,2) NOT NULL, e varchar(40) NOT NULL, f datetime NOT NULL, "
                             "g tinyint(1) NOT NULL, KEY bench_a (a)); "
                             "INSERT INTO bench_rows WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < {0}) "
                             "SELECT i, i % 1000, i * 7919, i / 3.0, (i % 100000) / 100.0, CONCAT('name ', i), "
                             "TIMESTAMP '2024-01-01 00:00:00' + INTERVAL i SECOND, i % 2 FROM s; ANALYZE TABLE bench_rows",
                             rows),
             false) != 0) {
    throw std::runtime_error("loading the table failed");
  }

  pellox_connect::config::Connection conn;
  conn.engine = pellox_connect::config::Engine::MySql;
  conn.dsn = db.dsn();
  source::ConnectionRegistry reg({{"bench", conn}});

  // This reader is opened only for its plan; each round below extracts with a new one.
  auto snapshot = open(reg, std::nullopt);
  const std::string select =
      source::mysql::snapshot_sql(dynamic_cast<source::mysql::SnapshotReader&>(*snapshot).plan());

  time_client(db, "SELECT * FROM bench_rows");  // warm the buffer pool
  double best_ours = 1e9, best_same = 1e9, best_raw = 1e9;
  // The three measurements alternate within each round, so a change in machine load touches them
  // all, and the minimum keeps each one's least disturbed run.
  for (int round = 0; round < 3; ++round) {
    best_same = std::min(best_same, time_client(db, select));
    auto reader = open(reg, std::nullopt);
    Run r = extract(*reader);
    if (!r.error.empty()) throw std::runtime_error(r.error);
    // A short extract would look fast, so the count is checked before its time is used.
    if (r.rows != static_cast<uint64_t>(rows)) throw std::runtime_error(fmt::format("extracted {} rows", r.rows));
    best_ours = std::min(best_ours, r.seconds);
    best_raw = std::min(best_raw, time_client(db, "SELECT * FROM bench_rows"));
  }
  const double ours = rows / best_ours, same = rows / best_same, raw = rows / best_raw;
  fmt::print("snapshot extract          {:>12.0f} rows/s ({:.3f} s)\n", ours, best_ours);
  fmt::print("mariadb (reader's SELECT) {:>12.0f} rows/s ({:.3f} s)\n", same, best_same);
  fmt::print("mariadb SELECT *          {:>12.0f} rows/s ({:.3f} s)\n", raw, best_raw);
  // Both rates use the same row count, so this is the inverse ratio of the times: 2.0 s for the
  // client against 2.5 s for the reader gives 0.8.
  fmt::print("ratio vs reader's SELECT  {:>12.3f}   (target >= 0.8)\n", ours / same);
  fmt::print("ratio vs SELECT *         {:>12.3f}\n", ours / raw);

  // Cursor a has 1000 distinct values: every page breaks ties through the keyset predicate.
  auto keyset = open(reg, std::string("a"));
  Run inc = extract(*keyset);
  if (!inc.error.empty()) throw std::runtime_error(inc.error);
  // With 1000000 rows each value of a has 1000 rows, so a page of 5000 spans about five values.
  // Rows lost or repeated at a page boundary would show in this count.
  if (inc.rows != static_cast<uint64_t>(rows)) throw std::runtime_error(fmt::format("paged {} rows", inc.rows));
  print_pages("keyset pages (a, id)", inc);
  // The same paging over a unique column gives page times to compare with those of the tied
  // cursor.
  auto by_id = open(reg, std::string("id"));
  Run ids = extract(*by_id);
  if (!ids.error.empty()) throw std::runtime_error(ids.error);
  print_pages("cursor pages (id)", ids);
  fmt::print("peak RSS                  {:>12.1f} MiB   (target < 200)\n", peak_rss_kib() / 1024.0);
  return 0;
} catch (const std::exception& e) {
  // The handler belongs to the whole function body, so main's locals, the server among them, are
  // already destroyed when the message is printed.
  std::fprintf(stderr, "error: %s\n", e.what());
  return 1;
}

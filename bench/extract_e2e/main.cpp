// The extract through the whole path: PostgreSQL, the reader, the job, the outbound queue, the
// frame encoder (zstd), the WebSocket on loopback, and the test control plane decoding every
// frame. A snapshot and an incremental extract of the same table, each against psql's COPY of
// the reader's SELECT in the same run; an incremental run under a row-rate ceiling against that
// ceiling; and the connector's peak RSS. Starts its own cluster. Figures mean something only
// from the release preset (scripts/bench).
//
//   pellox-bench-extract_e2e [rows] [--exe PATH]   (default 1000000 rows; the connector from
//                                                   this build tree)
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <boost/json.hpp>
#include <fmt/core.h>

#include "control_plane/control_plane.hpp"
#include "e2e/connector_env.hpp"
#include "../common/pg_bench.hpp"
#include "pg/pg_fixture.hpp"
#include "source/postgres/readers.hpp"
#include "source/registry.hpp"

namespace json = boost::json;
namespace source = pellox_connect::source;
namespace protocol = pellox_channel::protocol;
using Clock = std::chrono::steady_clock;
using pellox_testing::ControlPlane;

using pellox_bench::load_bench_rows;
using pellox_bench::psql;
using pellox_bench::time_psql;

namespace {

// The highest resident set of a running process, from the kernel's own count.
double peak_rss_mib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  return -1;
}

// The CPU time a running process has used so far (user and system, all its threads).
double cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Outcome {
  double seconds = 0;
  int64_t rows = 0;
  std::size_t frames = 0;
};

// Sends one extract job and waits for its terminal status, reading only the frames that are new.
Outcome extract(ControlPlane& cp, int n, const std::string& cursor_column, const std::string& pacing = "{}") {
  const std::string job = fmt::format("0190a5b0-0000-7000-8000-{:012}", 500 + n);
  const std::string cursor = cursor_column.empty() ? "" : fmt::format(R"(,"cursor_column":"{}")", cursor_column);
  const std::string frame = fmt::format(
      R"({{"type":"command","command_id":"0190a5b0-0000-7000-8000-{:012}","kind":{{"kind":"extract_job","job_id":"{}",)"
      R"("source":{{"source":"postgres","connection_ref":"bench","schema":"public","table":"bench_rows"{}}},)"
      R"("destination":{{"kb_uid":"kb","table":"t","mode":"append"}},"batch_rows":5000,"pacing":{}}}}})",
      n, job, cursor, pacing);
  std::size_t seen = cp.frame_count();
  Outcome out;
  std::optional<json::object> end;
  const auto start = Clock::now();
  cp.send(pellox_testing::json_frame(frame));
  cp.wait_until(
      [&](const ControlPlane& c) {
        for (const std::size_t count = c.frame_count(); seen < count; ++seen) {
          const auto f = c.frame(seen);
          if (f.type != "report" || f.json.find(job) == std::string::npos) continue;
          auto r = json::parse(f.json).as_object();
          if (r["report"] == "row_batch") {
            out.rows += static_cast<int64_t>(r["rows"].as_array().size());
            ++out.frames;
          } else if (r["report"] == "job_status" && (r["state"] == "completed" || r["state"] == "failed")) {
            out.seconds = std::chrono::duration<double>(f.at - start).count();
            end = std::move(r);
            return true;
          }
        }
        return false;
      },
      std::chrono::minutes(30));
  if (!end) throw std::runtime_error("the job did not end");
  if ((*end)["state"] != "completed") throw std::runtime_error("the job failed: " + json::serialize((*end)["message"]));
  return out;
}

}  // namespace

int main(int argc, char** argv) try {
  long rows = 1000000;
  std::string exe = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / ".." / "connector" / "pellox-connect")
                        .lexically_normal()
                        .string();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--exe" && i + 1 < argc) exe = argv[++i];
    else rows = std::atol(argv[i]);
  }
  if (rows <= 0) throw std::runtime_error("rows must be a positive number");

  fmt::print("starting a PostgreSQL cluster...\n");
  pellox_testing::pg::Cluster pg(false);
  load_bench_rows(pg, rows);

  // The reader's own SELECT, for the reference.
  pellox_connect::config::Connection conn;
  conn.engine = pellox_connect::config::Engine::Postgres;
  conn.dsn = pg.dsn();
  source::ConnectionRegistry reg({{"bench", conn}});
  protocol::JobSpec spec;
  spec.source = protocol::PostgresSource{{"bench", "public", "bench_rows", std::nullopt, std::nullopt}};
  auto planned = pellox_testing::pg::run(reg.open_extract(spec));
  if (!planned) throw std::runtime_error(planned.error());
  const std::string select =
      source::postgres::snapshot_sql(dynamic_cast<source::postgres::SnapshotReader&>(**planned).plan());
  planned->reset();

  ControlPlane cp;
  cp.set_credential("bench-credential");
  pellox_testing::ConnectorEnv env;
  env.write_config(cp.url(), "bench-token",
                   fmt::format(R"("connections": {{"bench": {{"kind": "postgres", "dsn": {}}}}})",
                               json::serialize(json::value(pg.dsn()))));
  env.env()["PELLOX_LOG"] = "warn";
  auto connector = env.start(exe, {"run"});
  if (!connector->wait_for_out("connector enrolled and connected") && cp.connections() == 0)
    throw std::runtime_error("the connector did not enroll: " + connector->out() + connector->err());
  if (!cp.wait_until([](const ControlPlane& c) { return c.connections() > 0; }, std::chrono::seconds(60)))
    throw std::runtime_error("the connector did not connect");

  time_psql(pg, "COPY bench_rows TO STDOUT");  // warm the cache
  const double copy = time_psql(pg, "COPY (" + select + ") TO STDOUT");
  const double cpu_before = cpu_seconds(connector->pid());
  const Outcome snap = extract(cp, 1, "");
  const double snap_cpu = cpu_seconds(connector->pid()) - cpu_before;
  const Outcome inc = extract(cp, 2, "id");
  // The row-rate ceiling: half the unpaced rate just measured, so the pacing (not the machine)
  // sets the paced run's speed and the ratio to the ceiling means something.
  const long ceiling = std::max(static_cast<long>(rows / inc.seconds / 2), 1000L);
  const Outcome paced = extract(cp, 3, "id", fmt::format(R"({{"max_rows_per_sec":{}}})", ceiling));
  const double copy_again = time_psql(pg, "COPY (" + select + ") TO STDOUT");
  const double reference = rows / std::min(copy, copy_again);
  const double rss = peak_rss_mib(connector->pid());
  connector->signal(SIGTERM);
  connector->wait();
  for (const auto* o : {&snap, &inc, &paced})
    if (o->rows != rows) throw std::runtime_error(fmt::format("an extract delivered {} of {} rows", o->rows, rows));

  fmt::print("COPY (reader's SELECT)    {:>12.0f} rows/s ({:.3f} s)\n", reference, std::min(copy, copy_again));
  fmt::print("snapshot extract, e2e     {:>12.0f} rows/s ({:.3f} s, {} frames)   ratio {:.3f} (target >= 0.5)\n",
             rows / snap.seconds, snap.seconds, snap.frames, rows / snap.seconds / reference);
  fmt::print("incremental extract, e2e  {:>12.0f} rows/s ({:.3f} s, {} frames)   ratio {:.3f} (target >= 0.5)\n",
             rows / inc.seconds, inc.seconds, inc.frames, rows / inc.seconds / reference);
  fmt::print("paced at {:>8} rows/s      {:>12.0f} rows/s ({:.3f} s)   ratio to the ceiling {:.3f} (within 0.9 .. 1.0)\n",
             ceiling, rows / paced.seconds, paced.seconds, rows / paced.seconds / static_cast<double>(ceiling));
  fmt::print("connector CPU / wall, snapshot {:>8.3f} s / {:.3f} s = {:.0f} %\n", snap_cpu, snap.seconds,
             100.0 * snap_cpu / snap.seconds);
  fmt::print("connector peak RSS        {:>12.1f} MiB   (target < 300)\n", rss);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "error: %s\n", e.what());
  return 1;
}

// The extract through the whole path: PostgreSQL, the reader, the job, the outbound queue, the
// frame encoder (zstd), the WebSocket on loopback, and the test control plane decoding every
// frame. For a table of 8 columns and one of 50 (text and numeric), in one run: the snapshot
// and the incremental extract end to end, four snapshot jobs at once, psql's COPY of the table
// (the server's raw export), psql's COPY of a to_jsonb row SELECT (a fixed reference: what the
// readers once asked of the server) and psql's COPY of the snapshot reader's own SELECT (what the
// server must do for the reader); the connector's CPU per wall second and per million rows (load
// from other processes disturbs that one less), the control plane's CPU per wall second (near 1:
// the server side, one thread, would be the bound), the connector's peak RSS per table, and what
// it keeps resident after the jobs against idle; and the connector's runtime threads and the CPUs
// it may use, as it logs them. Starts its own cluster.
// Figures mean something only from the release preset (scripts/bench).
//
//   pellox-bench-extract_e2e [rows] [--exe PATH]... [--rounds N] [--only 8|50]
//       (default 1000000 rows; the connector from this build tree; with several --exe, each
//       measured in turn on the same tables, and the turns repeated N times: builds compared
//       interleaved, under the same load)
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "../common/pg_bench.hpp"
#include "control_plane/control_plane.hpp"
#include "control_plane/frame_scan.hpp"
#include "e2e/connector_env.hpp"
#include "pg/pg_fixture.hpp"
#include "source/postgres/row_decoder.hpp"

using Clock = std::chrono::steady_clock;
using pellox_testing::ControlPlane;

using pellox_bench::load_bench_rows;
using pellox_bench::psql;
using pellox_bench::time_psql;

namespace {

double status_mib(pid_t pid, std::string_view key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::stod(line.substr(key.size())) / 1024.0;
  return -1;
}
double peak_rss_mib(pid_t pid) { return status_mib(pid, "VmHWM:"); }
std::string status_field(pid_t pid, std::string_view key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return line.substr(line.find_first_not_of(" \t", key.size()));
  return "?";
}

// The value of field `name` on the connector's log line with `message` ("runtime sized threads=4").
std::string logged_field(const std::string& out, std::string_view message, std::string_view name) {
  const auto line = out.find(message);
  if (line == std::string::npos) return {};
  const auto end = out.find('\n', line);
  const std::string key = " " + std::string(name) + "=";
  const auto at = out.find(key, line);
  if (at == std::string::npos || at > end) return {};
  const auto from = at + key.size();
  return out.substr(from, out.find_first_of(" \n", from) - from);
}
double rss_mib(pid_t pid) { return status_mib(pid, "VmRSS:"); }
// Starts the peak over from the current resident size.
void reset_peak(pid_t pid) { std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5"; }

// User + system CPU seconds of a process so far.
double cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// What the control plane has seen of each job, counted as the frames arrive (no tree built).
struct Jobs {
  struct Job {
    int64_t rows = 0;
    std::size_t frames = 0;
    std::string end;  // "completed" or "failed: message"
    Clock::time_point at;
  };
  std::mutex mutex;
  std::map<std::string, Job> jobs;
  std::size_t heartbeats = 0;  // regular ones and delivery probes

  // What a frame tells, read on a decode thread: scanning a batch's rows is the control plane's
  // own main cost.
  struct Seen {
    bool heartbeat = false;
    std::string job;
    int64_t rows = -1;  // a row batch's
    std::string end;
  };
  static void inspect(pellox_testing::ReceivedFrame& f) {
    Seen seen;
    seen.heartbeat = f.type == "heartbeat";
    if (f.type == "report") {
      auto job = pellox_testing::top_string(f.json, "job_id");
      auto report = pellox_testing::top_string(f.json, "report");
      if (job && report) {
        seen.job = std::string(*job);
        if (*report == "row_batch") {
          seen.rows = static_cast<int64_t>(pellox_testing::top_array_length(f.json, "rows").value_or(0));
        } else if (*report == "job_status") {
          auto state = pellox_testing::top_string(f.json, "state");
          if (state == "completed") seen.end = "completed";
          else if (state == "failed") seen.end = "failed: " + std::string(pellox_testing::top_member(f.json, "message").value_or(""));
        }
      }
    }
    f.note = std::move(seen);
  }
  // In order, on the control plane's thread.
  void observe(const pellox_testing::ReceivedFrame& f) {
    const auto* seen = std::any_cast<Seen>(&f.note);
    if (!seen) return;
    std::lock_guard lock(mutex);
    if (seen->heartbeat) ++heartbeats;
    if (seen->job.empty()) return;
    auto& j = jobs[seen->job];
    if (seen->rows >= 0) {
      j.rows += seen->rows;
      ++j.frames;
    } else if (!seen->end.empty()) {
      j.end = seen->end;
      j.at = f.at;
    }
  }
  Job get(const std::string& id) {
    std::lock_guard lock(mutex);
    return jobs[id];
  }
  std::size_t heartbeat_count() {
    std::lock_guard lock(mutex);
    return heartbeats;
  }
};

struct Outcome {
  double seconds = 0;
  double cpu = 0;  // connector CPU seconds during the run
  double server_cpu = 0;  // this process's: the control plane's thread, which reads every frame
  int64_t rows = 0;
  std::size_t frames = 0;
  std::size_t heartbeats = 0;
};

int next_job = 0;

// Sends the extract jobs at once and waits until each has ended.
Outcome extract(ControlPlane& cp, Jobs& jobs, pid_t connector, const std::string& table, const std::string& cursor_column,
                int count = 1, const std::string& pacing = "{}") {
  const std::string cursor = cursor_column.empty() ? "" : fmt::format(R"(,"cursor_column":"{}")", cursor_column);
  std::vector<std::string> ids;
  const double cpu0 = cpu_seconds(connector), server0 = cpu_seconds(getpid());
  const std::size_t beats0 = jobs.heartbeat_count();
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const int n = ++next_job;
    ids.push_back(fmt::format("0190a5b0-0000-7000-8000-{:012}", 500 + n));
    cp.send(pellox_testing::json_frame(fmt::format(
        R"({{"type":"command","command_id":"0190a5b0-0000-7000-8000-{:012}","kind":{{"kind":"extract_job","job_id":"{}",)"
        R"("source":{{"source":"postgres","connection_ref":"bench","schema":"public","table":"{}"{}}},)"
        R"("destination":{{"kb_uid":"kb","table":"t","mode":"append"}},"batch_rows":5000,"pacing":{}}}}})",
        n, ids.back(), table, cursor, pacing)));
  }
  const bool ended = cp.wait_until(
      [&](const ControlPlane&) {
        for (const auto& id : ids)
          if (jobs.get(id).end.empty()) return false;
        return true;
      },
      std::chrono::minutes(30));
  if (!ended) throw std::runtime_error("a job did not end");
  Outcome out;
  out.cpu = cpu_seconds(connector) - cpu0;
  out.server_cpu = cpu_seconds(getpid()) - server0;
  out.heartbeats = jobs.heartbeat_count() - beats0;
  for (const auto& id : ids) {
    auto j = jobs.get(id);
    if (j.end != "completed") throw std::runtime_error("the job " + j.end);
    out.rows += j.rows;
    out.frames += j.frames;
    out.seconds = std::max(out.seconds, std::chrono::duration<double>(j.at - start).count());
  }
  return out;
}

// bench_wide: id and 49 columns, alternating text and numeric.
void load_wide_rows(const pellox_testing::pg::Cluster& pg, long rows) {
  fmt::print("loading {} rows of 50 columns...\n", rows);
  std::string cols = "id bigint PRIMARY KEY", values = "i";
  for (int c = 1; c < 50; ++c) {
    if (c % 2) {
      cols += fmt::format(", t{} text NOT NULL", c);
      values += fmt::format(", 'value {} ' || i", c);
    } else {
      cols += fmt::format(", n{} numeric(14,3) NOT NULL", c);
      values += fmt::format(", (i % 100000) / 7.0 + {}", c);
    }
  }
  if (psql(pg, fmt::format("CREATE TABLE bench_wide ({}); INSERT INTO bench_wide SELECT {} FROM generate_series(1, {}) i",
                           cols, values, rows)) != 0 ||
      psql(pg, "VACUUM ANALYZE bench_wide") != 0) {
    throw std::runtime_error("loading the wide table failed");
  }
}

// The snapshot reader's statement for a table, its columns in the forms the reader asks for.
std::string reader_select(const pellox_testing::pg::Cluster& pg, const std::string& table) {
  namespace pgr = pellox_connect::source::postgres;
  const auto path = std::filesystem::temp_directory_path() / fmt::format("pellox-bench-columns-{}", getpid());
  if (psql(pg, fmt::format("COPY (SELECT attname, atttypid FROM pg_attribute WHERE attrelid = '{}'::regclass "
                           "AND attnum > 0 AND NOT attisdropped ORDER BY attnum) TO STDOUT", table),
           path.c_str()) != 0)
    throw std::runtime_error("reading the columns of " + table + " failed");
  std::vector<pellox_channel::protocol::ResultColumn> columns;
  std::vector<pgr::ColumnForm> forms;
  std::ifstream in(path);
  for (std::string name; std::getline(in, name, '\t');) {
    std::string oid;
    std::getline(in, oid);
    columns.push_back({name, "", std::nullopt});
    forms.push_back(pgr::column_form(static_cast<Oid>(std::stoul(oid)), true));  // the cluster writes ISO
  }
  std::filesystem::remove(path);
  return fmt::format("SELECT {} FROM (SELECT * FROM {}) sub", pgr::select_expressions(columns, forms), table);
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void report(const char* what, const Outcome& o, long rows, double copy_rate, double jsonb_rate, double reader_rate) {
  const double rate = static_cast<double>(o.rows) / o.seconds;
  fmt::print("  {:<26}{:>11.0f} rows/s ({:.3f} s, {} frames, {:.0f} heartbeats/s)  x COPY table {:.3f}  x to_jsonb {:.3f}"
             "  x reader SELECT {:.3f}  connector CPU {:.2f} s (CPU/wall {:.2f}, {:.2f} s per 1 M rows)  control plane CPU/wall {:.2f}\n",
             what, rate, o.seconds, o.frames, static_cast<double>(o.heartbeats) / o.seconds, rate / copy_rate,
             rate / jsonb_rate, rate / reader_rate, o.cpu, o.cpu / o.seconds, o.cpu / static_cast<double>(o.rows) * 1e6,
             o.server_cpu / o.seconds);
  if (o.rows % rows != 0) throw std::runtime_error(fmt::format("{} delivered {} rows of {}", what, o.rows, rows));
}

// One connector, fresh, against the cluster's tables: every figure, table by table.
void measure(const pellox_testing::pg::Cluster& pg, const std::string& exe, long rows, bool narrow, bool wide) {
  Jobs jobs;
  pellox_testing::ControlPlaneOptions options;
  options.keep_bodies = false;
  // Several jobs send more than one thread decodes: the control plane would be the bound.
  options.decode_threads = 4;
  options.inspect = &Jobs::inspect;
  options.observe = [&](const pellox_testing::ReceivedFrame& f) { jobs.observe(f); };
  ControlPlane cp(options);
  cp.set_credential("bench-credential");
  pellox_testing::ConnectorEnv env;
  std::string dsn_json;
  for (char c : pg.dsn()) dsn_json += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
  env.write_config(cp.url(), "bench-token",
                   fmt::format(R"("connections": {{"bench": {{"kind": "postgres", "dsn": "{}"}}}})", dsn_json));
  env.env()["PELLOX_LOG"] = "warn,pellox_connect=info";  // its runtime's size, and a line per job
  auto connector = env.start(exe, {"run"});
  // Its first heartbeat comes once it is enrolled and serving (at "warn" it logs no line to wait for).
  if (!cp.wait_for_frame("heartbeat"))
    throw std::runtime_error("the connector did not enroll: " + connector->out() + connector->err());
  const pid_t pid = connector->pid();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double idle = rss_mib(pid);
  auto logged = [&](std::string_view name) {
    const std::string v = logged_field(connector->out(), "runtime sized", name);
    return v.empty() ? std::string("(not logged)") : v;
  };
  fmt::print("connector: {} runtime threads and {} compute threads for the {} CPUs it may use; {} threads in all "
             "when idle\n",
             logged("threads"), logged("compute"), logged("cpus"), status_field(pid, "Threads:"));

  for (const auto& [table, width] : {std::pair<std::string, int>{"bench_rows", 8}, {"bench_wide", 50}}) {
    if ((width == 8 && !narrow) || (width == 50 && !wide)) continue;
    // The reader's columns in the reference: every column of the table.
    const std::string jsonb_select = fmt::format("SELECT to_jsonb(sub.*)::text FROM (SELECT * FROM {}) sub", table);
    time_psql(pg, fmt::format("COPY {} TO STDOUT", table));  // warm the cache
    reset_peak(pid);
    const Outcome snap = extract(cp, jobs, pid, table, "");
    const Outcome inc = extract(cp, jobs, pid, table, "id");
    const double peak = peak_rss_mib(pid);  // one job at a time
    const Outcome four = extract(cp, jobs, pid, table, "", 4);
    // The row-rate ceiling: half the unpaced rate just measured, so the pacing (not the machine)
    // sets the paced run's speed and the ratio to the ceiling means something.
    const long ceiling = std::max(static_cast<long>(rows / inc.seconds / 2), 1000L);
    const Outcome paced = width == 8 ? extract(cp, jobs, pid, table, "id", 1, fmt::format(R"({{"max_rows_per_sec":{}}})", ceiling))
                                     : Outcome{};
    const double copy = std::min(time_psql(pg, fmt::format("COPY {} TO STDOUT", table)),
                                 time_psql(pg, fmt::format("COPY {} TO STDOUT", table)));
    const double jsonb = time_psql(pg, fmt::format("COPY ({}) TO STDOUT", jsonb_select));
    const double reader = time_psql(pg, fmt::format("COPY ({}) TO STDOUT", reader_select(pg, table)));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double after = rss_mib(pid);
    const std::string threads_after = status_field(pid, "Threads:");
    const double copy_rate = rows / copy, jsonb_rate = rows / jsonb, reader_rate = rows / reader;

    fmt::print("{} rows x {} columns ({}), load average {}:\n", rows, width, table, load_average());
    fmt::print("  {:<26}{:>11.0f} rows/s ({:.3f} s)\n", "COPY table TO STDOUT", copy_rate, copy);
    fmt::print("  {:<26}{:>11.0f} rows/s ({:.3f} s)\n", "COPY (to_jsonb SELECT)", jsonb_rate, jsonb);
    fmt::print("  {:<26}{:>11.0f} rows/s ({:.3f} s)\n", "COPY (reader's SELECT)", reader_rate, reader);
    report("snapshot extract, e2e", snap, rows, copy_rate, jsonb_rate, reader_rate);
    report("incremental extract, e2e", inc, rows, copy_rate, jsonb_rate, reader_rate);
    report("4 snapshot jobs at once", four, rows, copy_rate, jsonb_rate, reader_rate);
    const double one = snap.rows / snap.seconds;
    fmt::print("  4 jobs / 1 job            {:>11.2f} x   (target >= 2.5)\n", four.rows / four.seconds / one);
    if (width == 8) {
      fmt::print("  paced at {:>8} rows/s     {:>11.0f} rows/s   ratio to the ceiling {:.3f} (within 0.9 .. 1.0)\n", ceiling,
                 paced.rows / paced.seconds, paced.rows / paced.seconds / static_cast<double>(ceiling));
      fmt::print("  targets: snapshot >= 0.7 x COPY table (>= 0.5 on two CPUs): {:.3f}; >= 1.8 x to_jsonb: {:.3f}; incremental >= 0.5 x COPY table: {:.3f};"
                 " snapshot >= 0.9 x reader SELECT: {:.3f}; connector CPU/wall > 1: {:.2f}\n",
                 one / copy_rate, one / jsonb_rate, inc.rows / inc.seconds / copy_rate, one / reader_rate, snap.cpu / snap.seconds);
    }
    fmt::print("  connector peak RSS        {:>11.1f} MiB{}\n", peak, width == 50 ? "   (target < 150)" : "");
    fmt::print("  resident after the jobs   {:>11.1f} MiB   idle {:.1f} MiB   ratio {:.2f} (target < 2); {} threads\n", after,
               idle, after / idle, threads_after);
  }
  connector->signal(SIGTERM);
  connector->wait();
}

}  // namespace

int main(int argc, char** argv) try {
  long rows = 1000000;
  std::string only;
  std::vector<std::string> exes;
  int rounds = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--exe" && i + 1 < argc) exes.push_back(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
    else if (a == "--only" && i + 1 < argc) only = argv[++i];
    else rows = std::atol(argv[i]);
  }
  if (rows <= 0) throw std::runtime_error("rows must be a positive number");
  if (rounds <= 0) throw std::runtime_error("rounds must be a positive number");
  if (exes.empty()) {
    exes.push_back((std::filesystem::read_symlink("/proc/self/exe").parent_path() / ".." / "connector" / "pellox-connect")
                       .lexically_normal()
                       .string());
  }

  fmt::print("starting a PostgreSQL cluster...\n");
  pellox_testing::pg::Cluster pg(false);
  const bool narrow = only.empty() || only == "8", wide = only.empty() || only == "50";
  if (narrow) load_bench_rows(pg, rows);
  if (wide) load_wide_rows(pg, rows);
  for (int round = 1; round <= rounds; ++round) {
    for (const auto& exe : exes) {
      if (exes.size() > 1 || rounds > 1) fmt::print("== {} (round {} of {})\n", exe, round, rounds);
      measure(pg, exe, rows, narrow, wide);
    }
  }
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "error: %s\n", e.what());
  return 1;
}

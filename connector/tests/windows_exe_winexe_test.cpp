// The Windows executable, run under Wine, against the Linux test control plane and the Linux
// test PostgreSQL on loopback: `run` enrolls as a Windows host, heartbeats, answers a query,
// runs an incremental extract and stops on the console interrupt; `query` and `doctor` print
// what they print on Linux. scripts/test-windows names the executable and Wine
// (PELLOX_WINDOWS_EXE, PELLOX_WINE) and gives each run a Wine prefix of its own (WINEPREFIX).
#include <libpq-fe.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "control_plane/control_plane.hpp"
#include "e2e/connector_env.hpp"
#include "pg/pg_fixture.hpp"
#include "process/process.hpp"
#include "stored_acl.hpp"

using namespace std::chrono_literals;
using pellox_testing::ConnectorEnv;
using pellox_testing::ControlPlane;
using pellox_testing::json_frame;
using pellox_testing::read_file;
using pellox_testing::ReceivedFrame;
using pellox_testing::wait_until;
namespace json = boost::json;

namespace {

// An unset variable and an empty one both give "", so the fixture needs only one emptiness check
// for each name. The null test matters because a std::string can't be built from a null pointer.
std::string from_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// For example, a host called "build-host-number-7.lan" loses ".lan", is cut to "build-host-numb"
// and comes back as "BUILD-HOST-NUMB".
std::string wine_computer_name() {
  // The zero fill, with one byte held back from gethostname, keeps the buffer terminated even when
  // a long name is cut.
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  std::string name(buf);
  // Without a dot, find gives npos, the largest size_t, so the minimum is 15; substr then stops at
  // the end of a shorter name.
  name = name.substr(0, std::min(name.find('.'), std::size_t{15}));
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// Pads the number with zeros to the twelve digits of a UUID's last group: 11 ends in
// "000000000011". Distinct numbers keep command and job ids apart.
std::string uuid(int n) { return fmt::format("0190a5b0-0000-7000-8000-{:012}", n); }

// `kind` goes in as raw JSON, so it must already be a complete value, and `id` is quoted without
// escaping. Doubled braces in these templates are fmt's way to write a single one.
std::string command(const std::string& id, const std::string& kind) {
  return fmt::format(R"({{"type":"command","command_id":"{}","kind":{}}})", id, kind);
}

// A value of another type, including the null that operator[] creates for an absent key, becomes
// "", so reports without the wanted member simply don't match.
std::string str(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : std::string(); }

// Parses every report frame received so far on each call and keeps the order in which the control
// plane lists them.
std::vector<json::object> reports(const ControlPlane& cp, std::string_view kind) {
  std::vector<json::object> out;
  for (const auto& f : cp.frames_of_type("report")) {
    auto r = json::parse(f.json).as_object();
    if (str(r["report"]) == kind) out.push_back(std::move(r));
  }
  return out;
}

// The first report of this kind whose `key` member is `value`.
std::optional<json::object> wait_report(const ControlPlane& cp, std::string_view kind, std::string_view key,
                                        std::string_view value, std::chrono::milliseconds limit = 120s) {
  // Filled in by the predicate below; it stays empty if the limit passes without a match.
  std::optional<json::object> found;
  cp.wait_until(
      [&](const ControlPlane& c) {
        // Each check scans from the first report again, so one that arrived before this call is
        // found too.
        for (auto& r : reports(c, kind))
          if (str(r[key]) == value) {
            found = r;
            return true;
          }
        return false;
      },
      limit);
  return found;
}

// Only the exact state ends the wait early: a job that stops in a different state shows up as an
// empty result after 120 seconds. The report is returned whole because its cursor is checked as
// well.
std::optional<json::object> wait_status(const ControlPlane& cp, const std::string& job, std::string_view state) {
  std::optional<json::object> found;
  cp.wait_until(
      [&](const ControlPlane& c) {
        for (auto& r : reports(c, "job_status"))
          if (str(r["job_id"]) == job && str(r["state"]) == state) {
            found = r;
            return true;
          }
        return false;
      },
      120s);
  return found;
}

// Joins the batches of one job in arrival order, without sorting or dropping repeats, so a
// comparison with the result also catches lost, doubled or misplaced rows. It reads the first cell
// of each row, which relies on `id` being the table's first column.
std::vector<int64_t> extracted_ids(const ControlPlane& cp, const std::string& job) {
  std::vector<int64_t> ids;
  for (auto& b : reports(cp, "row_batch")) {
    // Batches of earlier jobs stay in the control plane's record, so the second extract must be
    // told apart by its job id.
    if (str(b["job_id"]) != job) continue;
    for (const auto& row : b.at("rows").as_array())
      ids.push_back(row.as_array()[0].as_object().at("v").to_number<int64_t>());
  }
  return ids;
}

// Opens a connection of its own for each call. The text may hold several statements: PQexec stops
// at the first that fails and otherwise returns the last one's result, so one status check covers
// them all.
void sql(const std::string& dsn, const std::string& text) {
  PGconn* c = PQconnectdb(dsn.c_str());
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  PGresult* r = PQexec(c, text.c_str());
  const auto st = PQresultStatus(r);
  // Statements such as CREATE and INSERT end in COMMAND_OK, a SELECT in TUPLES_OK.
  EXPECT_TRUE(st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) << PQerrorMessage(c);
  PQclear(r);
  PQfinish(c);
}

// Googletest builds a new fixture for each test, so each starts with a fresh 40-row table, control
// plane and configuration. Wine is the program launched, and the Windows executable is its first
// argument.
class WindowsExe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(exe.empty()) << "PELLOX_WINDOWS_EXE must name pellox-connect.exe (scripts/test-windows sets it)";
    ASSERT_FALSE(wine.empty()) << "PELLOX_WINE must name wine64 (scripts/test-windows sets it)";
    dsn = pellox_testing::pg::dsn_from_env();
    ASSERT_FALSE(dsn.empty()) << pellox_testing::pg::kMissingDsn;
    // The process id keeps test processes that share a database apart; tests within one process
    // reuse the name, hence the DROP before the CREATE.
    table = fmt::format("winexe_{}", ::getpid());
    sql(dsn, fmt::format("DROP TABLE IF EXISTS {0}; CREATE TABLE {0} (id bigint PRIMARY KEY, payload text NOT NULL);"
                         "INSERT INTO {0} SELECT i, 'row ' || i FROM generate_series(1, 40) i",
                         table));
    // Set before any connector starts, so that enrollment hands out the credential later looked
    // for in the state file.
    cp.set_credential("cred-1");
    // The DSN is pasted into a JSON string unescaped, so it must hold no double quote or
    // backslash.
    env.write_config(cp.url(), "tok-1",
                     fmt::format(R"("connections": {{"pg": {{"kind": "postgres", "dsn": "{}", "query": "read"}}}})", dsn));
  }
  // Also runs when SetUp stopped at a failed assertion; the names are then possibly still empty
  // and there is nothing to drop.
  void TearDown() override {
    if (!table.empty() && !dsn.empty()) sql(dsn, "DROP TABLE IF EXISTS " + table);
  }
  // Returns while the program is still running, for `run`, which goes on until interrupted; the
  // commands that end by themselves go through run() below.
  std::unique_ptr<pellox_testing::Process> start(std::vector<std::string> args) {
    args.insert(args.begin(), exe);
    return env.start(wine, std::move(args));
  }
  ConnectorEnv::Finished run(std::vector<std::string> args) {
    args.insert(args.begin(), exe);
    return env.run(wine, std::move(args), 180s);
  }
  // A Windows program in the run's prefix; its standard output.
  std::string run_program_in_prefix(std::vector<std::string> args) { return env.run(wine, std::move(args), 180s).out; }
  // Carries no cursor, so the job begins at the table's first row. `id` names the command, while
  // `job` is what the status and batch reports are matched by.
  std::string extract_job(const std::string& id, const std::string& job) const {
    return command(id, fmt::format(R"({{"kind":"extract_job","job_id":"{}",)"
                                   R"("source":{{"source":"postgres","connection_ref":"pg","schema":"public",)"
                                   R"("table":"{}","cursor_column":"id"}},)"
                                   R"("destination":{{"kb_uid":"kb","table":"t","mode":"append"}},)"
                                   R"("batch_rows":15,"pacing":{{}}}})",
                                   job, table));
  }

  const std::string exe = from_env("PELLOX_WINDOWS_EXE");
  const std::string wine = from_env("PELLOX_WINE");
  std::string dsn, table;
  ControlPlane cp;
  ConnectorEnv env;
};

// One connector process serves all the steps, and their order matters: the second extract
// continues from the first one's cursor, and the stored files are examined after the process has
// ended.
TEST_F(WindowsExe, RunEnrollsAnswersAQueryExtractsIncrementallyAndStopsOnInterrupt) {
  auto p = start({"run"});
  ASSERT_TRUE(p->wait_for_out("connector enrolled and connected", 1, 180s)) << p->out() << p->err();

  // Enrolled as a Windows host, then heartbeating.
  auto enrolls = cp.frames_of_type("enroll");
  ASSERT_FALSE(enrolls.empty());
  auto enroll = json::parse(enrolls.front().json).as_object();
  const auto& info = enroll.at("connector").as_object();
  EXPECT_EQ(str(info.at("os")), "windows");
  EXPECT_EQ(str(info.at("arch")), "x86_64");
  // Wine sets COMPUTERNAME itself (the Linux host name up to its first dot, upper-cased, at most
  // 15 characters) over the one the test passes, and the connector reports that.
  EXPECT_EQ(str(info.at("hostname")), wine_computer_name());
  EXPECT_TRUE(cp.wait_until([](const ControlPlane& c) { return !c.frames_of_type("heartbeat").empty(); }, 60s));

  cp.send(json_frame(command(uuid(1), fmt::format(R"({{"kind":"request","verb":{{"verb":"query","connection_ref":"pg",)"
                                                  R"("sql":"SELECT count(*) AS n FROM {}","mode":"read","max_rows":10,)"
                                                  R"("timeout_ms":20000}}}})",
                                                  table))));
  // The response carries the id of the command that asked, here uuid(1), as its request_id.
  auto answer = wait_report(cp, "response", "request_id", uuid(1));
  ASSERT_TRUE(answer) << p->out();
  EXPECT_NE(json::serialize(*answer).find(R"({"t":"int","v":40})"), std::string::npos) << json::serialize(*answer);

  // Incremental: every row once, then from the cursor the first job ended on.
  const std::string job = uuid(11);
  cp.send(json_frame(extract_job(uuid(10), job)));
  auto done = wait_status(cp, job, "completed");
  ASSERT_TRUE(done) << p->out();
  std::vector<int64_t> want(40);
  std::iota(want.begin(), want.end(), 1);
  // Equality with 1 to 40 in order rules out gaps, repeats and reordering between batches.
  EXPECT_EQ(extracted_ids(cp, job), want);
  EXPECT_EQ(json::serialize((*done)["cursor"]), R"({"kind":"integer","value":40})");

  // Added only after the first job completed, so these five rows can't have been part of it.
  sql(dsn, fmt::format("INSERT INTO {} SELECT i, 'row ' || i FROM generate_series(41, 45) i", table));
  const std::string next = uuid(21);
  cp.send(json_frame(command(uuid(20), fmt::format(R"({{"kind":"extract_job","job_id":"{}",)"
                                                   R"("source":{{"source":"postgres","connection_ref":"pg",)"
                                                   R"("schema":"public","table":"{}","cursor_column":"id"}},)"
                                                   R"("cursor":{{"kind":"integer","value":40}},)"
                                                   R"("destination":{{"kb_uid":"kb","table":"t","mode":"append"}},)"
                                                   R"("batch_rows":15,"pacing":{{}}}})",
                                                   next, table))));
  ASSERT_TRUE(wait_status(cp, next, "completed")) << p->out();
  // The first page compares with ">=": the row at the cursor comes again.
  EXPECT_EQ(extracted_ids(cp, next), (std::vector<int64_t>{40, 41, 42, 43, 44, 45}));

  // The console interrupt: Wine turns SIGINT into CTRL_C_EVENT for the program's handler.
  p->signal(SIGINT);
  // A wait that times out gives an empty optional, which is unequal to 0, so a hung shutdown fails
  // here as well as a bad exit code.
  EXPECT_EQ(p->wait(120s), 0) << p->out();
  EXPECT_TRUE(p->wait_for_out("shutdown signal received", 1, 1s)) << p->out();
  EXPECT_TRUE(p->wait_for_out("pellox-connect shut down", 1, 1s)) << p->out();

  // The state this foreground run saved (the credential, the cursors) and its lock, as stored:
  // open to the connector's accounts only (Wine keeps what Unix mode bits hold: SYSTEM and the
  // owner; see README).
  ASSERT_NE(read_file(env.state_path()).find("\"cred-1\""), std::string::npos);
  // Wine's Z: drive is the Unix root, so "/tmp/a/state.json" becomes "Z:\tmp\a\state.json".
  const auto windows_path = [](const std::filesystem::path& unix) {
    std::string out = "Z:" + unix.string();
    for (char& c : out)
      if (c == '/') c = '\\';
    return out;
  };
  const std::string state = windows_path(env.state_path());
  auto probe = run_program_in_prefix({stored_acl::probe_exe(), state, state + ".lock"});
  const auto lines = stored_acl::lines_by_path(probe);
  for (const auto& path : {state, state + ".lock"}) {
    // Looked up by the same spelling that was passed to the probe; a path missing from its output
    // fails the test before the iterator is used.
    const auto it = lines.find(path);
    ASSERT_NE(it, lines.end()) << path << ": " << probe;
    auto acl = stored_acl::parse(it->second);
    ASSERT_TRUE(acl) << it->second;
    EXPECT_TRUE(stored_acl::connector_accounts_only(*acl, false)) << path;
    EXPECT_EQ(acl->entries.size(), 2u) << path << ": " << acl->text;
  }
}

TEST_F(WindowsExe, QueryAndDoctorPrintTheirReports) {
  auto q = run({"query", "--connection", "pg", fmt::format("SELECT id, payload FROM {} WHERE id <= 2 ORDER BY id", table)});
  EXPECT_EQ(q.status, 0) << q.out << q.err;
  EXPECT_NE(q.out.find("row 1"), std::string::npos) << q.out;
  EXPECT_NE(q.out.find("row 2"), std::string::npos) << q.out;

  // The configuration defines only "pg", so this name can't be resolved: a failure at run time,
  // with status 1.
  auto bad = run({"query", "--connection", "nope", "SELECT 1"});
  EXPECT_EQ(bad.status, 1) << bad.out << bad.err;
  // rfind from position 0 can match only at the start, so the error text must begin with the
  // prefix.
  EXPECT_EQ(bad.err.rfind("error: ", 0), 0u) << bad.err;

  // Only the section for the configured connection is checked, not doctor's exit status.
  auto d = run({"doctor"});
  EXPECT_NE(d.out.find("[connection: pg]"), std::string::npos) << d.out << d.err;
}

// A command line that can't be understood ends with status 2, apart from the 1 of a query that
// fails.
TEST_F(WindowsExe, VersionAndUsageErrors) {
  auto v = run({"--version"});
  EXPECT_EQ(v.status, 0) << v.err;
  // The literal has to follow the version built into the executable.
  EXPECT_NE(v.out.find("0.1.31"), std::string::npos) << v.out;
  auto bad = run({"no-such-command"});
  EXPECT_EQ(bad.status, 2) << bad.out << bad.err;
}

}  // namespace

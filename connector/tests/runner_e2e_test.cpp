// The runner through the real channel: node requests, command dispatch, extract jobs against the
// test PostgreSQL, stop, resume after a crash, rebind and pushed configuration with restarts.
#include <libpq-fe.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "control_plane/control_plane.hpp"
#include "e2e/connector_env.hpp"
#include "mysql/mysql_fixture.hpp"
#include "pg/pg_fixture.hpp"
#include "process/process.hpp"

using namespace std::chrono_literals;
using pellox_testing::ConnectorEnv;
using pellox_testing::ControlPlane;
using pellox_testing::count_of;
using pellox_testing::json_frame;
using pellox_testing::read_file;
using pellox_testing::ReceivedFrame;
using pellox_testing::wait_until;
using pellox_testing::write_file;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

const std::string kExe = PELLOX_CONNECT_EXE;
const std::string kSupervisor = PELLOX_SUPERVISOR_EXE;

std::string uuid(int n) { return fmt::format("0190a5b0-0000-7000-8000-{:012}", n); }

std::string command(const std::string& id, const std::string& kind) {
  return fmt::format(R"({{"type":"command","command_id":"{}","kind":{}}})", id, kind);
}

std::string request(const std::string& id, const std::string& verb) {
  return command(id, fmt::format(R"({{"kind":"request","verb":{}}})", verb));
}

// An extract job on the test cluster's `pg` connection.
std::string extract(const std::string& id, const std::string& job, const std::string& table,
                    const std::string& cursor_column, int batch_rows, const std::string& pacing = "{}") {
  const std::string cursor = cursor_column.empty() ? "" : fmt::format(R"(,"cursor_column":"{}")", cursor_column);
  return command(id, fmt::format(R"({{"kind":"extract_job","job_id":"{}",)"
                                 R"("source":{{"source":"postgres","connection_ref":"pg","schema":"public","table":"{}"{}}},)"
                                 R"("destination":{{"kb_uid":"kb","table":"t_{}","mode":"append"}},)"
                                 R"("batch_rows":{},"pacing":{}}})",
                                 job, table, cursor, table, batch_rows, pacing));
}

json::object report(const ReceivedFrame& f) { return json::parse(f.json).as_object(); }

std::string str(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : std::string(); }
int64_t num(const json::value& v) { return v.to_number<int64_t>(); }

// Every report of one kind so far, in arrival order.
std::vector<json::object> reports(const ControlPlane& cp, std::string_view kind) {
  std::vector<json::object> out;
  for (const auto& f : cp.frames_of_type("report")) {
    auto r = report(f);
    if (str(r["report"]) == kind) out.push_back(std::move(r));
  }
  return out;
}

// The first report of this kind whose `key` member equals `value`.
std::optional<json::object> wait_report(const ControlPlane& cp, std::string_view kind, std::string_view key,
                                        const json::value& value, std::chrono::milliseconds limit = 60s) {
  std::optional<json::object> found;
  cp.wait_until(
      [&](const ControlPlane& c) {
        for (auto& r : reports(c, kind))
          if (r.contains(key) && r[key] == value) {
            found = r;
            return true;
          }
        return false;
      },
      limit);
  return found;
}

std::optional<json::object> find_status(const ControlPlane& cp, const std::string& job, std::string_view state) {
  for (auto& r : reports(cp, "job_status"))
    if (str(r["job_id"]) == job && str(r["state"]) == state) return r;
  return std::nullopt;
}

std::optional<json::object> wait_status(const ControlPlane& cp, const std::string& job, std::string_view state,
                                        std::chrono::milliseconds limit = 60s) {
  std::optional<json::object> found;
  cp.wait_until(
      [&](const ControlPlane& c) {
        found = find_status(c, job, state);
        return found.has_value();
      },
      limit);
  return found;
}

std::vector<json::object> batches_of(const ControlPlane& cp, const std::string& job, int connection = 0) {
  std::vector<json::object> out;
  for (const auto& f : cp.frames_of_type("report")) {
    if (connection != 0 && f.connection != connection) continue;
    auto r = report(f);
    if (str(r["report"]) == "row_batch" && str(r["job_id"]) == job) out.push_back(std::move(r));
  }
  return out;
}

// The first cell of every row, as integers.
std::vector<int64_t> first_cells(const std::vector<json::object>& batches) {
  std::vector<int64_t> ids;
  for (const auto& b : batches)
    for (const auto& row : b.at("rows").as_array()) ids.push_back(row.as_array()[0].as_object().at("v").to_number<int64_t>());
  return ids;
}

void sql(const std::string& dsn, const std::string& text) {
  PGconn* c = PQconnectdb(dsn.c_str());
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  PGresult* r = PQexec(c, text.c_str());
  const auto st = PQresultStatus(r);
  EXPECT_TRUE(st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) << PQerrorMessage(c);
  PQclear(r);
  PQfinish(c);
}

class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    dsn = pellox_testing::pg::dsn_from_env();
    ASSERT_FALSE(dsn.empty()) << pellox_testing::pg::kMissingDsn;
    cp.set_credential("cred-1");
    write_config();
  }
  void write_config(const std::string& extra = "") {
    std::string connections = fmt::format(
        R"("connections": {{"pg": {{"kind": "postgres", "dsn": "{}", "query": "write"}},)"
        R"( "closed": {{"kind": "postgres", "dsn": "{}", "query": "none"}}}})",
        dsn, dsn);
    env.write_config(cp.url(), "tok-1", extra.empty() ? connections : connections + ", " + extra);
  }
  std::unique_ptr<pellox_testing::Process> start() {
    auto p = env.start(kExe, {"run"});
    EXPECT_TRUE(p->wait_for_out("connector enrolled and connected", static_cast<int>(1))) << p->out();
    return p;
  }
  void stop(pellox_testing::Process& p) {
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0) << p.out();
  }
  // A table of its own for a test: id 1..n, a payload.
  std::string table(const std::string& name, int n) {
    const std::string t = fmt::format("{}_{}", name, ::getpid());
    sql(dsn, fmt::format("DROP TABLE IF EXISTS {0}; CREATE TABLE {0} (id bigint PRIMARY KEY, payload text NOT NULL);"
                         "INSERT INTO {0} SELECT i, 'row ' || i FROM generate_series(1, {1}) i",
                         t, n));
    tables_.push_back(t);
    return t;
  }
  void TearDown() override {
    for (const auto& t : tables_) sql(dsn, "DROP TABLE IF EXISTS " + t);
  }

  std::string dsn;
  ControlPlane cp;
  ConnectorEnv env;
  std::vector<std::string> tables_;
};

}  // namespace

TEST_F(Runner, RequestVerbsAnswerWithTheirPayloadOrTheError) {
  write_config(R"("filesystems": {"b": {"path": "/srv/b"}, "A": {"path": "/srv/A"}, "a": {"path": "/srv/a"}})");
  auto p = start();
  struct Case {
    std::string verb;
    std::string payload_kind;  // empty: an error
    std::string text;          // the exact payload JSON, or the error, or a fragment to find
  };
  const Case cases[] = {
      {R"({"verb":"list_connections"})", "connections", R"({"kind":"connections","connections":["closed","pg"]})"},
      {R"({"verb":"list_filesystems"})", "filesystems", R"({"kind":"filesystems","filesystems":["A","a","b"]})"},
      {R"({"verb":"list_tables","connection_ref":"pg"})", "tables", R"({"schema":"public","name":"events",)"},
      {R"({"verb":"list_columns","connection_ref":"pg","schema":"public","table":"events"})", "columns",
       R"({"name":"id","data_type":"bigint","nullable":false,"cursor_candidate":true,"pk_position":1)"},
      {R"({"verb":"describe_table","connection_ref":"pg","schema":"public","table":"events"})", "table_description",
       R"("name":"events")"},
      {R"({"verb":"query","connection_ref":"pg","sql":"SELECT id, payload FROM events ORDER BY id LIMIT 2","mode":"read","max_rows":10,"timeout_ms":5000})",
       "query_result",
       R"({"kind":"query_result","result":{"columns":[{"name":"id","source_type":"int8"},{"name":"payload","source_type":"text"}],)"
       R"("rows":[[{"t":"int","v":1},{"t":"text","v":"event 1"}],[{"t":"int","v":2},{"t":"text","v":"event 2"}]],)"
       R"("truncated":false,)"},
      {R"({"verb":"list_tables","connection_ref":"nope"})", "", "unknown connection_ref 'nope'"},
      {R"({"verb":"query","connection_ref":"closed","sql":"SELECT 1","mode":"read","max_rows":1,"timeout_ms":1000})", "",
       R"(queries are disabled for connection 'closed' (connections.json: "query": "none"))"},
      {R"({"verb":"list_columns","connection_ref":"pg","schema":"public","table":"missing"})", "",
       "table public.missing not found or has no columns"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto id = uuid(++n);
    cp.send(json_frame(request(id, c.verb)));
    auto r = wait_report(cp, "response", "request_id", json::value(id));
    ASSERT_TRUE(r) << c.verb << "\n" << p->out();
    if (c.payload_kind.empty()) {
      EXPECT_TRUE((*r)["payload"].is_null());
      EXPECT_EQ(str((*r)["error"]), c.text) << c.verb;
    } else {
      EXPECT_TRUE((*r)["error"].is_null()) << (*r)["error"];
      const auto payload = json::serialize((*r)["payload"]);
      if (c.text.starts_with(R"({"kind")") && c.text.ends_with("}")) {
        EXPECT_EQ(payload, c.text);
      } else {
        EXPECT_NE(payload.find(c.text), std::string::npos) << payload;
      }
    }
  }
  // Requests are answered only by their response; a failure is logged with its id.
  EXPECT_TRUE(reports(cp, "command_ack").empty());
  EXPECT_NE(p->out().find("browse request failed request_id=" + uuid(7)), std::string::npos);
  EXPECT_NE(p->out().find("serving ad-hoc query connection=closed mode=Read sql_len=8"), std::string::npos);
  stop(*p);
}

TEST_F(Runner, DispatchAnswers) {
  auto p = start();
  const std::string job = uuid(900);
  struct Case {
    std::string kind;
    bool accepted;
    std::string message;  // empty: null
    bool job_failed;      // followed by a failed status for `job`
  };
  const std::string rebind_target = cp.url("127.0.0.1", "/other");
  const Case cases[] = {
      {fmt::format(R"({{"kind":"extract_job","job_id":"{}","source":{{"source":"postgres","connection_ref":"pg","schema":"public","table":"events"}},)"
                   R"("destination":{{"kb_uid":"kb","table":"t","mode":"append","placement":"local"}},"batch_rows":10}})",
                   job),
       false, "this node has no local KB runtime (kb:local not supported)", true},
      {fmt::format(R"({{"kind":"copy_file_job","job_id":"{}","filesystem_ref":"docs","path":"a"}})", job), false,
       "this node has no filesystem roots configured (fs:copy not available)", true},
      {R"({"kind":"update_connector","target_version":"0.1.31","artifact_url":"https://x/a","sha256":"00"})", true,
       "already on 0.1.31", false},
      {R"({"kind":"push_j4_config","kbs":{}})", false, "j4:serve is not available on this platform", false},
      {fmt::format(R"({{"kind":"rebind","url":"{}"}})", cp.url()), true,
       fmt::format("already dialing {}; rebind is a no-op", cp.url()), false},
      {R"({"kind":"rebind","url":"https://connect.pellox.cloud/c"})", false,
       "rebind refused: channel url must start with wss:// or ws://: https://connect.pellox.cloud/c", false},
      {R"({"kind":"rebind","url":"ws://evil.com%00.pellox.cloud/c"})", false,
       "rebind refused: channel url host is not a plain host name or IP address: ws://evil.com%00.pellox.cloud/c", false},
      {R"({"kind":"push_local_config","connections":{"x":{"kind":"oracle","dsn":"d"}}})", false,
       "local config refused: connections.x: unknown variant `oracle`, expected one of `postgres`, `sql_server`, `mysql`",
       false},
      // A key spelt but for its case would be skipped, and the connection's access left at read.
      {R"({"kind":"push_local_config","connections":{"x":{"kind":"postgres","dsn":"d","Query":"none"}}})", false,
       "local config refused: connections.x: unknown field `Query`, did you mean `query`? (keys are matched exactly; "
       "this one would be skipped)",
       false},
      {R"({"kind":"push_local_config"})", false,
       "local config failed to persist: push carries neither connections nor filesystems", false},
      {fmt::format(R"({{"kind":"stop_job","job_id":"{}"}})", uuid(901)), true, "", false},
  };
  int n = 100;
  for (const auto& c : cases) {
    const auto id = uuid(++n);
    const auto failed_before = reports(cp, "job_status").size();
    cp.send(json_frame(command(id, c.kind)));
    auto ack = wait_report(cp, "command_ack", "command_id", json::value(id));
    ASSERT_TRUE(ack) << c.kind << "\n" << p->out();
    EXPECT_EQ((*ack)["accepted"].as_bool(), c.accepted) << c.kind;
    if (c.message.empty()) {
      EXPECT_TRUE((*ack)["message"].is_null()) << c.kind;
    } else {
      EXPECT_EQ(str((*ack)["message"]), c.message) << c.kind;
    }
    if (c.job_failed) {
      ASSERT_TRUE(cp.wait_until([&](const ControlPlane& x) { return reports(x, "job_status").size() > failed_before; }));
      auto st = reports(cp, "job_status").back();
      EXPECT_EQ(json::serialize(st), fmt::format(R"({{"type":"report","report":"job_status","job_id":"{}",)"
                                                 R"("state":"failed","rows_emitted":0,"cursor":null,"message":{}}})",
                                                 job, json::serialize(json::value(c.message))));
    }
  }
  // stop_job for an id that runs nothing: acknowledged, then stopped.
  ASSERT_TRUE(wait_status(cp, uuid(901), "stopped"));
  // The failed push cleared the restart flag: a job is admitted again.
  const auto ok = uuid(200);
  cp.send(json_frame(extract(ok, uuid(902), "events", "", 50)));
  auto ack = wait_report(cp, "command_ack", "command_id", json::value(ok));
  ASSERT_TRUE(ack);
  EXPECT_TRUE((*ack)["accepted"].as_bool());
  EXPECT_TRUE(wait_status(cp, uuid(902), "completed"));
  stop(*p);
}

TEST_F(Runner, SnapshotAndIncrementalExtractsSendEveryRowOnce) {
  auto p = start();
  // Snapshot: no cursor anywhere.
  const std::string snap = uuid(301);
  cp.send(json_frame(extract(uuid(300), snap, "events", "", 25)));
  auto done = wait_status(cp, snap, "completed");
  ASSERT_TRUE(done) << p->out();
  auto batches = batches_of(cp, snap);
  ASSERT_EQ(batches.size(), 5u);  // 103 rows: 4 of 25, then 3
  for (std::size_t i = 0; i < batches.size(); ++i) {
    EXPECT_EQ(num(batches[i]["seq"]), static_cast<int64_t>(i));
    EXPECT_TRUE(batches[i]["cursor"].is_null());
  }
  auto ids = first_cells(batches);
  EXPECT_EQ(ids.size(), 103u);
  EXPECT_EQ(std::set<int64_t>(ids.begin(), ids.end()).size(), 103u);
  EXPECT_EQ(num((*done)["rows_emitted"]), 103);
  EXPECT_TRUE((*done)["cursor"].is_null());

  // Incremental, paced so it is seen running: its cursor is in the state file meanwhile.
  const std::string inc = uuid(311);
  cp.send(json_frame(extract(uuid(310), inc, "events", "id", 10, R"({"batch_delay_ms":150})")));
  ASSERT_TRUE(wait_until([&] { return read_file(env.state_path()).find(inc) != std::string::npos; })) << p->out();
  auto completed = wait_status(cp, inc, "completed");
  ASSERT_TRUE(completed) << p->out();
  const auto statuses = reports(cp, "job_status");
  std::vector<std::string> states;
  for (const auto& s : statuses)
    if (str(s.at("job_id")) == inc) states.emplace_back(s.at("state").as_string());
  EXPECT_EQ(states, (std::vector<std::string>{"accepted", "running", "completed"}));
  batches = batches_of(cp, inc);
  ids = first_cells(batches);
  std::vector<int64_t> want(103);
  std::iota(want.begin(), want.end(), 1);
  EXPECT_EQ(ids, want);
  EXPECT_EQ(num(batches.front()["seq"]), 0);
  EXPECT_EQ(json::serialize((*completed)["cursor"]), R"({"kind":"integer","value":103})");
  // Pruned right after the terminal status.
  EXPECT_TRUE(wait_until([&] { return read_file(env.state_path()).find(inc) == std::string::npos; }));
  stop(*p);
}

TEST_F(Runner, StopJobAcksThenStopsAndPrunes) {
  auto p = start();
  const std::string job = uuid(401);
  cp.send(json_frame(extract(uuid(400), job, "events", "id", 5, R"({"batch_delay_ms":200})")));
  ASSERT_TRUE(wait_until([&] { return read_file(env.state_path()).find(job) != std::string::npos; })) << p->out();
  const std::string stop_id = uuid(402);
  cp.send(json_frame(command(stop_id, fmt::format(R"({{"kind":"stop_job","job_id":"{}"}})", job))));
  auto stopped = wait_status(cp, job, "stopped");
  ASSERT_TRUE(stopped) << p->out();
  // The acknowledgement came first; nothing of the job followed its stopped status. A batch the
  // job sent before the abort reached it may come between the two.
  std::vector<std::string> order;
  for (const auto& f : cp.frames_of_type("report")) {
    auto r = report(f);
    if (str(r["report"]) == "command_ack" && str(r["command_id"]) == stop_id) order.push_back("ack");
    if (str(r["report"]) == "job_status" && str(r["job_id"]) == job && str(r["state"]) == "stopped")
      order.push_back("stopped");
    if (str(r["report"]) == "row_batch" && str(r["job_id"]) == job && std::ranges::count(order, "stopped") != 0)
      order.push_back("batch");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"ack", "stopped"}));
  EXPECT_EQ(json::serialize(*stopped), fmt::format(R"({{"type":"report","report":"job_status","job_id":"{}",)"
                                                   R"("state":"stopped","rows_emitted":0,"cursor":null,"message":null}})",
                                                   job));
  EXPECT_EQ(read_file(env.state_path()).find(job), std::string::npos);
  // A second look a little later still finds nothing new (a generous wait for a frame that must not come).
  const auto seen = batches_of(cp, job).size();
  cp.wait_until([&](const ControlPlane& c) { return batches_of(c, job).size() > seen; }, 1s);
  EXPECT_EQ(batches_of(cp, job).size(), seen);
  stop(*p);
}

TEST_F(Runner, SameJobIdTwiceWhileRunningIsRefused) {
  auto p = start();
  const std::string job = uuid(501);
  cp.send(json_frame(extract(uuid(500), job, "events", "id", 5, R"({"batch_delay_ms":200})")));
  ASSERT_TRUE(wait_status(cp, job, "running"));
  cp.send(json_frame(extract(uuid(502), job, "events", "id", 5)));
  auto ack = wait_report(cp, "command_ack", "command_id", json::value(uuid(502)));
  ASSERT_TRUE(ack);
  EXPECT_FALSE((*ack)["accepted"].as_bool());
  EXPECT_EQ(str((*ack)["message"]), "job " + job + " is already running");
  cp.send(json_frame(command(uuid(503), fmt::format(R"({{"kind":"stop_job","job_id":"{}"}})", job))));
  EXPECT_TRUE(wait_status(cp, job, "stopped"));
  stop(*p);
}

// A batch larger than one frame may carry goes out in pieces; only the last carries the cursor.
TEST_F(Runner, LargeBatchesAreSplitBelowTheFrameCap) {
  const std::string t = fmt::format("wide_{}", ::getpid());
  sql(dsn, fmt::format("DROP TABLE IF EXISTS {0}; CREATE TABLE {0} (id bigint PRIMARY KEY, blob text NOT NULL);"
                       "INSERT INTO {0} SELECT i, repeat(chr(97 + i), 3000000) FROM generate_series(1, 6) i",
                       t));
  tables_.push_back(t);
  auto p = start();
  const std::string job = uuid(601);
  cp.send(json_frame(extract(uuid(600), job, t, "id", 6)));
  ASSERT_TRUE(wait_status(cp, job, "completed", 120s)) << p->out();
  auto batches = batches_of(cp, job);
  // The reader's page of 18 MB came as batches of about 4 MiB (two rows, each batch with the
  // cursor of its last row); each went out as reports of one row, the cursor on its last. The
  // reader's final empty batch follows.
  ASSERT_EQ(batches.size(), 7u);
  const char* cursors[] = {"null", R"({"kind":"integer","value":2})", "null", R"({"kind":"integer","value":4})", "null",
                           R"({"kind":"integer","value":6})", R"({"kind":"integer","value":6})"};
  for (std::size_t i = 0; i < batches.size(); ++i) {
    EXPECT_EQ(num(batches[i]["seq"]), static_cast<int64_t>(i));
    EXPECT_EQ(json::serialize(batches[i]["cursor"]), cursors[i]) << i;
    EXPECT_EQ(batches[i]["last"].as_bool(), i == 6) << i;
  }
  for (const auto& f : cp.frames_of_type("report")) EXPECT_LT(f.json.size(), std::size_t{16} << 20);
  EXPECT_EQ(first_cells(batches), (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
  stop(*p);
}

// Killed at random points of an incremental extract, restarted and sent the job again, the
// connector resumes from its saved cursor, and no row is ever missing.
TEST_F(Runner, ResumesAfterCrashesWithoutLosingRows) {
  const int kRows = 3000;
  const std::string t = table("resume", kRows);
  const std::string job = uuid(701);
  std::mt19937 random(std::random_device{}());
  std::set<int64_t> seen;
  int commands = 700;
  int resumed = 0;
  for (int round = 0; round <= 20; ++round) {
    const int connection = cp.connections() + 1;
    auto p = env.start(kExe, {"run"});
    ASSERT_TRUE(p->wait_for_out("connector enrolled and connected")) << p->out();
    const auto before = seen.size();
    cp.send(json_frame(extract(uuid(++commands), job, t, "id", 40, R"({"batch_delay_ms":10})")));
    if (round < 20) {
      // Kill after a random number of batches of this run.
      const std::size_t after = std::uniform_int_distribution<std::size_t>(1, 6)(random);
      cp.wait_until([&](const ControlPlane& c) { return batches_of(c, job, connection).size() >= after; }, 60s);
      p->signal(SIGKILL);
      p->wait();
    } else {
      ASSERT_TRUE(wait_status(cp, job, "completed", 120s)) << p->out();
    }
    auto run = first_cells(batches_of(cp, job, connection));
    // A run starts at or before the row after the last one seen (a cursor is saved only for rows
    // already written), and usually well past the first.
    if (round > 0 && !run.empty() && before > 0) {
      EXPECT_LE(run.front(), static_cast<int64_t>(*seen.rbegin()) + 1) << "round " << round;
      resumed += run.front() > 1;
    }
    seen.insert(run.begin(), run.end());
    if (round == 20) stop(*p);
  }
  EXPECT_GE(resumed, 10);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kRows));
  EXPECT_EQ(*seen.begin(), 1);
  EXPECT_EQ(*seen.rbegin(), kRows);
}

// An extract rides through dropped connections of each kind: every row reaches the control plane
// at least once, and so does the job's `completed` status. A repeat is a whole report written
// again on the next connection, with its own seq.
TEST_F(Runner, ExtractRidesThroughDroppedConnections) {
  cp.set_heartbeat_secs(1);  // d is the 20 s floor
  const int kRows = 20000;
  const std::string t = table("drops", kRows);
  auto p = start();
  struct Kind {
    const char* name;
    int drops;
    std::function<void()> drop;
  };
  const std::vector<Kind> kinds = {
      {"TCP cut", 5, [&] { cp.drop_current(); }},
      {"Close with TCP held open", 5, [&] { cp.close_and_hold_current(); }},
      {"silent peer", 1, [&] { ASSERT_TRUE(cp.stop_reading_current()); }},
      // Its WebSocket layer reads on, as a proxy before a stalled backend: nothing it took is proof.
      {"peer that stops taking frames, then a cut", 1, [&] {
         ASSERT_TRUE(cp.stop_taking_current());
         const int before = cp.frames_not_taken();
         ASSERT_TRUE(cp.wait_until([&](const ControlPlane& c) { return c.frames_not_taken() >= before + 5; }, 60s));
         cp.drop_current();
       }},
  };
  int n = 0;
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const std::string job = uuid(1000 + ++n);
    cp.send(json_frame(extract(uuid(1100 + n), job, t, "id", 250, R"({"batch_delay_ms":60})")));
    // Frames are looked at once each: a waiting test that parses them all again on every event
    // holds up the control plane's reading, and with it the proofs of delivery.
    std::size_t scanned = cp.frame_count();
    std::map<int, int> batches_on;
    bool ended = false;
    auto scan = [&](const ControlPlane& c) {
      for (const std::size_t count = c.frame_count(); scanned < count; ++scanned) {
        const auto f = c.frame(scanned);
        if (f.type != "report" || f.json.find(job) == std::string::npos) continue;
        if (f.json.find(R"("report":"row_batch")") != std::string::npos) ++batches_on[f.connection];
        if (f.json.find(R"("state":"completed")") != std::string::npos) ended = true;
      }
    };
    int dropped = 0;
    for (; dropped < kind.drops; ++dropped) {
      const int conn = cp.connections();
      cp.wait_until(
          [&](const ControlPlane& c) {
            scan(c);
            return ended || batches_on[conn] >= 5;
          },
          60s);
      if (ended) break;
      kind.drop();
      ASSERT_TRUE(cp.wait_until([&](const ControlPlane& c) { return c.connections() > conn; }, 60s)) << p->out();
    }
    auto done = wait_status(cp, job, "completed", 120s);
    ASSERT_TRUE(done) << p->out();
    EXPECT_GE(dropped, 1);
    EXPECT_EQ(num((*done)["rows_emitted"]), kRows);
    const auto batches = batches_of(cp, job);
    std::set<int64_t> seqs;
    for (const auto& b : batches) seqs.insert(num(b.at("seq")));
    EXPECT_EQ(static_cast<int64_t>(seqs.size()), *seqs.rbegin() + 1) << "a seq is missing";
    const auto ids = first_cells(batches);
    const std::set<int64_t> distinct(ids.begin(), ids.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kRows));
    std::cout << kind.name << ": " << dropped << " drop(s), " << ids.size() - distinct.size()
              << " row(s) sent twice\n";
  }
  stop(*p);
}

// A MariaDB whose sessions run in America/New_York (as on a host there): across the fall-back
// of 2024-11-03, 01:10, 01:30 and 01:50 local come twice. The extract sends every row once, in
// any batch size, and a cursor saved as local time resumes from the earliest instant it names.
TEST_F(Runner, MySqlTimestampExtractSendsEveryRowAcrossTheFallBack) {
  pellox_testing::mysql::Server server(false);
  server.load_zone("America/New_York");
  std::string rows;
  for (int i = 0; i < 8; ++i) {
    // 04:50Z to 07:10Z, 20 minutes apart; the keyed table has each instant twice.
    const std::string at = fmt::format("2024-11-03 {:02}:{:02}:00", 4 + (50 + 20 * i) / 60, (50 + 20 * i) % 60);
    rows += fmt::format("INSERT INTO pellox_test.fall VALUES ({0}, '{1}'); INSERT INTO pellox_test.fall_keyed VALUES "
                        "({0}, '{1}'), ({2}, '{1}');",
                        i + 1, at, i + 9);
  }
  server.run_sql("SET GLOBAL time_zone = 'America/New_York'; SET time_zone = '+00:00'; "
                 "CREATE TABLE pellox_test.fall (id int PRIMARY KEY, at timestamp NOT NULL UNIQUE); "
                 "CREATE TABLE pellox_test.fall_keyed (id int PRIMARY KEY, at timestamp NOT NULL); " + rows);
  env.write_config(cp.url(), "tok-1",
                   fmt::format(R"("connections": {{"my": {{"kind": "mysql", "dsn": "{}"}}}})", server.dsn()));
  auto p = start();
  int n = 1200;
  auto run_job = [&](const std::string& table, int batch_rows, const std::string& cursor) {
    const std::string job = uuid(++n);
    cp.send(json_frame(command(
        uuid(++n), fmt::format(R"({{"kind":"extract_job","job_id":"{}",)"
                               R"("source":{{"source":"mysql","connection_ref":"my","schema":"pellox_test","table":"{}",)"
                               R"("cursor_column":"at"}},"destination":{{"kb_uid":"kb","table":"t","mode":"append"}},)"
                               R"("batch_rows":{}{}}})",
                               job, table, batch_rows, cursor.empty() ? "" : R"(,"cursor":)" + cursor))));
    auto done = wait_status(cp, job, "completed");
    EXPECT_TRUE(done) << p->out();
    return std::make_pair(first_cells(batches_of(cp, job)), done.value_or(json::object{}));
  };
  const std::vector<int64_t> all = {1, 2, 3, 4, 5, 6, 7, 8};
  for (int batch_rows : {1, 2, 3}) {
    auto [ids, done] = run_job("fall", batch_rows, "");
    EXPECT_EQ(ids, all) << "batch_rows " << batch_rows;
    EXPECT_EQ(num(done["rows_emitted"]), 8) << "batch_rows " << batch_rows;
    EXPECT_EQ(json::serialize(done["cursor"]), R"({"kind":"timestamp","value":"2024-11-03 07:10:00Z"})");
  }
  auto [keyed, keyed_done] = run_job("fall_keyed", 3, "");
  EXPECT_EQ(keyed, (std::vector<int64_t>{1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 8, 16}));
  // 01:30 local is 05:30Z (EDT) and 06:30Z (EST): resumed from the first, nothing is skipped.
  auto [resumed, resumed_done] = run_job("fall", 2, R"({"kind":"timestamp","value":"2024-11-03 01:30:00"})");
  EXPECT_EQ(resumed, (std::vector<int64_t>{3, 4, 5, 6, 7, 8}));
  stop(*p);
}

// Killed after its last batch went out but before its end was proven (the control plane stopped
// reading right after the last batch, or right after answering the heartbeat that proved it), a
// job sent again resumes from its last proven cursor: it repeats only the unproven tail, then
// completes.
TEST_F(Runner, KilledBeforeItsEndIsProvenAJobRepeatsOnlyTheTail) {
  const int kRows = 5000;
  const std::string t = table("tail", kRows);
  int n = 0;
  for (const int acks : {0, 1}) {
    SCOPED_TRACE(acks);
    const std::string job = uuid(1200 + ++n);
    cp.set_stop_after_last_batch(acks);
    const int stops = cp.stops_after_last_batch();
    const int first = cp.connections() + 1;
    auto p = start();
    cp.send(json_frame(extract(uuid(1210 + n), job, t, "id", 500)));
    ASSERT_TRUE(cp.wait_until([&](const ControlPlane& c) { return c.stops_after_last_batch() > stops; })) << p->out();
    // Its last batch proven, the job ends: its `completed` goes out and is never read.
    if (acks == 1) {
      ASSERT_TRUE(p->wait_for_out("extract job completed")) << p->out();
    }
    p->signal(SIGKILL);
    p->wait();
    EXPECT_FALSE(find_status(cp, job, "completed"));
    int64_t kept = 0;  // the id the saved cursor stands at
    const auto state = json::parse(read_file(env.state_path())).as_object();
    if (const auto* cursors = state.if_contains("cursors"); cursors && cursors->as_object().contains(job))
      kept = num(cursors->as_object().at(job).at("value"));
    if (acks == 1) {
      EXPECT_EQ(kept, kRows) << "the cursor went before the end was proven";
    }

    cp.set_stop_after_last_batch(std::nullopt);
    const int second = cp.connections() + 1;
    auto again = start();
    cp.send(json_frame(extract(uuid(1220 + n), job, t, "id", 500)));
    auto done = wait_status(cp, job, "completed");
    ASSERT_TRUE(done) << again->out();
    // A resumed read starts at the saved cursor's row itself.
    const int64_t from = std::max<int64_t>(kept, 1);
    const auto repeated = first_cells(batches_of(cp, job, second));
    std::vector<int64_t> tail(static_cast<std::size_t>(kRows - from + 1));
    std::iota(tail.begin(), tail.end(), from);
    EXPECT_EQ(repeated, tail);
    EXPECT_EQ(num((*done)["rows_emitted"]), kRows - from + 1);
    auto all = first_cells(batches_of(cp, job, first));
    all.insert(all.end(), repeated.begin(), repeated.end());
    EXPECT_EQ(std::set<int64_t>(all.begin(), all.end()).size(), static_cast<std::size_t>(kRows));
    EXPECT_EQ(read_file(env.state_path()).find(job), std::string::npos) << "pruned once `completed` was proven";
    stop(*again);
  }
}

// A burst of commands with the control plane's Close right behind it: every command read is
// dispatched, in order, and answered; what the first connection could not carry goes on the next.
// That connection takes none of the answers, so they fill the outbound queue and the dispatch of
// the stops waits for room while the Close arrives.
TEST_F(Runner, EveryCommandReadBeforeACloseIsAnswered) {
  std::vector<std::vector<uint8_t>> script;
  std::vector<std::string> requests, stops;
  for (int i = 0; i < 400; ++i) {
    requests.push_back(uuid(3000 + i));
    script.push_back(json_frame(request(requests.back(), R"({"verb":"list_connections"})")));
  }
  for (int i = 0; i < 10; ++i) {
    stops.push_back(uuid(3500 + i));
    script.push_back(json_frame(command(stops.back(), fmt::format(R"({{"kind":"stop_job","job_id":"{}"}})", uuid(3600 + i)))));
  }
  cp.set_script(script);
  auto p = env.start(kExe, {"run"});
  ASSERT_TRUE(cp.wait_for_frame("enroll")) << p->out();
  cp.set_script({});
  ASSERT_TRUE(cp.stop_taking_current());  // taken once the script is written
  cp.close_current();
  std::set<std::string> answered;
  std::vector<std::string> acked, stopped;
  int on_next = 0;
  std::size_t scanned = 0;
  // Frames written again on the next connection may come twice: each is taken once, in order.
  auto once = [](std::vector<std::string>& seen, std::string id) {
    if (std::find(seen.begin(), seen.end(), id) == seen.end()) seen.push_back(std::move(id));
  };
  auto scan = [&](const ControlPlane& c) {
    for (const std::size_t count = c.frame_count(); scanned < count; ++scanned) {
      const auto f = c.frame(scanned);
      if (f.type != "report") continue;
      auto r = report(f);
      const auto kind = str(r["report"]);
      if (kind == "response") answered.insert(str(r["request_id"]));
      if (kind == "command_ack") once(acked, str(r["command_id"]));
      if (kind == "job_status" && str(r["state"]) == "stopped") once(stopped, str(r["job_id"]));
      on_next += f.connection > 1;
    }
    return answered.size() == requests.size() && acked.size() >= stops.size() && stopped.size() >= stops.size();
  };
  ASSERT_TRUE(cp.wait_until(scan)) << p->out();
  EXPECT_EQ(answered, std::set<std::string>(requests.begin(), requests.end()));
  EXPECT_EQ(acked, stops);
  std::vector<std::string> jobs;
  for (int i = 0; i < 10; ++i) jobs.push_back(uuid(3600 + i));
  EXPECT_EQ(stopped, jobs);
  std::cout << on_next << " answer(s) on the next connection\n";
  stop(*p);
}

// A pushed configuration is stored, the connector restarts, and the relaunch serves it.
TEST_F(Runner, PushedConfigIsServedAfterTheRestartUntilCleared) {
  fs::create_directories(env.current_exe().parent_path());
  fs::copy_file(kExe, env.current_exe());
  auto sup = env.start(kSupervisor, {"--exe", env.current_exe().string(), "--max-launches", "2"});
  ASSERT_TRUE(sup->wait_for_out("connector enrolled and connected")) << sup->out();
  const auto push = uuid(801);
  cp.send(json_frame(command(
      push, fmt::format(R"({{"kind":"push_local_config","connections":{{"pushed":{{"kind":"postgres","dsn":"{}","note":1}}}}}})",
                        dsn))));
  auto ack = wait_report(cp, "command_ack", "command_id", json::value(push));
  ASSERT_TRUE(ack) << sup->out();
  EXPECT_TRUE((*ack)["accepted"].as_bool());
  EXPECT_EQ(str((*ack)["message"]), "local config accepted; restarting to apply");
  ASSERT_TRUE(sup->wait_for_out("pellox-test-supervisor: exit 0")) << sup->out();
  ASSERT_TRUE(sup->wait_for_out("connector enrolled and connected", 2)) << sup->out();
  // The member no key reads is skipped, and named once the relaunch loads the pushed map.
  EXPECT_EQ(pellox_testing::count_of(sup->out(), "WARN pellox_connect::config: connection member is no key of its kind; "
                                                 "skipped connection=pushed member=note\n"),
            1)
      << sup->out();
  const auto list = uuid(802);
  cp.send(json_frame(request(list, R"({"verb":"list_connections"})")));
  auto r = wait_report(cp, "response", "request_id", json::value(list));
  ASSERT_TRUE(r);
  EXPECT_EQ(json::serialize((*r)["payload"]), R"({"kind":"connections","connections":["pushed"]})");
  sup->signal(SIGTERM);
  EXPECT_EQ(sup->wait(), 0);
  auto cleared = env.run(kExe, {"local-config", "clear"});
  EXPECT_EQ(cleared.out, "local-config override removed; restart the service to load the /etc config\n");
}

// A rebind is acknowledged on the old control plane; the relaunch dials the new URL on trial.
TEST_F(Runner, RebindRestartsOntoTheNewUrl) {
  ControlPlane target;
  fs::create_directories(env.current_exe().parent_path());
  fs::copy_file(kExe, env.current_exe());
  auto sup = env.start(kSupervisor, {"--exe", env.current_exe().string(), "--max-launches", "2"});
  ASSERT_TRUE(sup->wait_for_out("connector enrolled and connected")) << sup->out();
  const auto id = uuid(851);
  cp.send(json_frame(command(id, fmt::format(R"({{"kind":"rebind","url":"{}"}})", target.url()))));
  auto ack = wait_report(cp, "command_ack", "command_id", json::value(id));
  ASSERT_TRUE(ack) << sup->out();
  EXPECT_EQ(str((*ack)["message"]), "rebinding to " + target.url() + "; restarting");
  ASSERT_TRUE(sup->wait_for_out("pellox-test-supervisor: exit 0")) << sup->out();
  ASSERT_TRUE(target.wait_for_frame("enroll", 1, 60s)) << sup->out();
  ASSERT_TRUE(sup->wait_for_out("rebind confirmed; the new channel URL is now durable")) << sup->out();
  EXPECT_NE(sup->out().find("dialing rebind target on trial"), std::string::npos);
  EXPECT_EQ(cp.client_closes(), 1);  // the old channel was closed, not cut
  sup->signal(SIGTERM);
  EXPECT_EQ(sup->wait(), 0);
}

// pellox-demo: the connector's main job, end to end, for a person to watch. It starts the test
// control plane in this process and `pellox-connect run` against it, then, as the control plane,
// lists the tables of one PostgreSQL connection, runs a query and an incremental extract of one
// table, and prints what comes back. Exit status 0 only when every answer is the expected one.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "control_plane/control_plane.hpp"
#include "e2e/connector_env.hpp"
#include "process/process.hpp"

namespace json = boost::json;
using namespace std::chrono_literals;
using pellox_testing::ControlPlane;

namespace {

struct Options {
  std::string exe;
  std::string dsn;
  std::string table;
  int64_t rows = 0;  // rows the table holds, ids 1..rows
};

// Strings come back without their quotes, other values as JSON text, so a null reads "null" and
// the number 7 reads "7". This lets wait_report compare any member with plain text.
std::string str(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : json::serialize(v); }

// A cell as a person reads it.
std::string cell_text(const json::value& cell) {
  // A cell is an object whose value sits under "v"; at() throws when it is missing, and main
  // reports that as a failed demo.
  const auto& c = cell.as_object();
  const auto& v = c.at("v");
  if (v.is_null()) return "NULL";
  if (v.is_string()) return std::string(v.as_string());
  return json::serialize(v);
}

// Waits for the report of `kind` whose `key` is `value`.
std::optional<json::object> wait_report(const ControlPlane& cp, std::string_view kind, std::string_view key,
                                        std::string_view value, std::chrono::milliseconds limit = 60s) {
  // Each check goes through all reports recorded so far, so one that came before this call is
  // found too. When the time runs out the result is empty, and callers must test it before use.
  std::optional<json::object> found;
  cp.wait_until(
      [&](const ControlPlane& c) {
        for (const auto& f : c.frames_of_type("report")) {
          auto r = json::parse(f.json).as_object();
          if (str(r["report"]) == kind && r.contains(key) && str(r[key]) == value) {
            found = std::move(r);
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

// Keeps the order of arrival, which extract relies on when it checks the ids. Reports without a
// job_id, such as query responses, are passed over.
std::vector<json::object> reports_for_job(const ControlPlane& cp, const std::string& job) {
  std::vector<json::object> out;
  for (const auto& f : cp.frames_of_type("report")) {
    auto r = json::parse(f.json).as_object();
    if (r.contains("job_id") && str(r["job_id"]) == job) out.push_back(std::move(r));
  }
  return out;
}

// The verb is inserted as it is, so it must be a complete JSON object, not a name. The id sent
// here as command_id is the one the response carries as request_id. Doubled braces are fmt's way
// to write single ones.
std::string request(const std::string& id, const std::string& verb) {
  return fmt::format(R"({{"type":"command","command_id":"{}","kind":{{"kind":"request","verb":{}}}}})", id, verb);
}

// The header fixes the number of columns: a shorter row is filled up with empty cells, and cells
// beyond the header are dropped. Widths count bytes, not characters.
void print_table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> width(header.size());
  for (std::size_t i = 0; i < header.size(); ++i) width[i] = header[i].size();
  for (const auto& r : rows)
    for (std::size_t i = 0; i < r.size() && i < width.size(); ++i) width[i] = std::max(width[i], r[i].size());
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out = "    ";
    for (std::size_t i = 0; i < width.size(); ++i)
      out += fmt::format("{:<{}}{}", i < cells.size() ? cells[i] : "", width[i], i + 1 < width.size() ? " | " : "");
    // The last column is padded like the others, so its trailing spaces are cut here. For a line
    // of nothing but spaces the search gives npos, npos + 1 is 0, and the whole line is erased.
    out.erase(out.find_last_not_of(' ') + 1);
    fmt::print("{}\n", out);
  };
  line(header);
  std::string rule = "    ";
  // "-+-" is as wide as " | ", which keeps the crossings under the column separators.
  for (std::size_t i = 0; i < width.size(); ++i) rule += std::string(width[i], '-') + (i + 1 < width.size() ? "-+-" : "");
  fmt::print("{}\n", rule);
  for (const auto& r : rows) line(r);
}

// Hands ok back so that a caller can print a result and decide on it in one expression. The flush
// makes each result show at once even when the output goes to a pipe.
bool step(bool ok, std::string_view what) {
  fmt::print("{} {}\n", ok ? "  ok:" : "  FAILED:", what);
  std::fflush(stdout);
  return ok;
}

bool list_tables(ControlPlane& cp, const Options& o) {
  fmt::print("\n== list_tables on connection \"demo\"\n");
  const std::string id = "0190a5b0-0000-7000-8000-000000000001";
  cp.send(pellox_testing::json_frame(request(id, R"({"verb":"list_tables","connection_ref":"demo"})")));
  auto r = wait_report(cp, "response", "request_id", id);
  if (!step(r.has_value(), "a response came back")) return false;
  // Indexing a mutable object adds a null for a missing member, so a response without "error"
  // counts as having none, just like one where it is null.
  if (!step((*r)["error"].is_null(), (*r)["error"].is_null() ? "no error" : "error: " + str((*r)["error"]))) return false;
  std::vector<std::vector<std::string>> rows;
  bool listed = false;
  // Goes through all tables even after the wanted one is found, because the rows are also printed.
  for (const auto& t : (*r)["payload"].as_object().at("tables").as_array()) {
    const auto& obj = t.as_object();
    rows.push_back({str(obj.at("schema")), str(obj.at("name")), json::serialize(obj.at("approx_rows"))});
    listed |= str(obj.at("schema")) == "public" && str(obj.at("name")) == o.table;
  }
  print_table({"schema", "table", "approx rows"}, rows);
  return step(listed, fmt::format("public.{} is listed", o.table));
}

// Needs a table with an id column in first place: the final check reads the first cell of the
// first row as the id.
bool query(ControlPlane& cp, const Options& o) {
  const std::string sql = fmt::format("SELECT * FROM public.{} ORDER BY id LIMIT 5", o.table);
  fmt::print("\n== query (read mode): {}\n", sql);
  const std::string id = "0190a5b0-0000-7000-8000-000000000002";
  cp.send(pellox_testing::json_frame(request(
      id, fmt::format(R"({{"verb":"query","connection_ref":"demo","sql":"{}","mode":"read","max_rows":100,"timeout_ms":10000}})",
                      sql))));
  auto r = wait_report(cp, "response", "request_id", id);
  if (!step(r.has_value(), "a response came back")) return false;
  if (!step((*r)["error"].is_null(), (*r)["error"].is_null() ? "no error" : "error: " + str((*r)["error"]))) return false;
  const auto& result = (*r)["payload"].as_object().at("result").as_object();
  std::vector<std::string> header;
  for (const auto& c : result.at("columns").as_array()) header.push_back(str(c.as_object().at("name")));
  std::vector<std::vector<std::string>> rows;
  for (const auto& row : result.at("rows").as_array()) {
    std::vector<std::string> cells;
    for (const auto& c : row.as_array()) cells.push_back(cell_text(c));
    rows.push_back(std::move(cells));
  }
  print_table(header, rows);
  // A table of 12 rows must give 5 and one of 3 must give 3, as the query has LIMIT 5. The
  // emptiness test has to come before front(), which is undefined on an empty vector.
  return step(rows.size() == static_cast<std::size_t>(std::min<int64_t>(5, o.rows)) && !rows.empty() &&
                  rows.front().front() == "1",
              fmt::format("{} rows, the first with id 1", rows.size()));
}

// Sends the job, waits for its acknowledgement, then for its final status, and only then reads the
// batches from the recorded frames. As in query, id must be the table's first column.
bool extract(ControlPlane& cp, const Options& o) {
  fmt::print("\n== extract_job: public.{}, incremental on id, 4 rows a batch\n", o.table);
  const std::string command_id = "0190a5b0-0000-7000-8000-000000000003";
  const std::string job = "0190a5b0-0000-7000-8000-0000000000aa";
  cp.send(pellox_testing::json_frame(fmt::format(
      R"({{"type":"command","command_id":"{}","kind":{{"kind":"extract_job","job_id":"{}",)"
      R"("source":{{"source":"postgres","connection_ref":"demo","schema":"public","table":"{}","cursor_column":"id"}},)"
      R"("destination":{{"kb_uid":"demo-kb","table":"{}","mode":"append"}},"batch_rows":4}}}})",
      command_id, job, o.table, o.table)));
  auto ack = wait_report(cp, "command_ack", "command_id", command_id);
  if (!step(ack.has_value() && (*ack)["accepted"].as_bool(), "the job was acknowledged")) return false;
  std::optional<json::object> end;
  // Waits for a final state, whether good or bad, so that a failed job ends the wait at once
  // instead of after 120 s. Reports without "state" give an empty text and match neither.
  cp.wait_until(
      [&](const ControlPlane& c) {
        for (auto& r : reports_for_job(c, job)) {
          const auto state = r.contains("state") ? str(r["state"]) : "";
          if (state == "completed" || state == "failed") {
            end = std::move(r);
            return true;
          }
        }
        return false;
      },
      120s);
  std::vector<int64_t> ids;
  for (auto& r : reports_for_job(cp, job)) {
    // Whatever is not a job_status is read as a row_batch below and must have its members, so a
    // new kind of report carrying a job_id needs a branch of its own here.
    if (str(r["report"]) == "job_status") {
      fmt::print("    status {}{}\n", str(r["state"]),
                 r["message"].is_null() ? "" : fmt::format(": {}", str(r["message"])));
      continue;
    }
    const auto& rows = r["rows"].as_array();
    for (const auto& row : rows) ids.push_back(row.as_array()[0].as_object().at("v").to_number<int64_t>());
    const std::string cursor = r["cursor"].is_null() ? "none" : json::serialize(r["cursor"].as_object().at("value"));
    fmt::print("    row_batch seq {}: {} rows, cursor {}{}\n", json::serialize(r["seq"]), rows.size(), cursor,
               r["last"].as_bool() ? " (last)" : "");
  }
  // Checked after the listing, so the statuses and batches that did arrive are shown even when the
  // job never ended.
  if (!step(end.has_value(), "the job ended")) return false;
  if (!step(str((*end)["state"]) == "completed", "it completed")) return false;
  fmt::print("    rows_emitted {}, final cursor {}\n", json::serialize((*end)["rows_emitted"]),
             json::serialize((*end)["cursor"]));
  // The ids must be exactly 1 to o.rows in order, which catches gaps, repeats and swaps alike: for
  // 1, 2, 2, 4 the count of 4 fits, but at i = 2 the id is 2 where 3 is due.
  bool every_row_once = static_cast<int64_t>(ids.size()) == o.rows;
  for (std::size_t i = 0; every_row_once && i < ids.size(); ++i) every_row_once = ids[i] == static_cast<int64_t>(i) + 1;
  return step(every_row_once && (*end)["rows_emitted"].to_number<int64_t>() == o.rows,
              fmt::format("every one of the {} rows arrived once, in order", o.rows));
}

// Returns the exit status so that main can print the usage and leave in one statement.
int usage() {
  std::fprintf(stderr, "usage: pellox-demo --exe PATH --dsn DSN --table NAME --rows N\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Takes arguments in pairs of name and value. A last name without a value is not read: a closing
  // "--rows" leaves rows at 0, and the check below then prints the usage.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--exe") o.exe = value;
    else if (name == "--dsn") o.dsn = value;
    else if (name == "--table") o.table = value;
    else if (name == "--rows") o.rows = std::stoll(value);
    else return usage();
  }
  if (o.exe.empty() || o.dsn.empty() || o.table.empty() || o.rows <= 0) return usage();
  o.exe = std::filesystem::absolute(o.exe).string();  // the connector runs in a folder of its own

  try {
    ControlPlane cp;
    cp.set_credential("demo-credential");
    pellox_testing::ConnectorEnv env;
    // Serializing the DSN adds its quotes and escapes quotes and backslashes inside it, so it is
    // placed in the text without quotes around it.
    env.write_config(cp.url(), "demo-token",
                     fmt::format(R"("connections": {{"demo": {{"kind": "postgres", "dsn": {}, "query": "read"}}}})",
                                 json::serialize(json::value(o.dsn))));
    fmt::print("== control plane listening on {}\n== starting {} run\n", cp.url(), o.exe);
    // Declared last, so it is destroyed first, while the folder environment and the control plane
    // it uses still exist.
    auto connector = env.start(o.exe, {"run"});
    bool ok = step(connector->wait_for_out("connector enrolled and connected"), "the connector enrolled");
    // After a failed step the remaining ones are skipped, but control still reaches the shutdown
    // below.
    ok = ok && list_tables(cp, o);
    ok = ok && query(cp, o);
    ok = ok && extract(cp, o);
    fmt::print("\n== stopping the connector\n");
    connector->signal(SIGTERM);
    const auto status = connector->wait();
    // step stands before "&& ok" so that the exit status is printed even after an earlier failure.
    // A wait that yields no status prints "?" and counts as a failure, since an empty optional
    // does not equal 0.
    ok = step(status == 0, fmt::format("it exited with status {}", status ? std::to_string(*status) : "?")) && ok;
    if (!ok) fmt::print("\n-- connector output --\n{}{}", connector->out(), connector->err());
    fmt::print("\n{}\n", ok ? "demo: every step got its expected answer" : "demo: FAILED");
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "demo: %s\n", e.what());
    return 1;
  }
}

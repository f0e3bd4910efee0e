// The filesystem verbs and the copy job as the control plane sees them: the connector process
// against the test control plane, with a root on a seeded tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "control_plane/control_plane.hpp"
#include "e2e/connector_env.hpp"
#include "fs_tree.hpp"
#include "platform/platform.hpp"
#include "process/process.hpp"

using namespace std::chrono_literals;
using pellox_testing::ConnectorEnv;
using pellox_testing::ControlPlane;
using pellox_testing::json_frame;
namespace json = boost::json;

namespace {

using fs_test::decode_base64;
using fs_test::random_bytes;

const std::string kExe = PELLOX_CONNECT_EXE;


// `kind` goes in as ready-made JSON, so callers pass a whole object, whereas `id` is quoted here
// without escaping and must be plain text such as the hex ids used below.
std::string command(const std::string& id, const std::string& kind) {
  return fmt::format(R"({{"type":"command","command_id":"{}","kind":{}}})", id, kind);
}

// A member's text ("" when it is not text).
std::string text(const json::object& o, std::string_view key) {
  // A missing member gives "" as well, so a comparison on a report that lacks the member just
  // comes out unequal instead of throwing.
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Parses the recorded frames afresh on each call and keeps their order, which the state sequences
// and chunk offsets checked below depend on.
std::vector<json::object> reports(const ControlPlane& cp, std::string_view report) {
  std::vector<json::object> out;
  for (const auto& f : cp.frames_of_type("report")) {
    auto v = json::parse(f.json).as_object();
    if (text(v, "report") == report) out.push_back(std::move(v));
  }
  return out;
}

// Used as a wait condition. A `stopped` job does not count as ended here, which is why the stop
// test waits with a condition of its own.
bool job_ended(const ControlPlane& c) {
  for (const auto& v : reports(c, "job_status")) {
    if (text(v, "state") == "completed" || text(v, "state") == "failed") return true;
  }
  return false;
}

// Each test seeds the tree, may script the control plane, and then calls start(). Requests go
// through ask(), whereas jobs are sent as commands and judged by the reports they leave behind.
class FsDaemon : public ::testing::Test {
 protected:
  void start(const std::string& extra_config = "") {
    const std::string roots = fmt::format(R"("filesystems": {{"docs": {{"path": {}}}}})",
                                          pellox_testing::json_text(pellox_connect::platform::path_text(t.root())));
    // Both parts are members of one JSON object, so the comma is added only when there is a second
    // part to separate.
    env.write_config(cp.url(), "tok-1", extra_config.empty() ? roots : roots + ", " + extra_config);
    p = env.start(kExe, {"run"});
    ASSERT_TRUE(p->wait_for_out("connector enrolled and connected")) << p->out();
  }

  // Sends a request and returns its response's payload or error, as JSON text.
  std::string ask(const std::string& verb) {
    // The counter fills the last twelve places with decimal digits, so the first id ends in
    // 000000000001. The fixed command and job ids in the tests end in a letter pair or a letter
    // and a digit, so the two kinds cannot meet.
    const std::string id = fmt::format("0190a5b0-0000-7000-8000-{:012}", ++next_id_);
    cp.send(json_frame(command(id, fmt::format(R"({{"kind":"request","verb":{}}})", verb))));
    std::string answer;
    const bool got = cp.wait_until(
        [&](const ControlPlane& c) {
          for (const auto& f : c.frames_of_type("report")) {
            auto v = json::parse(f.json).as_object();
            // All reports so far are scanned each time, so answers to earlier requests and reports
            // of a running job are skipped by kind and request id.
            if (text(v, "report") != "response" || text(v, "request_id") != id) continue;
            answer = v["error"].is_null() ? json::serialize(v["payload"]) : "error: " + json::serialize(v["error"]);
            return true;
          }
          return false;
        },
        60s);
    // A time-out is recorded without leaving the function, since a fatal assertion cannot be used
    // where a value is returned. The caller then compares an empty answer and fails as well.
    EXPECT_TRUE(got) << verb << "\n" << p->out();
    return answer;
  }

  // Members are destroyed in reverse order, so the process handle goes before the tree, the
  // environment and the control plane that the process works with. Keep `p` declared after them.
  ControlPlane cp;
  ConnectorEnv env;
  fs_test::Tree t;
  std::unique_ptr<pellox_testing::Process> p;
  int next_id_ = 0;
};

TEST_F(FsDaemon, FilesystemVerbsAnswerWithExactPayloads) {
  t.file("a.txt", "alpha\nneedle one\n");
  t.file("sub/b.log", "needle two\nzzz\n");
  t.link("link", "a.txt");
  t.mtime("a.txt", 1000);
  t.mtime("sub/b.log", 2000);
  // The folder's time is set after its file exists, because adding an entry to a folder changes
  // the folder's own modification time.
  t.mtime("sub", 3000);
  t.mtime("link", 4000);
  // Wine follows a link to a file: the time it shows is its target's.
  const int64_t link_time = fs_test::under_wine() ? 1000 : 4000;
  start();
  EXPECT_EQ(ask(R"({"verb":"list_filesystems"})"), R"({"kind":"filesystems","filesystems":["docs"]})");
  // Depth 1 reaches one level below the root's own entries, so sub/b.log is listed, after
  // everything in the root. Only files carry a size: "alpha\nneedle one\n" is 6 + 11 = 17 bytes.
  EXPECT_EQ(ask(R"({"verb":"fs_ls","filesystem_ref":"docs","depth":1})"),
            R"({"kind":"fs_listing","listing":{"entries":[)"
            R"({"name":"a.txt","path":"a.txt","kind":"file","size_bytes":17,"mtime_epoch_secs":1000},)"
            R"({"name":"link","path":"link","kind":"symlink","mtime_epoch_secs":)" + std::to_string(link_time) + "},"
            R"({"name":"sub","path":"sub","kind":"dir","mtime_epoch_secs":3000},)"
            R"({"name":"b.log","path":"sub/b.log","kind":"file","size_bytes":15,"mtime_epoch_secs":2000}],)"
            R"("truncated":false}})");
  // The link adds neither to the file count nor to the bytes: 17 + 15 = 32. The largest files and
  // the extensions both come with the greater size first.
  EXPECT_EQ(ask(R"({"verb":"fs_du","filesystem_ref":"docs"})"),
            R"({"kind":"fs_summary","summary":{"file_count":2,"dir_count":1,"total_bytes":32,"truncated":false,)"
            R"("largest":[{"path":"a.txt","size_bytes":17},{"path":"sub/b.log","size_bytes":15}],)"
            R"("by_extension":[{"extension":"txt","count":1,"bytes":17},{"extension":"log","count":1,"bytes":15}],)"
            R"("max_depth":1}})");
  // Two files scanned means that the link was not searched; following it would have reported the
  // line of a.txt a second time under another path.
  EXPECT_EQ(ask(R"({"verb":"fs_grep","filesystem_ref":"docs","pattern":"needle"})"),
            R"({"kind":"fs_grep_result","result":{"matches":[{"path":"a.txt","line_number":2,"line":"needle one"},)"
            R"({"path":"sub/b.log","line_number":1,"line":"needle two"}],"files_scanned":2,"files_matched":2,)"
            R"("truncated":false}})");
  EXPECT_EQ(ask(R"({"verb":"fs_ls","filesystem_ref":"nope"})"), R"(error: "unknown filesystem_ref 'nope'")");
  EXPECT_EQ(ask(R"({"verb":"fs_ls","filesystem_ref":"docs","path":"../x"})"),
            R"(error: "path '../x' must be relative to the root, without '..'")");
  EXPECT_EQ(ask(R"({"verb":"fs_du","filesystem_ref":"docs","path":"a.txt"})"),
            R"(error: "path 'a.txt' is not a directory")");
  EXPECT_EQ(ask(R"({"verb":"fs_grep","filesystem_ref":"docs","pattern":"("})"), R"(error: "bad pattern: missing ): (")");
  // Requests get no command_ack; failures are logged.
  EXPECT_TRUE(reports(cp, "command_ack").empty());
  EXPECT_TRUE(p->wait_for_out("browse request failed"));
}

TEST_F(FsDaemon, CopyJobChunksReassembleByteIdentical) {
  // The sizes sit around the 1 MiB chunk: big.bin needs three full chunks and one of 5 bytes,
  // notes.txt is far below one chunk, and sub/one.bin fills exactly one, so an extra empty chunk
  // at its end would show.
  const std::map<std::string, std::string> want = {
      {"big.bin", random_bytes(3 * 1048576 + 5, 1)},
      {"notes.txt", "some notes\n"},
      {"sub/one.bin", random_bytes(1048576, 2)},
  };
  for (const auto& [rel, bytes] : want) t.file("tree/" + rel, bytes);
  t.file("tree/empty");
#ifdef _WIN32
  const std::string skipped = "1 entr(ies) skipped in pre-flight: empty: empty";  // no FIFOs there
#else
  t.fifo("tree/fifo");  // never opened: a read would wait for a writer forever
  const std::string skipped = "2 entr(ies) skipped in pre-flight: empty: empty; fifo: not a regular file";
#endif
  start();
  const std::string job = "0190a5b0-0000-7000-8000-0000000000aa";
  cp.send(json_frame(command("0190a5b0-0000-7000-8000-0000000000a1",
                             fmt::format(R"({{"kind":"copy_file_job","job_id":"{}","filesystem_ref":"docs",)"
                                         R"("path":"tree","recursive":true}})",
                                         job))));
  ASSERT_TRUE(cp.wait_until(job_ended, 120s)) << p->out();
  const auto acks = reports(cp, "command_ack");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_TRUE(acks[0].at("accepted").as_bool());
  std::vector<std::string> states;
  for (const auto& s : reports(cp, "job_status")) states.push_back(text(s, "state"));
  EXPECT_EQ(states, (std::vector<std::string>{"accepted", "running", "completed"}));
  const auto done = reports(cp, "job_status").back();
  // The rows of a copy job are its files, not its chunks: three here, although six chunks are
  // sent.
  EXPECT_EQ(done.at("rows_emitted").to_number<uint64_t>(), 3u);
  EXPECT_EQ(text(done, "message"), skipped);
#ifndef _WIN32
  // Naming the FIFO directly gives an empty result with nothing scanned, not an error and not a
  // request that hangs.
  EXPECT_EQ(ask(R"({"verb":"fs_grep","filesystem_ref":"docs","path":"tree/fifo","pattern":"x"})"),
            R"({"kind":"fs_grep_result","result":{"matches":[],"files_scanned":0,"files_matched":0,"truncated":false}})");
#endif

  std::map<std::string, std::string> got;
  std::map<std::string, std::string> file_of;
  for (const auto& c : reports(cp, "file_chunk")) {
    const auto rel = text(c, "relative_path");
    const auto id = text(c, "file_id");
    auto [it, fresh] = file_of.emplace(rel, id);
    EXPECT_EQ(it->second, id) << rel;  // one file_id per file
    EXPECT_EQ(text(c, "job_id"), job);
    // The offset is compared before the data is appended, so it must equal the bytes received so
    // far; a gap, an overlap or a swapped pair of chunks fails here.
    EXPECT_EQ(c.at("offset").to_number<uint64_t>(), got[rel].size()) << rel;
    got[rel] += decode_base64(text(c, "data"));
    // Checked after appending: `last` must be true on the chunk that completes the file and false
    // on those before it. A path that was never seeded makes at() throw, which fails the test too.
    EXPECT_EQ(c.at("last").as_bool(), got[rel].size() == want.at(rel).size()) << rel;
    EXPECT_EQ(c.at("file_size").to_number<uint64_t>(), want.at(rel).size());
  }
  // Compared as a bare truth value so that a mismatch does not print megabytes of random bytes.
  EXPECT_TRUE(got == want);
  EXPECT_EQ(reports(cp, "file_chunk").size(), 4u + 1u + 1u);  // 1 MiB chunks by default
}

// A second copy under a running job's id is refused by its acknowledgement alone; stop_job
// ends the running one: its `stopped` status is the last the job's id gets, and no chunk follows.
TEST_F(FsDaemon, StopJobEndsARunningCopy) {
  t.file("tree/big.bin", random_bytes(32 << 20, 5));
  const std::string job = "0190a5b0-0000-7000-8000-0000000000cc";
  // At 64 KiB a chunk the 32 MiB file makes 512 chunks, which leaves plenty to send when the stop
  // arrives.
  const std::string copy = fmt::format(R"({{"kind":"copy_file_job","job_id":"{}","filesystem_ref":"docs",)"
                                       R"("path":"tree","recursive":true,"chunk_bytes":65536}})",
                                       job);
  // Sent together, right after enrollment: the copy cannot have streamed 32 MiB when the
  // dispatcher reads the next two.
  cp.set_script({json_frame(command("0190a5b0-0000-7000-8000-0000000000c1", copy)),
                 json_frame(command("0190a5b0-0000-7000-8000-0000000000c2", copy)),
                 json_frame(command("0190a5b0-0000-7000-8000-0000000000c3",
                                    fmt::format(R"({{"kind":"stop_job","job_id":"{}"}})", job)))});
  start();
  const auto stopped = [](const json::object& v) {
    return text(v, "report") == "job_status" && text(v, "state") == "stopped";
  };
  ASSERT_TRUE(cp.wait_until(
      [&](const ControlPlane& c) {
        for (const auto& f : c.frames_of_type("report")) {
          if (stopped(json::parse(f.json).as_object())) return true;
        }
        return false;
      },
      60s))
      << p->out();
  // Whatever the job had queued before the abort has been written by the time `stopped` was.
  EXPECT_EQ(ask(R"({"verb":"list_filesystems"})"), R"({"kind":"filesystems","filesystems":["docs"]})");

  // Keyed by command id, so the order in which the three acknowledgements arrive does not matter.
  std::map<std::string, std::string> acks;
  for (const auto& a : reports(cp, "command_ack")) {
    acks[text(a, "command_id")] = a.at("accepted").as_bool() ? "accepted" : "refused: " + text(a, "message");
  }
  EXPECT_EQ(acks, (std::map<std::string, std::string>{
                      {"0190a5b0-0000-7000-8000-0000000000c1", "accepted"},
                      {"0190a5b0-0000-7000-8000-0000000000c2", fmt::format("refused: job {} is already running", job)},
                      {"0190a5b0-0000-7000-8000-0000000000c3", "accepted"}}));
  bool after_stop = false;
  for (const auto& f : cp.frames_of_type("report")) {
    const auto v = json::parse(f.json).as_object();
    if (after_stop) {
      EXPECT_NE(text(v, "report"), "file_chunk");
      EXPECT_NE(text(v, "job_id"), job) << f.json;
    }
    // The flag is raised after the checks above, so the `stopped` report itself, which carries the
    // job's id, is not held against the job. The later answer to list_filesystems has no such id
    // and passes.
    after_stop = after_stop || stopped(v);
    if (text(v, "report") == "file_chunk") {
      // The tree holds a single file, so a chunk marked last would mean that the copy had finished
      // before it was stopped.
      EXPECT_FALSE(v.at("last").as_bool());
    }
  }
  std::vector<std::string> states;
  for (const auto& s : reports(cp, "job_status")) states.push_back(text(s, "state"));
  EXPECT_EQ(states.back(), "stopped");
  EXPECT_EQ(std::count(states.begin(), states.end(), "completed"), 0);
  EXPECT_EQ(std::count(states.begin(), states.end(), "failed"), 0);
}

// The first connection stops reading once the job has started: nothing the connector writes is
// proven read, its dead-socket limit ends that connection, and everything unproven goes out
// again on the next one. Both files arrive whole; a chunk may come twice, at its own offset.
TEST_F(FsDaemon, ACopyAcrossALostConnectionReassemblesByteForByte) {
  // 8 MiB in 64 KiB chunks is 128 chunks; the 5,000-byte file fits in one.
  const std::string big = random_bytes(8 << 20, 3);
  t.file("tree/a-big.bin", big);
  const std::string small = random_bytes(5000, 4);
  t.file("tree/b-small.bin", small);
  cp.set_heartbeat_secs(1);
  cp.set_serving(pellox_testing::Serving::AcksOnly);
  cp.set_script({json_frame(command("0190a5b0-0000-7000-8000-0000000000b1",
                                    R"({"kind":"copy_file_job","job_id":"0190a5b0-0000-7000-8000-0000000000bb",)"
                                    R"("filesystem_ref":"docs","path":"tree","recursive":true,"chunk_bytes":65536})"))});
  start();
  ASSERT_TRUE(p->wait_for_out("copy plan ready; streaming")) << p->out();
  // The script is emptied before the connector comes back, so that the next connection does not
  // order the same copy again and what arrives there is the first job's own output.
  cp.set_script({});
  cp.set_serving(pellox_testing::Serving::Normal);
  ASSERT_TRUE(cp.wait_until(job_ended, 180s)) << p->out();
  // Without a second connection the copy would have gone through undisturbed and the test would
  // prove nothing about resending.
  EXPECT_GE(cp.connections(), 2);
  const auto done = reports(cp, "job_status").back();
  EXPECT_EQ(text(done, "state"), "completed");
  // Chunks that are sent again must not raise the count: it stays at the two files.
  EXPECT_EQ(done.at("rows_emitted").to_number<uint64_t>(), 2u);
  EXPECT_TRUE(done.at("message").is_null()) << json::serialize(done);
  std::map<std::string, std::map<uint64_t, std::string>> pieces;
  for (const auto& c : reports(cp, "file_chunk")) {
    auto data = decode_base64(text(c, "data"));
    // emplace keeps the first data seen at an offset, so a repeat is compared with it instead of
    // being appended, and the map puts the pieces in offset order whatever order they came in.
    auto [it, fresh] = pieces[text(c, "relative_path")].emplace(c.at("offset").to_number<uint64_t>(), data);
    EXPECT_EQ(it->second, data) << "a repeated chunk differs";
  }
  auto whole = [&](const std::string& rel) {
    std::string out;
    for (const auto& [offset, data] : pieces[rel]) {
      // Each piece must start where the previous one ended. A lost chunk leaves a jump in the
      // offsets and is reported here, not only as a difference in the whole file.
      EXPECT_EQ(offset, out.size()) << rel;
      out += data;
    }
    return out;
  };
  EXPECT_TRUE(whole("a-big.bin") == big);
  EXPECT_EQ(whole("b-small.bin"), small);
}

}  // namespace

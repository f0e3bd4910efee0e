// Writes the fuzz targets' seed corpus: real frames of every message kind, in both formats, and
// JSON texts whose size lands on and around the decoder's buffer steps.
// Usage: pellox-fuzz-seeds <dir>   (writes <dir>/frame/* and <dir>/json/*)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/codec.hpp"
#include "protocol/envelope.hpp"

namespace fs = std::filesystem;
namespace client = pellox_channel::transport::client;
namespace protocol = pellox_channel::protocol;

namespace {

const std::string kId = "0190a5b0-7c3e-7a4e-9d2f-5b8c1e6a4f01";
const std::string kJob = "0190a5b0-7c3e-7a4e-9d2f-5b8c1e6a4f02";

std::string command(const std::string& kind) {
  return R"({"type":"command","command_id":")" + kId + R"(","kind":)" + kind + "}";
}

std::string request(const std::string& verb) { return command(R"({"kind":"request","verb":{"verb":)" + verb + "}}"); }

// Inbound frames, each of which must decode.
std::vector<std::string> server_frames() {
  const std::string job = R"("job_id":")" + kJob + R"(")";
  std::vector<std::string> out = {
      R"({"type":"enroll_ack","accepted":true,"connector_id":")" + kId +
          R"(","credential":"cred-1","heartbeat_interval_secs":30})",
      R"({"type":"enroll_ack","accepted":false,"connector_id":")" + kId +
          R"(","heartbeat_interval_secs":0,"reason":"token already used"})",
      R"(["enroll_ack",true,")" + kId + R"(",null,0,null])",
      R"({"type":"heartbeat_ack","seq":18446744073709551615})",
      R"(["heartbeat_ack",7])",
      command(R"({"kind":"extract_job",)" + job +
              R"(,"source":{"source":"postgres","connection_ref":"pg","schema":"public","table":"orders",)"
              R"("cursor_column":"updated_at","columns":["id","total"]},)"
              R"("destination":{"kb_uid":"kb","table":"orders","mode":"upsert","placement":"local","key_columns":["id"]},)"
              R"("cursor":{"kind":"keyset","keys":[{"column":"id","value":{"type":"integer","value":7}}]},)"
              R"("batch_rows":500,"pacing":{"batch_delay_ms":250,"max_rows_per_sec":5000,"max_dop":2,"read_uncommitted":true}})"),
      command(R"(["extract_job",")" + kJob +
              R"(",["sql_server","mssql","dbo","t",null,null],["kb","t","create"],{"kind":"row_version","value":[0,0,7,208]},10,[3]])"),
      command(R"({"kind":"extract_job",)" + job +
              R"(,"source":["mysql","my","shop","t","ts",null],"destination":["kb","t",{"replace":null}],)"
              R"("cursor":{"kind":"timestamp","value":"2024-01-02 03:04:05"},"batch_rows":1})"),
      command(R"({"kind":"stop_job",)" + job + "}"),
      command(R"({"kind":"update_connector","target_version":"0.2.0","artifact_url":"https://x.example/a","sha256":"ab"})"),
      command(R"({"kind":"rebind","url":"wss://cp.pellox.cloud/v1/connect/channel"})"),
      command(R"({"kind":"copy_file_job",)" + job +
              R"(,"filesystem_ref":"shares","path":"a/b","recursive":true,"max_files":10,"max_total_bytes":1048576,"chunk_bytes":65536})"),
      command(R"({"kind":"push_local_config","connections":{"pg":{"engine":"postgres","dsn":"postgres://u:p@h/db","query":"read"}},)"
              R"("filesystems":{"shares":{"path":"D:\\exports","n":[1.5,-2,null,true,1e400]}}})"),
      command(R"({"kind":"push_j4_config","kbs":{"main":{"memory_limit_mb":-1,"extra":true}}})"),
      request(R"("list_connections")"),
      request(R"("list_filesystems")"),
      request(R"("list_tables","connection_ref":"pg")"),
      request(R"("list_columns","connection_ref":"pg","schema":"s","table":"t")"),
      request(R"("describe_table","connection_ref":"pg","schema":"s","table":"t")"),
      request(R"("query","connection_ref":"pg","sql":"select \"a\"\n, 'é' -- x","mode":"read","max_rows":10,"timeout_ms":5000)"),
      request(R"("fs_ls","filesystem_ref":"docs","path":"a/b","all":true,"sort":"mtime","glob":"*.md","depth":3,"limit":7,"timeout_ms":9)"),
      request(R"("fs_du","filesystem_ref":"docs","path":"")"),
      request(R"("fs_grep","filesystem_ref":"docs","pattern":"x+","glob":"*.md","max_matches":5,"timeout_ms":100)"),
  };
  // The same command in the other forms a reader must take: tag last, array form, index tags.
  out.push_back(R"({"kind":{"job_id":")" + kJob + R"(","kind":"stop_job"},"command_id":")" + kId +
                R"(","type":"command"})");
  out.push_back(R"(["command",")" + kId + R"(",["stop_job",")" + kJob + R"("]])");
  out.push_back(R"({"type":"command","command_id":"{)" + kId + R"(}","kind":{"kind":1,"job_id":")" + kJob + R"("}})");
  return out;
}

// Frames that must not decode: the probe and the error paths.
std::vector<std::string> broken_frames() {
  return {
      command(R"({"kind":"launch_rockets"})"),
      R"({"type":"command","command_id":")" + kId + R"(","type":"command"})",
      R"({"type":"heartbeat_ack","seq":1} x)",
      R"({"type":"heartbeat","seq":1})",
      R"({"type":"heartbeat_ack","seq":1e400})",
      std::string(130, '[') + std::string(130, ']'),
  };
}

// Outbound frames: what the connector writes.
std::vector<std::string> client_frames() {
  std::vector<protocol::ClientFrame> frames;
  protocol::Enroll enroll;
  enroll.auth.kind = protocol::EnrollAuth::EnrollmentToken{"tok"};
  enroll.connector = {"0.1.31", "host-1", "windows", "x86_64"};
  enroll.capabilities = {"source:postgres", "query:sql", "fs:browse"};
  frames.emplace_back(enroll);
  protocol::Heartbeat beat;
  beat.connector_id = *protocol::Uuid::parse(kId);
  beat.seq = 1;
  frames.emplace_back(beat);
  protocol::CommandAck ack;
  ack.command_id = *protocol::Uuid::parse(kId);
  ack.accepted = false;
  ack.message = "unsupported command (node version 0.1.31)";
  frames.emplace_back(protocol::Report(ack));
  protocol::JobStatus status;
  status.job_id = *protocol::Uuid::parse(kJob);
  status.state = protocol::JobState::Running;
  status.rows_emitted = 42;
  frames.emplace_back(protocol::Report(status));
  protocol::RowBatch batch;
  batch.job_id = *protocol::Uuid::parse(kJob);
  batch.seq = 3;
  batch.columns = {{"id", "int8", "int"}, {"name", "text", std::nullopt}};
  for (int i = 0; i < 40; ++i)
    batch.rows.push_back({protocol::Cell::integer(i), i % 3 ? protocol::Cell::text("row " + std::to_string(i))
                                                            : protocol::Cell::null()});
  batch.rows.push_back({protocol::Cell::float64(1.5e-7), protocol::Cell::bytes({0, 255})});
  frames.emplace_back(protocol::Report(batch));
  protocol::FileChunk chunk;
  chunk.job_id = *protocol::Uuid::parse(kJob);
  chunk.file_id = *protocol::Uuid::parse(kId);
  chunk.relative_path = "a/b.txt";
  chunk.data = protocol::file_data_base64(std::vector<uint8_t>(300, 7));
  chunk.file_size = 300;
  chunk.last = true;
  frames.emplace_back(protocol::Report(chunk));
  std::vector<std::string> out;
  for (const auto& f : frames) {
    std::string json;
    protocol::serialize_client_frame(f, json);
    out.push_back(std::move(json));
  }
  return out;
}

// A command padded with an unknown member to exactly n bytes.
std::string command_of_size(std::size_t n) {
  std::string head = command(R"({"kind":"stop_job","job_id":")" + kJob + R"("})");
  head.pop_back();
  head += R"(,"pad":")";
  std::string tail = "\"}";
  head.append(n - head.size() - tail.size(), 'a');
  return head + tail;
}

void write(const fs::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) {
    std::fprintf(stderr, "cannot write %s\n", p.c_str());
    std::exit(1);
  }
}

std::vector<uint8_t> plain(const std::string& json) {
  std::vector<uint8_t> f{0};
  f.insert(f.end(), json.begin(), json.end());
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  fs::create_directories(root / "frame");
  fs::create_directories(root / "json");

  std::vector<std::pair<std::string, std::string>> texts;  // name, JSON
  int i = 0;
  for (const auto& t : server_frames()) {
    if (!client::decode_server_frame(plain(t))) {
      std::fprintf(stderr, "seed does not decode: %s\n%s\n", t.c_str(), client::decode_server_frame(plain(t)).error().text.c_str());
      return 1;
    }
    texts.emplace_back("server-" + std::to_string(i++), t);
  }
  i = 0;
  for (const auto& t : broken_frames()) texts.emplace_back("broken-" + std::to_string(i++), t);
  i = 0;
  for (const auto& t : client_frames()) texts.emplace_back("client-" + std::to_string(i++), t);
  for (std::size_t n : {255, 256, 4095, 4096, 4097, 8192, 16384, 65536}) {
    std::string t = command_of_size(n);
    if (!client::decode_server_frame(client::encode_json_frame(t))) {
      std::fprintf(stderr, "sized seed %zu does not decode\n", n);
      return 1;
    }
    texts.emplace_back("sized-" + std::to_string(n), std::move(t));
  }

  for (const auto& [name, json] : texts) {
    write(root / "json" / name, std::vector<uint8_t>(json.begin(), json.end()));
    write(root / "frame" / (name + "-plain"), plain(json));
    auto framed = client::encode_json_frame(json);
    if (framed[0] == 1) write(root / "frame" / (name + "-zstd"), framed);
  }
  write(root / "frame" / "empty-zstd", {1});
  write(root / "frame" / "no-format-byte", std::vector<uint8_t>{'{', '}'});
  return 0;
}

// Protocol throughput: encoding a row_batch report and decoding a large command frame, against
// Boost.JSON serialising and parsing the same documents in the same run.
//   pellox-bench-protocol [--rows N] [--seconds S] [--profile-encode]
#include <boost/json/src.hpp>
#include <fmt/format.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/codec.hpp"
#include "protocol/envelope.hpp"
#include "protocol/json.hpp"
#include "protocol/reports.hpp"
#include "protocol/uuid.hpp"

namespace protocol = pellox_channel::protocol;
namespace client = pellox_channel::transport::client;
namespace pj = pellox_channel::protocol::json;

namespace {

volatile std::size_t g_sink = 0;  // keeps results alive

// Runs f repeatedly for at least `seconds`; returns the best MB/s over the runs of `bytes` each.
template <class F>
double best_mbps(std::size_t bytes, double seconds, F&& f) {
  using clock = std::chrono::steady_clock;
  double best = 0;
  auto start = clock::now();
  int runs = 0;
  while (runs < 3 || std::chrono::duration<double>(clock::now() - start).count() < seconds) {
    auto t0 = clock::now();
    f();
    double s = std::chrono::duration<double>(clock::now() - t0).count();
    best = std::max(best, static_cast<double>(bytes) / s / 1e6);
    ++runs;
  }
  return best;
}

protocol::RowBatch make_batch(std::size_t rows) {
  protocol::RowBatch b;
  b.job_id = protocol::Uuid::v4();
  b.seq = 42;
  const char* names[] = {"id", "price", "name", "amount", "created_at", "active", "note", "blob", "city", "qty"};
  const char* types[] = {"bigint", "double precision", "text", "numeric(12,2)", "timestamp", "boolean", "text",
                         "bytea", "varchar(40)", "integer"};
  for (int c = 0; c < 10; ++c) b.columns.push_back({names[c], types[c], std::nullopt});
  b.rows.reserve(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    protocol::Row row;
    row.reserve(10);
    row.push_back(protocol::Cell::integer(static_cast<int64_t>(r) * 7919 - 1000000));
    row.push_back(protocol::Cell::float64(static_cast<double>(r) * 0.37 + 1.0 / 3.0));
    row.push_back(protocol::Cell::text(fmt::format("customer \"{}\" of the north-east region", r)));
    row.push_back(protocol::Cell::decimal(fmt::format("{}.{}", r % 100000, 10 + r % 90)));
    row.push_back(protocol::Cell::timestamp(fmt::format("2024-03-{}T12:34:56.789012", 10 + r % 18)));
    row.push_back(protocol::Cell::boolean(r % 3 == 0));
    row.push_back(r % 4 == 0 ? protocol::Cell::null() : protocol::Cell::text("line one\nline two\ttabbed"));
    row.push_back(protocol::Cell::bytes({static_cast<uint8_t>(r), 0, 255, 17, 42, 128}));
    row.push_back(protocol::Cell::text("Zürich"));
    row.push_back(protocol::Cell::integer(static_cast<int64_t>(r % 1000)));
    b.rows.push_back(std::move(row));
  }
  return b;
}

// A push_local_config command with many connections: a large inbound frame.
std::string make_command(std::size_t connections) {
  std::string out;
  pj::Writer w(out);
  w.begin_object();
  w.key("type");
  w.string("command");
  w.key("command_id");
  protocol::write_uuid(w, protocol::Uuid::v4());
  w.key("kind");
  w.begin_object();
  w.key("kind");
  w.string("push_local_config");
  w.key("connections");
  w.begin_object();
  for (std::size_t i = 0; i < connections; ++i) {
    w.key(fmt::format("warehouse_{}", i));
    w.begin_object();
    w.key("engine");
    w.string(i % 2 ? "postgres" : "mysql");
    w.key("dsn");
    w.string(fmt::format("postgres://reader:s3cr\\et@db-{}.internal:5432/sales?sslmode=require", i));
    w.key("read_only");
    w.boolean(true);
    w.key("max_rows");
    w.u64(10000 + i);
    w.key("timeout_ms");
    w.f64(1500.5);
    w.key("allowed_schemas");
    w.begin_array();
    w.string("public");
    w.string("reporting");
    w.end_array();
    w.end_object();
  }
  w.end_object();
  w.key("filesystems");
  w.begin_object();
  w.key("exports");
  w.begin_object();
  w.key("path");
  w.string("D:\\exports");
  w.end_object();
  w.end_object();
  w.end_object();
  w.end_object();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t rows = 5000;
  double seconds = 2.0;
  bool profile_encode = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--profile-encode")) profile_encode = true;
    if (i + 1 < argc && !std::strcmp(argv[i], "--rows")) rows = std::strtoull(argv[++i], nullptr, 10);
    if (i + 1 < argc && !std::strcmp(argv[i], "--seconds")) seconds = std::strtod(argv[++i], nullptr);
  }

  // Encode: one row_batch report of rows x 10 mixed cells.
  protocol::ClientFrame frame = protocol::Report{make_batch(rows)};
  std::string ours;
  protocol::serialize_client_frame(frame, ours);
  boost::json::value bv = boost::json::parse(ours);
  const std::size_t enc_bytes = ours.size();
  double enc_ours = best_mbps(enc_bytes, seconds, [&] {
    std::string out;
    out.reserve(128);
    protocol::serialize_client_frame(frame, out);
    g_sink = g_sink + out.size();
  });
  if (profile_encode) {
    std::printf("encode row_batch      ours %8.1f MB/s\n", enc_ours);
    return 0;
  }
  double enc_boost = best_mbps(enc_bytes, seconds, [&] {
    std::string out = boost::json::serialize(bv);
    g_sink = g_sink + out.size();
  });
  double enc_framed = best_mbps(enc_bytes, seconds, [&] {
    auto f = client::encode_client_frame(frame);
    g_sink = g_sink + f->size();
  });

  // Decode: a large command frame, as the channel client does it, and the bare reader.
  std::string cmd = make_command(rows);
  std::vector<uint8_t> cmd_frame = client::build_frame(
      client::FrameFormat::Json, std::span(reinterpret_cast<const uint8_t*>(cmd.data()), cmd.size()));
  if (!client::decode_server_frame(cmd_frame)) {
    std::fprintf(stderr, "bench: the command frame does not decode: %s\n",
                 client::decode_server_frame(cmd_frame).error().to_string().c_str());
    return 1;
  }
  const std::size_t dec_bytes = cmd.size();
  double dec_frame = best_mbps(dec_bytes, seconds, [&] {
    auto f = client::decode_server_frame(cmd_frame);
    g_sink = g_sink + f->index();
  });
  pj::Document doc;
  double dec_reader = best_mbps(dec_bytes, seconds, [&] {
    if (!doc.reparse(cmd)) std::abort();
    g_sink = g_sink + doc.root().size();
  });
  double dec_boost = best_mbps(dec_bytes, seconds, [&] {
    boost::json::value v = boost::json::parse(cmd);
    g_sink = g_sink + v.as_object().size();
  });
  // The row batch read back, one row at a time into one reused document.
  std::vector<std::string> row_texts;
  {
    auto d = pj::Document::parse(ours);
    for (pj::ValueRef r : d->root().find("rows")->items()) row_texts.push_back(pj::to_compact(r));
  }
  std::size_t row_bytes = 0;
  for (const auto& t : row_texts) row_bytes += t.size();
  double dec_rows = best_mbps(row_bytes, seconds, [&] {
    for (const auto& t : row_texts) {
      if (!doc.reparse(t)) std::abort();
      g_sink = g_sink + doc.root().size();
    }
  });
  double dec_rows_boost = best_mbps(row_bytes, seconds, [&] {
    boost::json::monotonic_resource mr;
    for (const auto& t : row_texts) {
      boost::json::value v = boost::json::parse(t, &mr);
      g_sink = g_sink + v.as_array().size();
    }
  });

  std::printf("protocol bench: row_batch %zu rows x 10 cells = %zu bytes; command frame %zu bytes\n", rows, enc_bytes,
              dec_bytes);
  std::printf("encode row_batch      ours %8.1f MB/s   boost.json serialize %8.1f MB/s   ratio %.2f (target >= 1.00)\n",
              enc_ours, enc_boost, enc_ours / enc_boost);
  std::printf("encode frame (+zstd)  ours %8.1f MB/s\n", enc_framed);
  std::printf("decode command frame  ours %8.1f MB/s   boost.json parse     %8.1f MB/s   ratio %.2f (target >= 0.50)\n",
              dec_frame, dec_boost, dec_frame / dec_boost);
  std::printf("decode reader only    ours %8.1f MB/s   ratio %.2f\n", dec_reader, dec_reader / dec_boost);
  std::printf("reparse row by row    ours %8.1f MB/s   boost.json parse     %8.1f MB/s   ratio %.2f\n", dec_rows,
              dec_rows_boost, dec_rows / dec_rows_boost);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak RSS %.1f MiB\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
  bool ok = enc_ours >= enc_boost && dec_frame >= 0.5 * dec_boost;
  std::printf("targets %s\n", ok ? "met" : "MISSED");
  return 0;
}

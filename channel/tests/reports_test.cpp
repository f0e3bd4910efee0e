/*
 * Builds report and catalogue records by hand, encodes them with the protocol's JSON writer and
 * compares the output with exact expected text, so a change in member order, spacing or null
 * handling fails a test. Reports pass through report_json, which adds the surrounding object;
 * records nested in a response go through json_of or payload_json, which encode one whole value.
 * Cells are also checked in their debug form, and file data in its base64 form. The tests share
 * nothing but the constant ids below, so they can run in any order.
 */
#include "protocol/reports.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using namespace pellox_channel::protocol;

// The parse results are dereferenced unchecked during static initialisation, so both literals have
// to stay well-formed UUIDs.
const Uuid kJob = *Uuid::parse("0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a5b");
const Uuid kFile = *Uuid::parse("11111111-2222-4333-8444-555555555555");
// Must spell the same id as kJob, in lower case, because the expected strings splice this text in
// where the encoder prints kJob.
const std::string kJobText = "0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a5b";

// The report as the ClientFrame writer lays it out: "type" first, then the report's members.
std::string report_json(const Report& r) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("type");
  w.string("report");
  // encode_members writes into an object that is already open: it adds the "report" tag and the
  // members but no braces, which is why the begin and end calls stand here.
  encode_members(w, r);
  w.end_object();
  return out;
}

// For types whose encode overload writes a complete JSON value, braces included. T is deduced from
// the argument, so a bare braced list cannot be passed here.
template <class T>
std::string json_of(const T& v) {
  std::string out;
  json::Writer w(out);
  encode(w, v);
  return out;
}

// Takes a ResponsePayload by value so that calls can pass a braced alternative such as
// {ResponsePayload::Tables{...}}; the template above could not deduce a type from that.
std::string payload_json(ResponsePayload p) { return json_of(p); }

TEST(ReportEncode, RowBatchGolden) {
  RowBatch b;
  b.job_id = kJob;
  b.seq = 0;
  b.columns = {{"id", "int", "BIGINT"}};
  b.rows = {{Cell::integer(1)}};
  b.last = true;
  // Adjacent raw literals are joined before + applies, so the text after kJobText is a single
  // operand however many source lines it spans. The cursor was never set and is expected as an
  // explicit null.
  EXPECT_EQ(report_json(b), R"({"type":"report","report":"row_batch","job_id":")" + kJobText +
                                R"(","seq":0,"columns":[{"name":"id","source_type":"int","land_type":"BIGINT"}],)"
                                R"("rows":[[{"t":"int","v":1}]],"cursor":null,"last":true})");

  // Ragged rows are written as they are; a row without cells is [].
  RowBatch ragged;
  ragged.job_id = kJob;
  // The largest 64-bit unsigned value has to come out digit for digit; passing through a signed
  // integer or a double would change it.
  ragged.seq = 18446744073709551615ull;
  // An unset land_type drops its key from the column, unlike an unset cursor, which stays as null.
  // Column "a" covers the dropped key, column "b" the written one.
  ragged.columns = {{"a", "text", std::nullopt}, {"b", "int4", "INT"}};
  // Three rows of zero, one and three cells against two columns: the encoder neither pads nor cuts
  // a row to the column count.
  ragged.rows = {{}, {Cell::text("x")}, {Cell::null(), Cell::boolean(false), Cell::integer(-1)}};
  ragged.cursor = Cursor{Cursor::Integer{-17}};
  EXPECT_EQ(report_json(ragged),
            R"({"type":"report","report":"row_batch","job_id":")" + kJobText +
                R"(","seq":18446744073709551615,"columns":[{"name":"a","source_type":"text"},)"
                R"({"name":"b","source_type":"int4","land_type":"INT"}],)"
                R"("rows":[[],[{"t":"text","v":"x"}],[{"t":"null"},{"t":"bool","v":false},{"t":"int","v":-1}]],)"
                R"("cursor":{"kind":"integer","value":-17},"last":false})");
}

TEST(ReportEncode, Cells) {
  const double inf = std::numeric_limits<double>::infinity();
  // Each case pairs a cell with its JSON and its debug form. Whole floats keep a fraction, so 100
  // is written 100.0 and cannot be mistaken for an int cell. JSON has no NaN or infinity, so those
  // become null under the "float" tag, while the debug form still tells them apart.
  const struct {
    Cell cell;
    const char* json;
    const char* form;
  } cases[] = {
      {Cell::null(), R"({"t":"null"})", "Null"},
      {Cell::boolean(true), R"({"t":"bool","v":true})", "Bool(true)"},
      {Cell::integer(5), R"({"t":"int","v":5})", "Int(5)"},
      {Cell::integer(std::numeric_limits<int64_t>::min()), R"({"t":"int","v":-9223372036854775808})",
       "Int(-9223372036854775808)"},
      {Cell::integer(std::numeric_limits<int64_t>::max()), R"({"t":"int","v":9223372036854775807})",
       "Int(9223372036854775807)"},
      {Cell::float64(1.5), R"({"t":"float","v":1.5})", "Float(1.5)"},
      {Cell::float64(100), R"({"t":"float","v":100.0})", "Float(100.0)"},
      {Cell::float64(0.1), R"({"t":"float","v":0.1})", "Float(0.1)"},
      {Cell::float64(1e16), R"({"t":"float","v":1e+16})", "Float(1e+16)"},
      {Cell::float64(1.5e-7), R"({"t":"float","v":1.5e-7})", "Float(1.5e-7)"},
      {Cell::float64(0.0), R"({"t":"float","v":0.0})", "Float(0.0)"},
      {Cell::float64(-0.0), R"({"t":"float","v":-0.0})", "Float(-0.0)"},
      {Cell::float64(std::nan("")), R"({"t":"float","v":null})", "Float(NaN)"},
      {Cell::float64(inf), R"({"t":"float","v":null})", "Float(inf)"},
      {Cell::float64(-inf), R"({"t":"float","v":null})", "Float(-inf)"},
      {Cell::decimal("1.50"), R"({"t":"decimal","v":"1.50"})", R"(Decimal("1.50"))"},
      {Cell::text("a\nb\"c\\"), R"({"t":"text","v":"a\nb\"c\\"})", R"(Text("a\nb\"c\\"))"},
      {Cell::text("é/"), R"({"t":"text","v":"é/"})", R"(Text("é/"))"},
      {Cell::timestamp("2024-01-02 03:04:05"), R"({"t":"timestamp","v":"2024-01-02 03:04:05"})",
       R"(Timestamp("2024-01-02 03:04:05"))"},
      {Cell::bytes({}), R"({"t":"bytes","v":[]})", "Bytes([])"},
      {Cell::bytes({1, 2, 255}), R"({"t":"bytes","v":[1,2,255]})", "Bytes([1, 2, 255])"},
  };
  for (const auto& c : cases) {
    // The debug form labels a failure because the JSON does not identify the case: NaN and both
    // infinities share one text.
    EXPECT_EQ(json_of(c.cell), c.json) << c.form;
    EXPECT_EQ(fmt_cell(c.cell), c.form);
  }
  // Decimals and timestamps carry strings just as text does, so the type tag is what separates
  // them: text "1" and decimal "1" must compare unequal.
  EXPECT_EQ(Cell::decimal("1").type(), CellType::Decimal);
  EXPECT_EQ(Cell::timestamp("t").type(), CellType::Timestamp);
  EXPECT_NE(Cell::text("1"), Cell::decimal("1"));
}

// Short cells go out as one run of text, bytes and long texts member by member: side by side in
// a row they still read as the same form, separators and escapes included, also when pretty.
TEST(ReportEncode, CellsOfEveryKindSideBySide) {
  // Each quote is escaped to a backslash and a quote, so 5000 characters of input become 10000 in
  // the output. The expected text is built by hand here rather than with the writer, which keeps
  // the check independent of the code under test.
  const std::string quotes(5000, '"'), escaped = [] {
    std::string e;
    for (int i = 0; i < 5000; ++i) e += "\\\"";
    return e;
  }();
  // Nothing in this text needs escaping, so its 4096 characters appear unchanged in the output.
  const std::string edge(4096, 'a');
  std::vector<Row> rows = {
      {Cell::bytes({7}), Cell::text(quotes), Cell::integer(1), Cell::text(edge), Cell::decimal("2.5")},
      {Cell::text(quotes + "\n"), Cell::null()}};
  std::string out;
  json::Writer w(out);
  w.begin_object();
  // serialize_rows writes the "rows" key as well as the array, so it needs an open object around
  // it.
  serialize_rows(w, rows);
  w.end_object();
  // The bytes cell comes first and long texts alternate with short cells, so a comma lost or
  // doubled where one way of writing gives way to the other shows up here. The newline after the
  // quotes must appear as the two characters \n.
  EXPECT_EQ(out, R"({"rows":[[{"t":"bytes","v":[7]},{"t":"text","v":")" + escaped + R"("},{"t":"int","v":1},)"
                     R"({"t":"text","v":")" + edge + R"("},{"t":"decimal","v":"2.5"}],)"
                     R"([{"t":"text","v":")" + escaped + R"(\n"},{"t":"null"}]]})");
  std::string pretty;
  // The second argument turns on indentation: two spaces per level and one member per line. Cells
  // written as a single run of text must follow that layout too, including the comma between
  // neighbours.
  json::Writer p(pretty, true);
  p.begin_array();
  encode(p, Cell::integer(3));
  encode(p, Cell::text("x"));
  p.end_array();
  EXPECT_EQ(pretty, "[\n  {\n    \"t\": \"int\",\n    \"v\": 3\n  },\n  {\n    \"t\": \"text\",\n    \"v\": \"x\"\n  }\n]");
}

TEST(ReportEncode, StatusAckResponseGolden) {
  // Both optionals are unset, and a status keeps their keys with null values instead of dropping
  // them.
  JobStatus bare{kJob, JobState::Running, 12, std::nullopt, std::nullopt};
  EXPECT_EQ(report_json(bare), R"({"type":"report","report":"job_status","job_id":")" + kJobText +
                                   R"(","state":"running","rows_emitted":12,"cursor":null,"message":null})");
  // A keyset cursor without keys is still a cursor: it is written with an empty "keys" array, not
  // as null.
  JobStatus full{kJob, JobState::Failed, 0, Cursor{Cursor::Keyset{{}}}, "boom"};
  EXPECT_EQ(report_json(full), R"({"type":"report","report":"job_status","job_id":")" + kJobText +
                                   R"(","state":"failed","rows_emitted":0,"cursor":{"kind":"keyset","keys":[]},)"
                                   R"("message":"boom"})");
  // These names are the wire values of "state", so renaming an enumerator must not alter them.
  const std::pair<JobState, const char*> states[] = {{JobState::Accepted, "accepted"}, {JobState::Running, "running"},
                                                     {JobState::Completed, "completed"}, {JobState::Failed, "failed"},
                                                     {JobState::Stopped, "stopped"}};
  for (auto [s, name] : states) EXPECT_EQ(job_state_name(s), name);

  // The expected text contains a parenthesis directly followed by a quote, which would end a plain
  // raw string early; the j delimiter prevents that.
  EXPECT_EQ(report_json(CommandAck{kJob, false, "unsupported command (node version 0.1.31)"}),
            R"({"type":"report","report":"command_ack","command_id":")" + kJobText +
                R"j(","accepted":false,"message":"unsupported command (node version 0.1.31)"})j");
  EXPECT_EQ(report_json(CommandAck{kJob, true, std::nullopt}),
            R"({"type":"report","report":"command_ack","command_id":")" + kJobText + R"(","accepted":true,"message":null})");

  // A response writes both "payload" and "error", with null for the one that is unset. This case
  // carries an error, the next a payload.
  EXPECT_EQ(report_json(NodeResponse{kJob, std::nullopt, "no such connection"}),
            R"({"type":"report","report":"response","request_id":")" + kJobText +
                R"(","payload":null,"error":"no such connection"})");
  NodeResponse ok{kJob, ResponsePayload{ResponsePayload::Connections{{"pg", "my"}}}, std::nullopt};
  EXPECT_EQ(report_json(ok), R"({"type":"report","report":"response","request_id":")" + kJobText +
                                 R"(","payload":{"kind":"connections","connections":["pg","my"]},"error":null})");
}

TEST(ReportEncode, FileChunk) {
  // An empty file still yields a chunk: offset 0, empty data, size 0 and last set. The data member
  // holds base64 text, so the caller encodes the bytes before building the chunk.
  FileChunk empty{kJob, kFile, "a/b.txt", 0, file_data_base64({}), 0, true};
  EXPECT_EQ(report_json(empty), R"({"type":"report","report":"file_chunk","job_id":")" + kJobText +
                                    R"(","file_id":"11111111-2222-4333-8444-555555555555","relative_path":"a/b.txt",)"
                                    R"("offset":0,"data":"","file_size":0,"last":true})");
  const std::vector<uint8_t> four = {0xde, 0xad, 0xbe, 0xef};
  // The first three bytes, de ad be, fill one group and give 3q2+; the single byte ef left over
  // gives 7w and two padding characters.
  EXPECT_EQ(file_data_base64(four), "3q2+7w==");
  // Lengths 0 to 6 cover each remainder modulo 3 twice or more: remainder 0 has no padding, 1 has
  // two characters and 2 has one.
  const std::pair<std::string, std::string> rfc4648[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}};
  for (const auto& [in, out] : rfc4648)
    EXPECT_EQ(file_data_base64({reinterpret_cast<const uint8_t*>(in.data()), in.size()}), out);
  // These 24 bits split into the values 62, 63, 62, 63, which pins the standard alphabet with +
  // and / rather than the URL variant with - and _.
  const std::vector<uint8_t> slash_plus = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(file_data_base64(slash_plus), "+/+/");
}

// A piece larger than one encoding block keeps a single padding at the very end.
TEST(ReportEncode, LargeFilePiece) {
  // Two blocks of 3145728 bytes plus 4 more make 6291460 bytes. A block's length divides by 3, so
  // it encodes without padding; the last 4 bytes leave a remainder of 1, which needs two padding
  // characters.
  std::vector<uint8_t> piece((3u << 20) * 2 + 4);
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<uint8_t>(i * 7);
  const std::string b64 = file_data_base64(piece);
  // 6291460 bytes round up to 2097154 groups, hence 8388616 characters. This is an ASSERT because
  // the checks below index relative to that size.
  ASSERT_EQ(b64.size(), 4 * ((piece.size() + 2) / 3));
  // find returns the first padding character, so a block padded in the middle of the text would be
  // caught as well as a wrong ending.
  EXPECT_EQ(b64.find('='), b64.size() - 2);
  EXPECT_EQ(b64.find('\n'), std::string::npos);
  const std::size_t mid = (3u << 20) / 3 * 4;  // first character of the second block
  // Three bytes from the start of the second block form a complete group, so encoding them alone
  // must give the same four characters as the large text has at position 4194304.
  const std::vector<uint8_t> tail(piece.begin() + (3u << 20), piece.begin() + (3u << 20) + 3);
  EXPECT_EQ(b64.substr(mid, 4), file_data_base64(tail));
}

TEST(ReportEncode, CatalogueRecords) {
  // An unset pk_position is written as null, while the optional members after it, from "unique" to
  // "comment", disappear when unset. The full column below shows their order.
  ColumnDescription bare{"id", "int4", false, true, std::nullopt};
  EXPECT_EQ(json_of(bare), R"({"name":"id","data_type":"int4","nullable":false,"cursor_candidate":true,"pk_position":null})");
  ColumnDescription full{"n", "numeric", true, false, 1u, true, "0", 20, 10, 2, false, true, "note"};
  EXPECT_EQ(json_of(full), R"({"name":"n","data_type":"numeric","nullable":true,"cursor_candidate":false,"pk_position":1,)"
                           R"("unique":true,"default":"0","max_length":20,"numeric_precision":10,"numeric_scale":2,)"
                           R"("identity":false,"generated":true,"comment":"note"})");

  TableDescription t;
  t.schema = "public";
  t.name = "orders";
  // A negative row estimate is passed through as it is, neither clamped nor turned into null.
  t.approx_rows = -1;
  t.columns = {bare};
  t.indexes = {{"orders_pkey", true, true, {"id"}, "btree"}, {"ix", false, false, {"a", "b"}, std::nullopt}};
  // The last optional is unset and leaves no key, so the object ends after "on_delete".
  t.foreign_keys = {{"fk", {"cust"}, "public", "customers", {"id"}, "CASCADE", std::nullopt}};
  t.check_constraints = {{"positive", "(qty > 0)"}};
  EXPECT_EQ(payload_json({ResponsePayload::TableDescription{t}}),
            R"({"kind":"table_description","table":{"schema":"public","name":"orders","approx_rows":-1,)"
            R"("columns":[{"name":"id","data_type":"int4","nullable":false,"cursor_candidate":true,"pk_position":null}],)"
            R"("indexes":[{"name":"orders_pkey","unique":true,"primary":true,"columns":["id"],"kind":"btree"},)"
            R"({"name":"ix","unique":false,"primary":false,"columns":["a","b"]}],)"
            R"("foreign_keys":[{"name":"fk","columns":["cust"],"ref_schema":"public","ref_table":"customers",)"
            R"j("ref_columns":["id"],"on_delete":"CASCADE"}],"check_constraints":[{"name":"positive","definition":"(qty > 0)"}]}})j");
  // Once set, "comment" appears after the name and "size_bytes" after "approx_rows", not at the
  // end. The emptied lists keep their keys with [].
  t.comment = "c";
  t.size_bytes = 8192;
  t.columns.clear();
  t.indexes.clear();
  t.foreign_keys.clear();
  t.check_constraints.clear();
  EXPECT_EQ(json_of(t), R"({"schema":"public","name":"orders","comment":"c","approx_rows":-1,"size_bytes":8192,)"
                        R"("columns":[],"indexes":[],"foreign_keys":[],"check_constraints":[]})");

  EXPECT_EQ(payload_json({ResponsePayload::Tables{{{"public", "t", 42}}}}),
            R"({"kind":"tables","tables":[{"schema":"public","name":"t","approx_rows":42}]})");
  EXPECT_EQ(payload_json({ResponsePayload::Columns{}}), R"({"kind":"columns","columns":[]})");
  EXPECT_EQ(payload_json({ResponsePayload::Filesystems{{"docs"}}}), R"({"kind":"filesystems","filesystems":["docs"]})");

  // An unset rows_affected is written as null; the case below with 0 shows that zero is a count
  // and stays distinct from it.
  QueryResult q{{{"x", "int4", "INT"}}, {{Cell::integer(1)}}, true, std::nullopt};
  EXPECT_EQ(payload_json({ResponsePayload::QueryResult{q}}),
            R"({"kind":"query_result","result":{"columns":[{"name":"x","source_type":"int4","land_type":"INT"}],)"
            R"("rows":[[{"t":"int","v":1}]],"truncated":true,"rows_affected":null}})");
  EXPECT_EQ(json_of(QueryResult{{}, {}, false, 0}), R"({"columns":[],"rows":[],"truncated":false,"rows_affected":0})");
}

TEST(ReportEncode, FilesystemRecords) {
  // An unset size or modification time drops its key, but zero is a value: entry "o" keeps
  // "size_bytes":0. Times before the epoch, such as -5, stay negative.
  FsListing l{{{"a.txt", "d/a.txt", FsKind::File, 3u, -5}, {"d", "d", FsKind::Dir, std::nullopt, std::nullopt},
               {"l", "l", FsKind::Symlink, std::nullopt, 7}, {"o", "o", FsKind::Other, 0u, std::nullopt}},
              false};
  EXPECT_EQ(payload_json({ResponsePayload::FsListing{l}}),
            R"({"kind":"fs_listing","listing":{"entries":[)"
            R"({"name":"a.txt","path":"d/a.txt","kind":"file","size_bytes":3,"mtime_epoch_secs":-5},)"
            R"({"name":"d","path":"d","kind":"dir"},{"name":"l","path":"l","kind":"symlink","mtime_epoch_secs":7},)"
            R"({"name":"o","path":"o","kind":"other","size_bytes":0}],"truncated":false}})");

  FsSummary s{1, 2, 3, false, std::nullopt, {{"big.bin", 3}}, {{"bin", 1, 3}}, 4};
  EXPECT_EQ(payload_json({ResponsePayload::FsSummary{s}}),
            R"({"kind":"fs_summary","summary":{"file_count":1,"dir_count":2,"total_bytes":3,"truncated":false,)"
            R"("largest":[{"path":"big.bin","size_bytes":3}],"by_extension":[{"extension":"bin","count":1,"bytes":3}],)"
            R"("max_depth":4}})");
  // The reason gets a key only when set, and it then sits directly after "truncated", ahead of the
  // lists.
  s.truncated = true;
  s.truncated_reason = "time budget";
  s.largest.clear();
  s.by_extension.clear();
  EXPECT_EQ(json_of(s), R"({"file_count":1,"dir_count":2,"total_bytes":3,"truncated":true,)"
                        R"("truncated_reason":"time budget","largest":[],"by_extension":[],"max_depth":4})");

  FsGrepResult g{{{"a.md", 18446744073709551615ull, "TODO: \x01"}}, 10, 1, false};
  EXPECT_EQ(payload_json({ResponsePayload::FsGrepResult{g}}),
            R"({"kind":"fs_grep_result","result":{"matches":[{"path":"a.md","line_number":18446744073709551615,)"
            R"("line":"TODO: \u0001"}],"files_scanned":10,"files_matched":1,"truncated":false}})");
}

}  // namespace

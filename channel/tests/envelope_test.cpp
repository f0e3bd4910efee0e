/*
 * Pins the wire protocol in both directions. Server text goes through deserialize_server_frame and
 * is compared by its diagnostic form or its exact error; client frames are serialized and compared
 * with literal JSON. The codec tests then add the outer layer, one format byte followed by plain
 * or zstd-compressed JSON, and check that errors from the inner layer come through with a codec
 * prefix. The last test holds the combined inbound read to the same answers as the separate decode
 * and id probe. The fixed ids and the small formatting helpers are shared by these tests.
 */
#include "protocol/envelope.hpp"
#include "transport/client.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace pellox_channel::protocol;
namespace client = pellox_channel::transport::client;

// Written in lowercase with hyphens, because the expected texts splice it in directly and must
// match what the formatter and the encoder print.
const std::string kId = "0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a5b";
const std::string kJob = "11111111-2222-4333-8444-555555555555";
// Depends on kId being initialised first. Within one source file, namespace-scope objects
// initialise in the order they are written, so this line has to stay below kId.
const Uuid kUuid = *Uuid::parse(kId);

// Folds both outcomes into one string, so the tables can compare a decoded frame and a failure in
// the same way. The "error: " prefix keeps a failure from being mistaken for a diagnostic form.
std::string form_of(const std::string& text) {
  auto r = deserialize_server_frame(text);
  if (!r) return "error: " + r.error();
  return fmt_server_frame(*r);
}

struct Case {
  std::string text;
  std::string expected;  // diagnostic form, or "error: " and the exact text
};

TEST(ServerFrameDecode, Accepted) {
  // Shared by three inputs: one without credential and reason, one with both set to null, and the
  // array form with nulls in their places. They must be indistinguishable after decoding.
  const std::string ack_none = "EnrollAck(EnrollAck { accepted: true, connector_id: " + kId +
                               ", credential: None, heartbeat_interval_secs: 30, reason: None })";
  const Case cases[] = {
      {R"({"type":"heartbeat_ack","seq":7})", "HeartbeatAck(HeartbeatAck { seq: 7 })"},
      {R"({"seq":3,"type":"heartbeat_ack"})", "HeartbeatAck(HeartbeatAck { seq: 3 })"},
      {R"(["heartbeat_ack",3])", "HeartbeatAck(HeartbeatAck { seq: 3 })"},
      {" \t\r\n{\"type\":\"heartbeat_ack\",\"seq\":18446744073709551615} \n\r\t ",
       "HeartbeatAck(HeartbeatAck { seq: 18446744073709551615 })"},
      {R"({"type":"heartbeat_ack","other":{"a":[1,[2,{"b":[]}]],"c":null},"seq":1,"other2":"x"})",
       "HeartbeatAck(HeartbeatAck { seq: 1 })"},
      {R"({"type":"heartbeat_ack","seq":1,"big":1e400,"small":-1e400})", "HeartbeatAck(HeartbeatAck { seq: 1 })"},
      {R"({"type":"enroll_ack","accepted":true,"connector_id":")" + kId + R"(","heartbeat_interval_secs":30})", ack_none},
      {R"({"type":"enroll_ack","accepted":true,"connector_id":")" + kId +
           R"(","credential":null,"reason":null,"heartbeat_interval_secs":30})",
       ack_none},
      {R"(["enroll_ack",true,")" + kId + R"(",null,30,null])", ack_none},
      {R"({"type":"enroll_ack","accepted":false,"connector_id":")" + kId +
           R"(","heartbeat_interval_secs":4294967295,"reason":"token \"used\""})",
       "EnrollAck(EnrollAck { accepted: false, connector_id: " + kId +
           R"(, credential: None, heartbeat_interval_secs: 4294967295, reason: Some("token \"used\"") }))"},
      {R"({"type":"command","command_id":")" + kId + R"(","kind":{"kind":"stop_job","job_id":")" + kJob + R"("}})",
       "Command(Command { command_id: " + kId + ", kind: StopJob { job_id: " + kJob + " } })"},
      {R"({"kind":["stop_job",")" + kJob + R"("],"type":"command","command_id":")" + kId + R"("})",
       "Command(Command { command_id: " + kId + ", kind: StopJob { job_id: " + kJob + " } })"},
      {R"(["command",")" + kId + R"(",{"kind":"stop_job","job_id":")" + kJob + R"("}])",
       "Command(Command { command_id: " + kId + ", kind: StopJob { job_id: " + kJob + " } })"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_of(c.text), c.expected) << c.text;
}

// The id may be uppercase, without hyphens, in braces or behind a urn:uuid: prefix. The four
// spellings must decode to the same Uuid, which is why the value is compared and not its text.
TEST(ServerFrameDecode, UuidTextForms) {
  const std::string forms[] = {"0190A0B1-C2D3-7E4F-8A9B-0C1D2E3F4A5B", "0190a0b1c2d37e4f8a9b0c1d2e3f4a5b",
                               "{0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a5b}", "urn:uuid:0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a5b"};
  for (const auto& f : forms) {
    auto r = deserialize_server_frame(R"({"type":"command","command_id":")" + f +
                                      R"(","kind":{"kind":"stop_job","job_id":")" + kJob + R"("}})");
    ASSERT_TRUE(r) << f << ": " << r.error();
    EXPECT_EQ(std::get<Command>(*r).command_id, kUuid) << f;
  }
  // Dropping the first digit leaves 35 characters, which fits none of the accepted spellings. The
  // error arises inside the record, so it must carry no " at line " suffix; the wording after the
  // prefix is left open.
  auto short_id = deserialize_server_frame(R"({"type":"command","command_id":")" + kId.substr(1) +
                                           R"(","kind":{"kind":"stop_job","job_id":")" + kJob + R"("}})");
  ASSERT_FALSE(short_id);
  EXPECT_TRUE(short_id.error().starts_with("UUID parsing failed: ")) << short_id.error();
  EXPECT_EQ(short_id.error().find(" at line "), std::string::npos) << short_id.error();
}

TEST(ServerFrameDecode, Errors) {
  // Members of a valid enroll_ack, reused to build broken ones. One case below calls substr(16) on
  // it, which cuts exactly the 16 characters of "accepted":true, with its comma, so that a wrongly
  // typed accepted can take its place. Changing the start of this text means changing that number.
  const std::string good_ack = R"("accepted":true,"connector_id":")" + kId + R"(","heartbeat_interval_secs":30)";
  // Columns count from 1 and name the character the reader had reached. In {"type":"heartbeat"}
  // the opening part takes 8 characters and the quoted tag 11, so the unknown variant is reported
  // at column 19, its closing quote. A repeated tag is reported at the closing quote of the second
  // name: 23 characters, a comma and the 6 of "type" give 30.
  const Case cases[] = {
      // Read straight from the text: with a position.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"({"type":"heartbeat_ack","seq":1} x)", "trailing characters at line 1 column 34"},
      {"{\"type\":\"heartbeat_ack\",\n\"seq\":1}\n}", "trailing characters at line 3 column 1"},
      {R"({"type":"heartbeat_ack","type":"command"})", "duplicate field `type` at line 1 column 30"},
      {R"({"type":"heartbeat"})",
       "unknown variant `heartbeat`, expected one of `enroll_ack`, `command`, `heartbeat_ack` at line 1 column 19"},
      {R"({"type":"Heartbeat_Ack","seq":1})",
       "unknown variant `Heartbeat_Ack`, expected one of `enroll_ack`, `command`, `heartbeat_ack` at line 1 column 23"},
      {R"({"type":0,"seq":1})", "invalid type: integer `0`, expected variant identifier at line 1 column 9"},
      {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
      {R"({"seq":1})", "missing field `type` at line 1 column 9"},
      {R"("hello")", R"(invalid type: string "hello", expected internally tagged enum ServerFrame at line 1 column 7)"},
      {"42", "invalid type: integer `42`, expected internally tagged enum ServerFrame at line 1 column 2"},
      {R"({"type":"heartbeat_ack")", "EOF while parsing an object at line 1 column 23"},
      // Inside the records: no position.
      {R"({"type":"heartbeat_ack","seq":3,"seq":4})", "duplicate field `seq`"},
      {R"({"type":"heartbeat_ack"})", "missing field `seq`"},
      {R"({"type":"heartbeat_ack","seq":-1})", "invalid value: integer `-1`, expected u64"},
      // Beyond the double range is still a floating-point number.
      {R"({"type":"heartbeat_ack","seq":1e400})", "invalid type: floating point `inf`, expected u64"},
      {R"({"type":"heartbeat_ack","seq":-1e400})", "invalid type: floating point `-inf`, expected u64"},
      {R"({"type":"enroll_ack","accepted":false,"heartbeat_interval_secs":0})", "missing field `connector_id`"},
      {R"({"type":"enroll_ack"})", "missing field `accepted`"},
      {R"({"type":"enroll_ack","accepted":true,"connector_id":")" + kId + R"(","heartbeat_interval_secs":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"enroll_ack","accepted":true,"connector_id":")" + kId + R"(","heartbeat_interval_secs":30.0})",
       "invalid type: floating point `30.0`, expected u32"},
      {R"({"type":"enroll_ack","accepted":true,"connector_id":")" + kId + R"(","heartbeat_interval_secs":"30"})",
       R"(invalid type: string "30", expected u32)"},
      {R"({"type":"enroll_ack","accepted":"yes",)" + good_ack.substr(16) + "}",
       R"(invalid type: string "yes", expected a boolean)"},
      {R"({"type":"enroll_ack",)" + good_ack + R"(,"credential":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"enroll_ack","accepted":true,"connector_id":7,"heartbeat_interval_secs":30})",
       "invalid type: integer `7`, expected a formatted UUID string"},
      {R"(["enroll_ack",true,")" + kId + R"(",null,30])",
       "invalid length 4, expected struct EnrollAck with 5 elements"},
      {R"(["enroll_ack",true,")" + kId + R"(",null,30,null,1])", "invalid length 6, expected 5 elements in sequence"},
      {R"(["heartbeat_ack"])", "invalid length 0, expected struct HeartbeatAck with 1 element"},
      {R"({"type":"command","command_id":")" + kId + R"("})", "missing field `kind`"},
      {R"(["command",")" + kId + R"("])", "invalid length 1, expected struct Command with 2 elements"},
      // A record error wins over trailing characters; a good record then fails on them.
      {R"({"type":"heartbeat_ack"} x)", "missing field `seq`"},
      {R"(["heartbeat_ack",1,2]])", "invalid length 2, expected 1 element in sequence"},
      {R"("x" y)", R"(invalid type: string "x", expected internally tagged enum ServerFrame at line 1 column 3)"},
      {R"({"type":"heartbeat_ack","seq":1,"s":"}]\""}})", "trailing characters at line 1 column 44"},
  };
  // The expected texts in this table leave out the "error: " prefix that form_of puts in front, so
  // it is added here.
  for (const auto& c : cases) EXPECT_EQ(form_of(c.text), "error: " + c.expected) << c.text;
}

TEST(ServerFrameDecode, EmptyArrayHasNoTag) {
  auto r = deserialize_server_frame("[]");
  ASSERT_FALSE(r);
  // Just the start of the message is compared, so the column reported for an empty array is not
  // fixed here.
  EXPECT_TRUE(r.error().starts_with("missing field `type` at line 1 column ")) << r.error();
}

// The enclosing object counts as a level: with 126 arrays inside it the depth is 127 and the text
// is accepted, with 127 arrays it is 128 and refused. The nested arrays sit in a member the frame
// does not know, so the limit holds for skipped content too.
TEST(ServerFrameDecode, NestingLimit) {
  const std::string pad127 = R"({"type":"heartbeat_ack","seq":1,"x":)" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_EQ(form_of(pad127), "HeartbeatAck(HeartbeatAck { seq: 1 })");
  const std::string pad128 = R"({"type":"heartbeat_ack","seq":1,"x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  auto r = deserialize_server_frame(pad128);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("recursion limit exceeded at line 1 column ")) << r.error();
}

TEST(ServerFrameForm, SecretsMasked) {
  auto ack = deserialize_server_frame(R"({"type":"enroll_ack","accepted":true,"connector_id":")" + kId +
                                      R"(","credential":"s3cr3t-cred","heartbeat_interval_secs":0})");
  ASSERT_TRUE(ack) << ack.error();
  const std::string form = fmt_server_frame(*ack);
  EXPECT_EQ(form, "EnrollAck(EnrollAck { accepted: true, connector_id: " + kId + ", credential: Some(" +
                      std::string(json::kMask) + "), heartbeat_interval_secs: 0, reason: None })");
  // Masking applies to the printed form alone. The decoded frame must keep the real credential,
  // since the code that receives it needs the value.
  EXPECT_EQ(std::get<EnrollAck>(*ack).credential, std::optional<std::string>("s3cr3t-cred"));

  // The sensitive values sit at different depths: inside the connection string, beside it, and one
  // object further down. Masking therefore has to follow the nested configuration and not stop at
  // its first level.
  auto push = deserialize_server_frame(
      R"({"type":"command","command_id":")" + kId +
      R"(","kind":{"kind":"push_local_config","connections":{"pg":{"dsn":"postgres://u:hunter2@h/db","password":"pw-42",)"
      R"("nested":{"password":"pw-43"}}},"filesystems":{"docs":{"path":"/srv/docs"}}}})");
  ASSERT_TRUE(push) << push.error();
  const std::string push_form = fmt_server_frame(*push);
  EXPECT_TRUE(push_form.starts_with("Command(Command { command_id: " + kId)) << push_form;
  for (const char* secret : {"hunter2", "pw-42", "pw-43"})
    EXPECT_EQ(push_form.find(secret), std::string::npos) << push_form;
  // An ordinary value must still be readable, otherwise a form that hid the whole configuration
  // would pass the checks above.
  EXPECT_NE(push_form.find("/srv/docs"), std::string::npos) << push_form;
}

// ---------------------------------------------------------------------------------------------
// Outbound

std::string json_of(const ClientFrame& f) {
  // The frame is written into a fresh string, so what is returned holds this one frame and nothing
  // from an earlier call.
  std::string out;
  serialize_client_frame(f, out);
  return out;
}

Enroll token_enroll() {
  return Enroll{kProtocolVersion, EnrollAuth{EnrollAuth::EnrollmentToken{"tok-1"}},
                ConnectorInfo{"0.1.31", "HOST-1", "windows", "x86_64"},
                {"source:postgres", "query:sql", "fs:browse"}};
}

// Compares whole strings, so member order, number format and the treatment of empty values are
// fixed along with the content. Reordering members in the encoder breaks this even though a JSON
// parser would see no difference.
TEST(ClientFrameEncode, Golden) {
  EXPECT_EQ(json_of(token_enroll()),
            R"({"type":"enroll","protocol_version":1,"auth":{"kind":"enrollment_token","token":"tok-1"},)"
            R"("connector":{"version":"0.1.31","hostname":"HOST-1","os":"windows","arch":"x86_64"},)"
            R"("capabilities":["source:postgres","query:sql","fs:browse"]})");
  // The quote inside the credential must come out escaped, and an empty capability list must be
  // written as [] and not left out.
  Enroll cred{kProtocolVersion, EnrollAuth{EnrollAuth::ConnectorCredential{kUuid, "c\"1"}},
              ConnectorInfo{"v", "h", "o", "a"}, {}};
  EXPECT_EQ(json_of(cred), R"({"type":"enroll","protocol_version":1,"auth":{"kind":"connector_credential","connector_id":")" +
                               kId + R"(","credential":"c\"1"},"connector":{"version":"v","hostname":"h","os":"o","arch":"a"},)"
                               R"("capabilities":[]})");

  // The largest uint64 has to appear with its exact digits; going through a double would round it
  // to 18446744073709551616.
  EXPECT_EQ(json_of(Heartbeat{kUuid, 18446744073709551615ull, true, {}}),
            R"({"type":"heartbeat","connector_id":")" + kId + R"(","seq":18446744073709551615,"healthy":true,"active_jobs":[]})");
  EXPECT_EQ(json_of(Heartbeat{kUuid, 1, false, {kUuid, *Uuid::parse(kJob)}}),
            R"({"type":"heartbeat","connector_id":")" + kId + R"(","seq":1,"healthy":false,"active_jobs":[")" + kId +
                R"(",")" + kJob + R"("]})");

  // Reports carry two tags: type is "report" for both kinds, and the report member tells an
  // acknowledgement from a response.
  EXPECT_EQ(json_of(CommandAck{kUuid, true, "ok"}),
            R"({"type":"report","report":"command_ack","command_id":")" + kId + R"(","accepted":true,"message":"ok"})");
  // An absent payload is written as an explicit null, so the member is present in this report as
  // well.
  EXPECT_EQ(json_of(NodeResponse{kUuid, std::nullopt, "boom"}),
            R"({"type":"report","report":"response","request_id":")" + kId + R"(","payload":null,"error":"boom"})");
}

// ---------------------------------------------------------------------------------------------
// Frames

std::vector<uint8_t> json_frame(std::string_view json) {
  // Frames the text as it stands, without going through a client message, so the tests can wrap
  // malformed JSON too. The bytes are passed as a view of json, which therefore has to stay alive
  // until the call returns.
  return client::build_frame(client::FrameFormat::Json, {reinterpret_cast<const uint8_t*>(json.data()), json.size()});
}

// Two hundred rows of similar text make the JSON far larger than the compression threshold and
// easy to compress. The second column has no mapped type, so the batch also carries an empty
// optional.
RowBatch big_batch() {
  RowBatch b;
  b.job_id = kUuid;
  b.columns = {{"id", "int8", "BIGINT"}, {"name", "text", std::nullopt}};
  for (int i = 0; i < 200; ++i) b.rows.push_back({Cell::integer(i), Cell::text("row number " + std::to_string(i))});
  b.last = true;
  return b;
}

TEST(ClientFrameCodec, SmallFramesGoOutAsJson) {
  const ClientFrame hb = Heartbeat{kUuid, 1, true, {}};
  auto frame = client::encode_client_frame(hb);
  ASSERT_TRUE(frame);
  ASSERT_FALSE(frame->empty());
  // Format byte 0 stands for plain JSON, and what follows it must be the serialized text byte for
  // byte.
  EXPECT_EQ((*frame)[0], 0);
  EXPECT_EQ(std::string(frame->begin() + 1, frame->end()), json_of(hb));
}

// Format byte 1 marks a compressed payload. decode_frame_json undoes just the framing and
// compression, so the result is compared with the JSON text and not with a decoded message.
TEST(ClientFrameCodec, LargeFramesCompressAndRoundTrip) {
  const ClientFrame batch = big_batch();
  auto frame = client::encode_client_frame(batch);
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)[0], 1);
  const std::string json = json_of(batch);
  EXPECT_LT(frame->size(), json.size());
  auto back = client::decode_frame_json(*frame);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, json);
}

// Compression starts at 256 bytes of JSON, whatever the message.
TEST(ClientFrameCodec, CompressionThreshold) {
  // Measures the acknowledgement with an empty message, 122 bytes here. Since the letter a needs
  // no escaping, n - base of them give exactly n bytes of JSON: 133 for 255 and 134 for 256. The
  // assertion on the size below guards that arithmetic.
  const std::size_t base = json_of(CommandAck{kUuid, false, ""}).size();
  for (const std::size_t n : {std::size_t{255}, std::size_t{256}}) {
    const ClientFrame ack = CommandAck{kUuid, false, std::string(n - base, 'a')};
    ASSERT_EQ(json_of(ack).size(), n);
    auto frame = client::encode_client_frame(ack);
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)[0], n == 255 ? 0 : 1) << n;
    auto back = client::decode_frame_json(*frame);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, json_of(ack));
  }
}

TEST(ServerFrameCodec, DecodesPlainAndCompressed) {
  auto plain = client::decode_server_frame(json_frame(R"({"type":"heartbeat_ack","seq":7})"));
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_EQ(std::get<HeartbeatAck>(*plain), HeartbeatAck{7});

  // The 2000 filler characters push the text over the compression threshold. Asserting format byte
  // 1 makes sure the decoder is really given a compressed frame. The seq stands after the filler,
  // so the payload has to be unpacked to its end.
  const std::string padded = R"({"type":"heartbeat_ack","pad":")" + std::string(2000, 'p') + R"(","seq":9})";
  const auto zframe = client::encode_json_frame(padded);
  ASSERT_EQ(zframe[0], 1);
  auto packed = client::decode_server_frame(zframe);
  ASSERT_TRUE(packed) << packed.error().to_string();
  EXPECT_EQ(std::get<HeartbeatAck>(*packed), HeartbeatAck{9});

  auto cmd = client::decode_server_frame(json_frame(R"({"type":"command","command_id":")" + kId +
                                                    R"(","kind":{"kind":"request","verb":{"verb":"list_connections"}}})"));
  ASSERT_TRUE(cmd) << cmd.error().to_string();
  EXPECT_EQ(std::get<Command>(*cmd).command_id, kUuid);
  // A request command nests three choices: the frame is a Command, its kind is a NodeRequest and
  // its verb is ListConnections. std::get throws if one of the outer two was decoded as something
  // else.
  EXPECT_TRUE(std::holds_alternative<ListConnections>(std::get<NodeRequest>(std::get<Command>(*cmd).kind).verb));
}

TEST(ServerFrameCodec, FailuresAreCodecErrors) {
  // An empty expected text means the frame must decode, which is the case for a newline after the
  // JSON. The first two rows differ: no bytes at all is an empty frame, while a lone format byte
  // is a frame with empty JSON. 0x7B is the character {, so JSON sent without its format byte is
  // reported as an unknown tag. Columns count from the JSON and leave the format byte out.
  const std::pair<std::vector<uint8_t>, std::string> cases[] = {
      {{}, "frame codec error: empty frame"},
      {{0}, "frame codec error: EOF while parsing a value at line 1 column 0"},
      {{0x7B, '}'}, "frame codec error: unknown frame format tag 0x7B"},
      {json_frame(R"({"type":"heartbeat"})"),
       "frame codec error: unknown variant `heartbeat`, expected one of `enroll_ack`, `command`, `heartbeat_ack` at line 1 column 19"},
      {json_frame(R"({"type":"heartbeat_ack","seq":3,"seq":4})"), "frame codec error: duplicate field `seq`"},
      {json_frame("{\"type\":\"heartbeat_ack\",\"seq\":1}\n"), ""},
      {json_frame(R"({"type":"heartbeat_ack","seq":1}x)"), "frame codec error: trailing characters at line 1 column 33"},
  };
  for (const auto& [bytes, text] : cases) {
    auto r = client::decode_server_frame(bytes);
    if (text.empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, client::ChannelError::Kind::Codec);
    EXPECT_EQ(r.error().to_string(), text);
  }
  // Format byte 1 followed by bytes that are not zstd data. The part after the prefix is not
  // compared, so its wording may change.
  auto zbad = client::decode_server_frame(std::vector<uint8_t>{1, 'n', 'o', 't', 'z'});
  ASSERT_FALSE(zbad);
  EXPECT_TRUE(zbad.error().to_string().starts_with("frame codec error: zstd decode: ")) << zbad.error().to_string();
}

}  // namespace

TEST(ServerFrameCodec, OneReadGivesTheFrameOrTheErrorWithTheProbedId) {
  // decode_inbound_frame reads a frame once; it must say what decode_server_frame and
  // probe_command_id say of it, separately.
  const std::string cmd = R"({"type":"command","command_id":")" + kId + R"(","kind":{"kind":"stop_job","job_id":")" +
                          kJob + R"("}})";
  // The texts vary where the command id stands relative to the mistake: before or after the tag,
  // ahead of a repeated tag, ahead of trailing characters or a cut-off end, in array form, and
  // with an id that is itself invalid. A valid heartbeat_ack and a lone brace are included as
  // cases without an id.
  const std::vector<std::string> texts = {
      cmd,
      R"({"type":"command","command_id":")" + kId + R"(","kind":{"kind":"launch"}})",
      R"({"command_id":")" + kId + R"(","type":"command"})",
      R"({"type":"command","command_id":")" + kId + R"(","type":"command","kind":1})",  // duplicate tag
      R"({"type":"command","command_id":")" + kId + R"(","type":"x"} trailing)",
      R"({"type":"command","command_id":")" + kId + R"(","type":"command",)",  // then EOF
      R"({"type":"commands","command_id":")" + kId + R"("})",
      R"({"type":["command"],"command_id":")" + kId + R"("})",
      R"({"type":"command","command_id":")" + kId + R"(","kind":5} x)",
      R"({"type":"command","command_id":"0190A0B1C2D37E4F8A9B0C1D2E3F4A5B","kind":5})",
      R"({"type":"command","command_id":"nope","kind":5})",
      R"(["command",")" + kId + R"(",5])",
      R"({"type":"heartbeat_ack","seq":1})",
      "{",
  };
  for (const auto& t : texts) {
    for (bool zstd : {false, true}) {
      std::vector<uint8_t> f{0};
      f.insert(f.end(), t.begin(), t.end());
      // The 300 spaces lift even the shortest text over the 256-byte threshold, so the second pass
      // takes the compressed path. Whitespace after the JSON is allowed and does not make a good
      // frame bad. A cut-off text may report another column, but both readings are given the same
      // bytes.
      if (zstd) f = client::encode_json_frame(t + std::string(300, ' '));
      auto once = client::decode_inbound_frame(f);
      auto separate = client::decode_server_frame(f);
      ASSERT_EQ(once.frame.has_value(), separate.has_value()) << t;
      // The probed id matters just for a failed frame, where there is no decoded command to take
      // it from. After a successful decode it must be empty, even for a command, because the frame
      // itself holds the id.
      if (!separate) {
        EXPECT_EQ(once.frame.error(), separate.error()) << t;
        EXPECT_EQ(once.command_id, client::probe_command_id(f)) << t;
      } else {
        EXPECT_EQ(fmt_server_frame(*once.frame), fmt_server_frame(*separate)) << t;
        EXPECT_FALSE(once.command_id.has_value());
      }
    }
  }
  // The duplicate tag after "command": an error, and the id is found all the same.
  std::string dup = R"({"type":"command","command_id":")" + kId + R"(","type":"command"})";
  std::vector<uint8_t> f{0};
  f.insert(f.end(), dup.begin(), dup.end());
  auto once = client::decode_inbound_frame(f);
  ASSERT_FALSE(once.frame.has_value());
  EXPECT_TRUE(once.frame.error().text.starts_with("duplicate field `type` at line 1 column ")) << once.frame.error().text;
  EXPECT_EQ(once.command_id, kUuid);
}

/*
 * Pins down the frame layout that the codec reads and writes: one format byte, 0 for plain JSON or
 * 1 for zstd-compressed JSON, followed by the payload. The helpers build payloads with the zstd
 * library directly, which gives the encoder a reference to match and the decoder frames that the
 * encoder would not produce. Encoding tests circle the 256-byte threshold and the required saving.
 * Decoding tests cover unknown tags, bad JSON, damaged zstd data and three limits: decompressed
 * bytes, zstd window and number of values. Failures mostly pass through codec_error, which turns a
 * decode result into one comparable string.
 */
#include "protocol/codec.hpp"

#include <gtest/gtest.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

using namespace pellox_channel::transport::client;

namespace {

std::vector<uint8_t> bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::vector<uint8_t> with_tag(uint8_t tag, std::string_view payload) {
  // Sized once: g++ 12 at -O2 takes the growing insert for an overflow (a false -Warray-bounds).
  std::vector<uint8_t> f(payload.size() + 1);
  f[0] = tag;
  std::copy(payload.begin(), payload.end(), f.begin() + 1);
  return f;
}

// One-shot compression knows the input size and records it in the frame header, unlike zstd_stream
// below, so the two helpers give the decoder both kinds of frame.
std::string zstd(std::string_view s) {
  std::string out(ZSTD_compressBound(s.size()), '\0');
  std::size_t n = ZSTD_compress(out.data(), out.size(), s.data(), s.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// What a streaming encoder makes of s: level 3, the size never announced.
std::string zstd_stream(std::string_view s) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 3);
  std::string out(ZSTD_compressBound(s.size()) + 64, '\0');
  ZSTD_inBuffer in{s.data(), s.size(), 0};
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  // All input goes in with ZSTD_e_continue first. If the first call were ZSTD_e_end, zstd would
  // take the input length as the total size and write it into the header.
  EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(c, &ob, &in, ZSTD_e_continue)));
  // A return of 0 means that the frame is finished and fully flushed, so ob.pos is its complete
  // length.
  EXPECT_EQ(ZSTD_compressStream2(c, &ob, &in, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(c);
  out.resize(ob.pos);
  return out;
}

// A JSON string literal of exactly `len` bytes of 'a'.
std::string json_string(std::size_t len) { return "\"" + std::string(len - 2, 'a') + "\""; }

// A 256-byte JSON string literal: `fresh` bytes of hard-to-compress characters (ASCII and
// two-byte UTF-8), then a repeat of their start, so that zstd lands on every size near 256.
std::string boundary_text(std::size_t fresh, uint32_t seed) {
  std::string a;
  while (a.size() < fresh) {
    seed = seed * 1664525u + 1013904223u;
    uint32_t r = seed >> 8;
    if (r & 1) {
      char c = static_cast<char>(0x20 + (r >> 1) % 95);
      // A quote or backslash would need escaping inside a JSON literal and change its length, so
      // both become 'q'.
      a += (c == '"' || c == '\\') ? 'q' : c;
    } else {
      // Code points run from 0x80 to 0x7FF, the range that UTF-8 writes in two bytes; 0xE9, for
      // instance, becomes 0xC3 0xA9.
      uint32_t cp = 0x80 + (r >> 1) % (0x800 - 0x80);
      a += static_cast<char>(0xC0 | (cp >> 6));
      a += static_cast<char>(0x80 | (cp & 63));
    }
  }
  // The last character may overshoot by one byte, so the text is cut to exactly `fresh` bytes,
  // even in the middle of a two-byte character.
  a.resize(fresh);
  std::string body = a;
  // The repeat reads a[i] for 254 - fresh bytes, so `fresh` must be at least 127 to stay inside
  // `a`. With 200 it copies 54 bytes; the two quotes then bring 254 up to 256.
  for (std::size_t i = 0; body.size() < 254; ++i) body += a[i];
  body.resize(254);
  return "\"" + body + "\"";
}

// Success comes back as "<decoded>", so one string comparison serves accepted and refused frames
// alike. Each failure must also be of kind Codec, whichever layer found it.
std::string codec_error(std::span<const uint8_t> frame) {
  auto r = decode_frame_value(frame);
  if (r) return "<decoded>";
  EXPECT_EQ(r.error().kind, ChannelError::Kind::Codec);
  return r.error().text;
}

TEST(ChannelError, DisplayTexts) {
  EXPECT_EQ(fmt_channel_error(ChannelError::websocket("reset")), "websocket error: reset");
  EXPECT_EQ(fmt_channel_error(ChannelError::codec("empty frame")), "frame codec error: empty frame");
  EXPECT_EQ(fmt_channel_error(ChannelError::protocol("x")), "protocol violation: x");
  EXPECT_EQ(fmt_channel_error(ChannelError::enrollment_rejected("bad token")), "enrollment rejected: bad token");
  EXPECT_EQ(fmt_channel_error(ChannelError::closed()), "channel closed");
  EXPECT_EQ(fmt_channel_error(ChannelError::timed_out("enroll ack")), "timed out: enroll ack");
  EXPECT_EQ(channel_error_from_json("expected value at line 1 column 1"),
            ChannelError::codec("expected value at line 1 column 1"));
  EXPECT_EQ(channel_error_from_ws("stream truncated").to_string(), "websocket error: stream truncated");
}

TEST(FrameCodec, BuildFrameCopiesThePayloadAfterTheFormatByte) {
  EXPECT_EQ(build_frame(FrameFormat::Json, bytes("{}")), (std::vector<uint8_t>{0, '{', '}'}));
  EXPECT_EQ(build_frame(FrameFormat::ZstdJson, {}), (std::vector<uint8_t>{1}));
}

TEST(FrameCodec, SmallJsonIsNeverCompressed) {
  std::string hb = R"({"type":"heartbeat","connector_id":"00000000-0000-0000-0000-000000000000","seq":1,"healthy":true,"active_jobs":[]})";
  EXPECT_EQ(encode_json_frame(hb), with_tag(0, hb));
  // This literal would shrink to a few bytes, so tag 0 shows that the length alone, one below 256,
  // decides.
  std::string s255 = json_string(255);
  ASSERT_EQ(s255.size(), 255u);
  EXPECT_EQ(encode_json_frame(s255), with_tag(0, s255));  // compressible, still sent as is
}

TEST(FrameCodec, CompressesFrom256BytesWhenItSavesTwoBytes) {
  std::string s256 = json_string(256);
  auto f = encode_json_frame(s256);
  ASSERT_EQ(f[0], 1);
  EXPECT_LT(f.size(), 64u);
  EXPECT_EQ(*decode_frame_json(f), s256);

  // Texts of 256 bytes that compress to exactly 254 and 255 bytes: 254 + 1 < 256 is sent
  // compressed, 255 + 1 is not.
  std::optional<std::string> c254, c255;
  // The size zstd reaches can't be chosen directly, so seeds and amounts of fresh text are tried
  // until both sizes turn up. They are measured with zstd_stream because the encoder also streams,
  // and a recorded content size would change the length.
  for (uint32_t seed = 1; seed < 64 && !(c254 && c255); ++seed) {
    for (std::size_t fresh = 200; fresh <= 254; ++fresh) {
      std::string s = boundary_text(fresh, seed);
      std::size_t z = zstd_stream(s).size();
      if (z == 254 && !c254) c254 = s;
      if (z == 255 && !c255) c255 = s;
    }
  }
  ASSERT_TRUE(c254 && c255) << "no boundary texts found";
  auto f254 = encode_json_frame(*c254);
  EXPECT_EQ(f254[0], 1);
  EXPECT_EQ(f254.size(), 255u);
  EXPECT_EQ(*decode_frame_json(f254), *c254);
  EXPECT_EQ(encode_json_frame(*c255), with_tag(0, *c255));
}

// The encoder streams: its frames carry no content size, so their length is what a streaming
// encoder's would be, which is what the threshold compares.
TEST(FrameCodec, CompressesAsAStreamOfUnknownSize) {
  for (std::size_t len : {std::size_t{256}, std::size_t{5000}, std::size_t{300000}}) {
    std::string s = json_string(len);
    auto f = encode_json_frame(s);
    ASSERT_EQ(f[0], 1) << len;
    EXPECT_EQ(ZSTD_getFrameContentSize(f.data() + 1, f.size() - 1), ZSTD_CONTENTSIZE_UNKNOWN) << len;
    EXPECT_EQ(std::string(f.begin() + 1, f.end()), zstd_stream(s)) << len;
    EXPECT_EQ(*decode_frame_json(f), s) << len;
  }
}

TEST(FrameCodec, LargeFramesRoundTrip) {
  std::string big = "[";
  for (int i = 0; i < 5000; ++i) big += R"({"t":"int","v":)" + std::to_string(i * 7919) + "},";
  // Turns the comma after the last element into the closing bracket.
  big.back() = ']';
  auto f = encode_json_frame(big);
  ASSERT_EQ(f[0], 1);
  EXPECT_LT(f.size(), big.size() / 4);
  EXPECT_EQ(*decode_frame_json(f), big);
  auto doc = decode_frame_value(f);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->root().size(), 5000u);
}

TEST(FrameCodec, DecodeFailures) {
  EXPECT_EQ(codec_error({}), "empty frame");
  EXPECT_EQ(fmt_channel_error(decode_frame_json({}).error()), "frame codec error: empty frame");
  // Untagged JSON starts with '{', which is 0x7B, so its first character is reported as the format
  // tag.
  EXPECT_EQ(codec_error(bytes(R"({"type":"heartbeat_ack","seq":1})")), "unknown frame format tag 0x7B");
  EXPECT_EQ(codec_error(with_tag(2, "{}")), "unknown frame format tag 0x02");
  EXPECT_EQ(codec_error(with_tag(0xff, "{}")), "unknown frame format tag 0xFF");
  EXPECT_EQ(codec_error(with_tag(0, "")), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(codec_error(with_tag(0, "{}\n")), "<decoded>");
  EXPECT_EQ(codec_error(with_tag(0, "{} x")), "trailing characters at line 1 column 4");
  EXPECT_EQ(codec_error(with_tag(1, "{}")).rfind("zstd decode: ", 0), 0u);
  // A valid frame that is then cut by two bytes or followed by extra bytes: both must fail, so the
  // payload has to be one whole zstd frame and nothing more.
  std::string z = zstd(std::string(1000, ' ') + "{}");
  EXPECT_EQ(codec_error(with_tag(1, z)), "<decoded>");
  EXPECT_EQ(codec_error(with_tag(1, z.substr(0, z.size() - 2))).rfind("zstd decode: ", 0), 0u);
  EXPECT_EQ(codec_error(with_tag(1, z + "garbage")).rfind("zstd decode: ", 0), 0u);
}

TEST(FrameCodec, DecompressedSizeIsCapped) {
  // A single 0 padded with spaces is valid JSON holding one value, so the byte cap is tested
  // without coming near the limit on values.
  std::string exact = "0" + std::string(kMaxFrameJson - 1, ' ');
  auto at_cap = decode_frame_value(with_tag(1, zstd(exact)));
  // The streamed message is evaluated only when the assertion fails, so error() is not read from a
  // successful result. ASSERT also stops the test before at_cap is dereferenced.
  ASSERT_TRUE(at_cap.has_value()) << at_cap.error().text;
  EXPECT_EQ(at_cap->root().as_u64(), 0u);
  exact += ' ';  // one byte over
  std::string bomb = zstd(exact);
  EXPECT_LT(bomb.size(), 10000u);
  EXPECT_EQ(codec_error(with_tag(1, bomb)), "zstd decode: decompressed frame exceeds 67108864 bytes");
}

}  // namespace

namespace {

// zstd of s as a stream of unknown size whose frame declares a window of 2^window_log bytes.
std::string zstd_with_window(std::string_view s, int window_log) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window_log);
  std::string out(ZSTD_compressBound(s.size()) + 64, '\0');
  ZSTD_inBuffer in{s.data(), s.size(), 0};
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(c, &ob, &in, ZSTD_e_continue)));  // size unknown
  EXPECT_EQ(ZSTD_compressStream2(c, &ob, &in, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(c);
  out.resize(ob.pos);
  ZSTD_frameHeader h;
  EXPECT_EQ(ZSTD_getFrameHeader(&h, out.data(), out.size()), 0u);
  // Confirms that zstd kept the requested window; had it chosen a smaller one, the window tests
  // would prove nothing.
  EXPECT_EQ(h.windowSize, uint64_t{1} << window_log);
  return out;
}

}  // namespace

TEST(FrameCodec, DecompressedTextThatFillsTheBufferExactly) {
  // Small compressed payloads of texts whose size is a step of the decoder's buffer (and
  // around them), in both zstd forms: the encoder's own (size unknown) and with the size.
  for (std::size_t len : {std::size_t{4095}, std::size_t{4096}, std::size_t{4097}, std::size_t{8192},
                          std::size_t{16384}, std::size_t{65536}, std::size_t{1} << 20}) {
    std::string s = json_string(len);
    auto ours = encode_json_frame(s);
    ASSERT_EQ(ours[0], 1) << len;
    auto back = decode_frame_json(ours);
    EXPECT_TRUE(back.has_value() && *back == s) << len << ": " << (back ? "differs" : back.error().text);
    auto sized = decode_frame_json(with_tag(1, zstd(s)));
    EXPECT_TRUE(sized.has_value() && *sized == s) << len << ": " << (sized ? "differs" : sized.error().text);
  }
}

TEST(FrameCodec, EmptyCompressedPayloadIsNotAZstdStream) {
  // The tag byte alone is a frame that build_frame can produce, but decoding it is an error rather
  // than an empty text.
  EXPECT_EQ(codec_error(with_tag(1, "")), "zstd decode: empty payload");
}

TEST(FrameCodec, WindowLargerThanTheCapIsRefused) {
  // The text is only 5000 bytes, far below the output cap, so the refusal at window log 27 (128
  // MiB) comes from the declared window and not from the decompressed size.
  const std::string text = json_string(5000);
  auto at_cap = decode_frame_json(with_tag(1, zstd_with_window(text, 26)));  // 64 MiB: the cap
  ASSERT_TRUE(at_cap.has_value()) << at_cap.error().text;
  EXPECT_EQ(*at_cap, text);
  std::string err = codec_error(with_tag(1, zstd_with_window(text, 27)));
  EXPECT_TRUE(err.starts_with("zstd decode: ")) << err;
  EXPECT_NE(err.find("memory"), std::string::npos) << err;
}

TEST(FrameCodec, TreeOfAFrameIsBounded) {
  // kMaxFrameValues values are read; one more is a codec error. A few KB of zstd that expand
  // to 64 MiB of one-character values fail the same way.
  auto array_of = [](std::size_t n) {
    std::string t = "[";
    for (std::size_t i = 0; i < n; ++i) t += i ? ",0" : "0";
    return t + "]";
  };
  // The array counts as a value too, so kMaxFrameValues - 1 zeros plus the array reach the bound
  // exactly.
  auto at_bound = decode_frame_value(with_tag(1, zstd(array_of(kMaxFrameValues - 1))));
  ASSERT_TRUE(at_bound.has_value()) << at_bound.error().text;
  EXPECT_EQ(at_bound->root().size(), kMaxFrameValues - 1);
  // In "[0,0,..." the k-th zero stands in column 2k. The array is value 1, so zero number 1048576
  // is the first value over the bound, in column 2097152.
  const std::string over = "more than 1048576 values in one document at line 1 column " +
                           std::to_string(2 * std::size_t{kMaxFrameValues});
  EXPECT_EQ(codec_error(with_tag(1, zstd(array_of(kMaxFrameValues)))), over);

  std::string bomb_text(kMaxFrameJson, ',');  // [0,0,...,0]: 64 MiB, the cap
  bomb_text.front() = '[';
  // Odd indexes get zeros and even ones keep their commas. The size is even, so ']' replaces the
  // last zero and a space replaces the comma before it; the text stays valid JSON and only the
  // value count can fail it.
  for (std::size_t i = 1; i < bomb_text.size(); i += 2) bomb_text[i] = '0';
  bomb_text.back() = ']';
  bomb_text[bomb_text.size() - 2] = ' ';
  std::string bomb = zstd(bomb_text);
  EXPECT_LT(bomb.size(), 16u << 10);
  // The same column as for the smaller array shows that reading stops at the first surplus value
  // instead of building the whole tree.
  EXPECT_EQ(codec_error(with_tag(1, bomb)), over);
}

// The channel's frame: one format byte (0 JSON, 1 zstd-compressed JSON) and the payload, one
// binary WebSocket message each; and ChannelError, the closed set of channel failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "protocol/expected.hpp"
#include "protocol/json.hpp"

namespace pellox_channel::transport::client {

enum class FrameFormat : uint8_t { Json = 0, ZstdJson = 1 };

// A decompressed frame larger than this is refused rather than buffered; it is also the largest
// zstd window a frame may ask for.
inline constexpr std::size_t kMaxFrameJson = std::size_t{64} << 20;
// A frame whose JSON holds more values than this (member names count) is refused: a small
// compressed frame of one-character values would otherwise grow a tree of gigabytes.
inline constexpr uint32_t kMaxFrameValues = uint32_t{1} << 20;
// JSON shorter than this is never compressed.
inline constexpr std::size_t kCompressFrom = 256;

struct ChannelError {
  enum class Kind : uint8_t { WebSocket, Codec, Protocol, EnrollmentRejected, Closed, TimedOut };
  Kind kind = Kind::Closed;
  std::string text;  // empty for Closed

  static ChannelError websocket(std::string t) { return {Kind::WebSocket, std::move(t)}; }
  static ChannelError codec(std::string t) { return {Kind::Codec, std::move(t)}; }
  static ChannelError protocol(std::string t) { return {Kind::Protocol, std::move(t)}; }
  static ChannelError enrollment_rejected(std::string t) { return {Kind::EnrollmentRejected, std::move(t)}; }
  static ChannelError closed() { return {Kind::Closed, {}}; }
  static ChannelError timed_out(std::string t) { return {Kind::TimedOut, std::move(t)}; }

  std::string to_string() const;  // the display text, as fmt_channel_error
  bool operator==(const ChannelError&) const = default;
};

// "websocket error: {}", "frame codec error: {}", "protocol violation: {}",
// "enrollment rejected: {}", "channel closed", "timed out: {}".
std::string fmt_channel_error(const ChannelError& e);

// Any JSON reader or writer error, as Codec carrying its text.
ChannelError channel_error_from_json(std::string text);
// Any WebSocket layer error (already rendered to text), as WebSocket.
ChannelError channel_error_from_ws(std::string text);

// The format byte followed by a copy of the payload.
std::vector<uint8_t> build_frame(FrameFormat format, std::span<const uint8_t> payload);

// Frames already serialised JSON: as is below 256 bytes; else zstd level 3 when the compressed
// frame is smaller than the JSON (compressed + 1 < n); a compression failure sends it as is.
std::vector<uint8_t> encode_json_frame(std::string json);

// Frees the compression contexts no frame is using now (a few MiB each); the next frames make
// new ones. For when a burst of frames is over.
void release_idle_compressors();

// The JSON text of a frame: Codec "empty frame", "unknown frame format tag 0xNN",
// "zstd decode: ..." (an empty payload, a window or a decompressed size over kMaxFrameJson).
std::expected<std::string, ChannelError> decode_frame_json(std::span<const uint8_t> frame);

// Any JSON document in a frame (at most kMaxFrameValues values); reader errors become Codec
// with the reader's text.
std::expected<protocol::json::Document, ChannelError> decode_frame_value(std::span<const uint8_t> frame);

}  // namespace pellox_channel::transport::client

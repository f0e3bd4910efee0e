#include "protocol/codec.hpp"

#include <zstd.h>

#include <memory>
#include <mutex>
#include <vector>

namespace pellox_channel::transport::client {

namespace {

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// A value of the calling thread's own. mingw-w64's emulated thread-local storage is freed before
// the thread's thread_local destructors run (they would then free garbage): there each thread's
// value stays until the process ends.
template <class T>
T& thread_slot() {
#ifdef _WIN32
  thread_local T* slot = new T();
  return *slot;
#else
  thread_local T slot;
  return slot;
#endif
}

using CompressorPtr = std::unique_ptr<ZSTD_CCtx, CCtxFree>;

// Compression contexts are lent per frame, never shared: frames are encoded on many threads. A
// context kept per thread instead would stay resident in every thread that once encoded a frame.
struct Compressors {
  std::mutex mutex;
  std::vector<CompressorPtr> idle;
};
Compressors& compressors() {
  static Compressors pool;
  return pool;
}

class LentCompressor {
 public:
  LentCompressor() {
    auto& pool = compressors();
    {
      std::lock_guard lock(pool.mutex);
      if (!pool.idle.empty()) {
        c_ = std::move(pool.idle.back());
        pool.idle.pop_back();
      }
    }
    if (!c_) c_.reset(ZSTD_createCCtx());
  }
  ~LentCompressor() {
    if (!c_) return;
    auto& pool = compressors();
    std::lock_guard lock(pool.mutex);
    pool.idle.push_back(std::move(c_));
  }
  LentCompressor(const LentCompressor&) = delete;
  LentCompressor& operator=(const LentCompressor&) = delete;
  ZSTD_CCtx* get() const { return c_.get(); }

 private:
  CompressorPtr c_;
};
// The window a frame may ask for is the decompressed cap: a frame cannot need more.
constexpr int kMaxWindowLog = [] {
  int log = 0;
  while ((std::size_t{1} << log) < kMaxFrameJson) ++log;
  return log;
}();
static_assert(std::size_t{1} << kMaxWindowLog == kMaxFrameJson);

// A context that grew past this (a large window) is not kept for the thread's next frame.
constexpr std::size_t kKeptDecoderBytes = std::size_t{4} << 20;

std::unique_ptr<ZSTD_DCtx, DCtxFree>& decompressor_slot() { return thread_slot<std::unique_ptr<ZSTD_DCtx, DCtxFree>>(); }

ZSTD_DCtx* decompressor() {
  auto& d = decompressor_slot();
  if (!d) {
    d.reset(ZSTD_createDCtx());
    if (d && ZSTD_isError(ZSTD_DCtx_setParameter(d.get(), ZSTD_d_windowLogMax, kMaxWindowLog))) d.reset();
  }
  return d.get();
}

// Frees the thread's context if a frame made it large.
void trim_decompressor() {
  auto& d = decompressor_slot();
  if (d && ZSTD_sizeof_DCtx(d.get()) > kKeptDecoderBytes) d.reset();
}

std::vector<uint8_t> frame_of(FrameFormat format, const void* data, std::size_t n) {
  std::vector<uint8_t> out;
  out.reserve(n + 1);
  out.push_back(static_cast<uint8_t>(format));
  const auto* p = static_cast<const uint8_t*>(data);
  out.insert(out.end(), p, p + n);
  return out;
}

ChannelError zstd_error(std::string_view what) {
  std::string t = "zstd decode: ";
  t += what;
  return ChannelError::codec(std::move(t));
}

// Streams the payload out of zstd, never past kMaxFrameJson, whatever size the frame declares.
std::expected<std::string, ChannelError> decompress_into(ZSTD_DCtx* d, std::span<const uint8_t> payload) {
  std::string out;
  ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
  ZSTD_inBuffer in{payload.data(), payload.size(), 0};
  const std::size_t limit = kMaxFrameJson + 1;  // one byte over tells "too large" from "exactly full"
  std::size_t len = 0;
  out.resize(std::min(limit, std::max<std::size_t>(4096, payload.size() * 4)));
  std::size_t ret = 0;
  for (;;) {
    if (len == out.size()) out.resize(std::min(limit, out.size() * 2));
    ZSTD_outBuffer ob{out.data() + len, out.size() - len, 0};
    ret = ZSTD_decompressStream(d, &ob, &in);
    if (ZSTD_isError(ret)) return std::unexpected(zstd_error(ZSTD_getErrorName(ret)));
    len += ob.pos;
    if (len > kMaxFrameJson) {
      return std::unexpected(zstd_error("decompressed frame exceeds " + std::to_string(kMaxFrameJson) + " bytes"));
    }
    if (in.pos == in.size) {
      // A frame just ended with the input: done, even when it filled the buffer exactly (one
      // more call would begin a new frame).
      if (ret == 0) break;
      // Room left over and no input: the decoder holds nothing more.
      if (ob.pos < ob.size) break;
    }
  }
  if (ret != 0) return std::unexpected(zstd_error("incomplete frame"));
  out.resize(len);
  return out;
}

std::expected<std::string, ChannelError> decompress(std::span<const uint8_t> payload) {
  if (payload.empty()) return std::unexpected(zstd_error("empty payload"));
  ZSTD_DCtx* d = decompressor();
  if (!d) return std::unexpected(zstd_error("cannot create a decompression context"));
  auto out = decompress_into(d, payload);
  trim_decompressor();
  return out;
}

}  // namespace

std::string fmt_channel_error(const ChannelError& e) {
  switch (e.kind) {
    case ChannelError::Kind::WebSocket: return "websocket error: " + e.text;
    case ChannelError::Kind::Codec: return "frame codec error: " + e.text;
    case ChannelError::Kind::Protocol: return "protocol violation: " + e.text;
    case ChannelError::Kind::EnrollmentRejected: return "enrollment rejected: " + e.text;
    case ChannelError::Kind::Closed: return "channel closed";
    case ChannelError::Kind::TimedOut: return "timed out: " + e.text;
  }
  return "channel closed";
}

std::string ChannelError::to_string() const { return fmt_channel_error(*this); }

ChannelError channel_error_from_json(std::string text) { return ChannelError::codec(std::move(text)); }
ChannelError channel_error_from_ws(std::string text) { return ChannelError::websocket(std::move(text)); }

std::vector<uint8_t> build_frame(FrameFormat format, std::span<const uint8_t> payload) {
  return frame_of(format, payload.data(), payload.size());
}

namespace {

// Streams the JSON through zstd without announcing its size, as a streaming encoder does: the
// frame carries no content size and takes the level's parameters for unknown sizes. False when
// zstd fails. The output goes to an uninitialised buffer of the bound (untouched pages cost
// nothing) and only the compressed bytes are copied out: no per-frame fill of the whole bound.
bool compress_streaming(const std::string& json, std::vector<uint8_t>& out) {
  LentCompressor lent;
  ZSTD_CCtx* c = lent.get();
  if (!c) return false;
  ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters);
  if (ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 3))) return false;
  const std::size_t bound = 1 + ZSTD_compressBound(json.size());
  std::unique_ptr<uint8_t[]> buf(new uint8_t[bound]);
  buf[0] = static_cast<uint8_t>(FrameFormat::ZstdJson);
  ZSTD_inBuffer in{json.data(), json.size(), 0};
  ZSTD_outBuffer ob{buf.get() + 1, bound - 1, 0};
  // A first call that ends the frame would write the content size: continue, then end.
  for (ZSTD_EndDirective mode : {ZSTD_e_continue, ZSTD_e_end}) {
    for (;;) {
      const std::size_t left = ZSTD_compressStream2(c, &ob, &in, mode);
      if (ZSTD_isError(left)) return false;
      if (mode == ZSTD_e_continue ? in.pos == in.size : left == 0) break;
      if (ob.pos == ob.size) return false;  // the bound holds any frame: cannot happen
    }
  }
  out.assign(buf.get(), buf.get() + 1 + ob.pos);
  return true;
}

}  // namespace

void release_idle_compressors() {
  std::vector<CompressorPtr> freed;
  auto& pool = compressors();
  std::lock_guard lock(pool.mutex);
  freed.swap(pool.idle);
}

std::vector<uint8_t> encode_json_frame(std::string json) {
  const std::size_t n = json.size();
  if (n < kCompressFrom) return frame_of(FrameFormat::Json, json.data(), n);
  std::vector<uint8_t> out;
  // Compressed length + 1 < n: the frame with its format byte is smaller than the JSON.
  if (compress_streaming(json, out) && out.size() < n) return out;
  return frame_of(FrameFormat::Json, json.data(), n);
}

std::expected<std::string, ChannelError> decode_frame_json(std::span<const uint8_t> frame) {
  if (frame.empty()) return std::unexpected(ChannelError::codec("empty frame"));
  std::span<const uint8_t> payload = frame.subspan(1);
  switch (frame[0]) {
    case static_cast<uint8_t>(FrameFormat::Json):
      return std::string(reinterpret_cast<const char*>(payload.data()), payload.size());
    case static_cast<uint8_t>(FrameFormat::ZstdJson):
      return decompress(payload);
    default: {
      static constexpr char kHex[] = "0123456789ABCDEF";
      std::string t = "unknown frame format tag 0x";
      t += kHex[frame[0] >> 4];
      t += kHex[frame[0] & 0xF];
      return std::unexpected(ChannelError::codec(std::move(t)));
    }
  }
}

std::expected<protocol::json::Document, ChannelError> decode_frame_value(std::span<const uint8_t> frame) {
  auto text = decode_frame_json(frame);
  if (!text) return std::unexpected(std::move(text.error()));
  protocol::json::ParseOptions options;
  options.max_values = kMaxFrameValues;
  auto doc = protocol::json::Document::parse(std::move(*text), options);
  if (!doc) return std::unexpected(channel_error_from_json(std::move(doc.error())));
  return std::move(*doc);
}

}  // namespace pellox_channel::transport::client

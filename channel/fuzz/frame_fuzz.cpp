// Inbound frames as the channel client meets them: the generic decode and, when the envelope
// is built, the ServerFrame decode with its diagnostic form.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "protocol/codec.hpp"
#include "protocol/json.hpp"
#if PELLOX_FUZZ_ENVELOPE
#include "protocol/envelope.hpp"
#endif

namespace client = pellox_channel::transport::client;
namespace json = pellox_channel::protocol::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> frame(data, size);
  auto doc = client::decode_frame_value(frame);
  if (doc) {
    std::string compact = json::to_compact(doc->root());
    if (!json::Document::parse(compact)) std::abort();  // what we write must read back
    std::string shown;
    json::debug_value(shown, json::Value::from(doc->root()));
  } else if (doc.error().kind != client::ChannelError::Kind::Codec) {
    std::abort();
  }
#if PELLOX_FUZZ_ENVELOPE
  auto sf = client::decode_server_frame(frame);
  if (sf) {
    std::string shown = pellox_channel::protocol::fmt_server_frame(*sf);
    (void)shown;
  }
#endif
  // Re-encoding whatever arrived must frame and decode back to the same text.
  std::string text(reinterpret_cast<const char*>(data), size);
  auto back = client::decode_frame_json(client::encode_json_frame(text));
  if (!back || *back != text) std::abort();
  return 0;
}

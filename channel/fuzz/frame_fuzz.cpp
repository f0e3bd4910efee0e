// Inbound frames as the channel client meets them: the generic decode, the ServerFrame decode
// with its diagnostic form, and the one-read decode that must agree with both.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "protocol/codec.hpp"
#include "protocol/envelope.hpp"
#include "protocol/json.hpp"

namespace client = pellox_channel::transport::client;
namespace json = pellox_channel::protocol::json;

namespace {

// What we frame must decode back to the same text.
void round_trip(const std::string& text) {
  auto back = client::decode_frame_json(client::encode_json_frame(text));
  if (!back || *back != text) std::abort();
}

}  // namespace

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
  auto sf = client::decode_server_frame(frame);
  if (sf) {
    std::string shown = pellox_channel::protocol::fmt_server_frame(*sf);
    (void)shown;
  }
  // The one read agrees with the decode and with the probe (a generic read, then the rule).
  auto once = client::decode_inbound_frame(frame);
  if (once.frame.has_value() != sf.has_value()) std::abort();
  if (!sf) {
    auto probed = doc ? client::command_id_of(doc->root()) : std::nullopt;
    if (once.frame.error() != sf.error() || once.command_id != probed) std::abort();
  }

  // The frame's own text, and the input taken as a text, framed again.
  if (auto text = client::decode_frame_json(frame)) round_trip(*text);
  round_trip(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}

// The JSON reader against the writer and the owned value: whatever parses must write, re-read
// and convert without change; the record and tag readers must never crash on any shape.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/codec.hpp"
#include "protocol/json.hpp"

namespace json = pellox_channel::protocol::json;

namespace {

constexpr std::array<std::string_view, 3> kTags = {"enroll_ack", "command", "heartbeat_ack"};
const json::TaggedShape kFrame{"internally tagged enum ServerFrame", "type", kTags, true};
const json::TaggedShape kKind{"internally tagged enum CommandKind", "kind", kTags, false};
constexpr json::FieldSpec kFields[] = {
    {"seq", json::Presence::Required},
    {"accepted", json::Presence::Optional},
    {"batch_rows", json::Presence::Default},
    {"reason", json::Presence::OptionalDefault},
};
const json::RecordShape kRecord{"struct Sample", kFields};
const json::RecordShape kStrict{"struct Strict", kFields, true};

void exercise_readers(json::ValueRef root) {
  auto sink = [](std::size_t, json::ValueRef v) -> json::Status {
    auto n = json::read_u32(v);
    if (!n && v.is_string()) return json::fail(json::describe(v));
    return {};
  };
  for (json::Mode mode : {json::Mode::Content, json::Mode::Positioned}) {
    (void)json::read_record(root, kRecord, sink, mode);
    (void)json::read_record(root, kStrict, sink, mode);
    auto t = json::read_tag(root, mode == json::Mode::Content ? kKind : kFrame, mode);
    if (t) (void)json::read_record(t->body, kRecord, sink, mode);
  }
  (void)json::read_bytes(root);
  (void)json::read_f64(root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  json::ParseOptions tagged;
  tagged.root_tag = &kFrame;
  tagged.defer_trailing = true;
  auto at_once = json::Document::parse(text, tagged);
  // Deferring the tag's error changes no outcome, only that the tree is read whole.
  tagged.defer_tag_error = true;
  tagged.max_values = 64;
  auto deferred = json::Document::parse(text, tagged);
  if (deferred) {
    auto tag = deferred->tag_error();
    const bool same = at_once ? tag.has_value() : (!tag && tag.error() == at_once.error());
    if (!same) std::abort();
  } else if (deferred.error().find(" values in one document") == std::string::npos) {
    if (at_once || at_once.error() != deferred.error()) std::abort();
  }

  // A text framed (compressed when it is large enough) decodes back to itself.
  auto framed = pellox_channel::transport::client::decode_frame_json(
      pellox_channel::transport::client::encode_json_frame(text));
  if (!framed || *framed != text) std::abort();

  auto doc = json::Document::parse(text);
  if (!doc) return 0;
  exercise_readers(doc->root());

  std::string compact = json::to_compact(doc->root());
  auto again = json::Document::parse(compact);
  if (!again || json::to_compact(again->root()) != compact) std::abort();

  std::string pretty;
  json::Writer pw(pretty, true);
  pw.value(doc->root());
  auto from_pretty = json::Document::parse(pretty);
  if (!from_pretty || json::to_compact(from_pretty->root()) != compact) std::abort();

  json::Value v = json::Value::from(doc->root());
  std::string owned = json::to_compact(v);
  auto owned_doc = json::Document::parse(owned);
  if (!owned_doc || !(json::Value::from(owned_doc->root()) == v)) std::abort();

  std::string shown;
  json::debug_value(shown, v);
  (void)json::describe(v);

  // Re-parsing into a used document must give the same tree as a fresh parse.
  static json::Document reused;
  if (!reused.reparse(text) || json::to_compact(reused.root()) != compact) std::abort();
  return 0;
}

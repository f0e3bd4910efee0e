/*
 * Turns the bytes of an inbound frame into a ServerFrame, and a ClientFrame into the bytes of an
 * outbound one. Inbound, the frame's text is parsed into a tree, the root tag selects a record
 * decoder, and text after the root is checked last; the first failure in that order is the one
 * reported. A frame that parses but does not decode can still yield its command id. Outbound, a
 * visitor writes the tag and the members into one JSON object, which is then packed as a frame.
 * The text and byte entry points share the parse options and the decode step, and differ in value
 * limit and error type.
 */
#include "protocol/envelope.hpp"

#include <array>

#include "protocol/debug_form.hpp"
#include "protocol/field_decode.hpp"

namespace pellox_channel::protocol {

using json::FieldSpec;
using json::Presence;
using json::Result;
using json::Status;
using json::ValueRef;
using json::Writer;

namespace {

// The position is the case number in decode_root: "command" is 1 and goes to deserialize_command.
constexpr std::array<std::string_view, 3> kFrameTypes = {"enroll_ack", "command", "heartbeat_ack"};
// The outermost tag is read straight from the text: a string only, errors with a position.
const json::TaggedShape kServerFrame{"internally tagged enum ServerFrame", "type", kFrameTypes, true};

// The order sets the field numbers switched on in deserialize_enroll_ack, so a field inserted in
// the middle shifts the cases after it.
constexpr FieldSpec kEnrollAckFields[] = {{"accepted", Presence::Required},
                                          {"connector_id", Presence::Required},
                                          {"credential", Presence::Optional},
                                          {"heartbeat_interval_secs", Presence::Required},
                                          {"reason", Presence::Optional}};
constexpr FieldSpec kHeartbeatAckFields[] = {{"seq", Presence::Required}};
const json::RecordShape kEnrollAck{"struct EnrollAck", kEnrollAckFields};
const json::RecordShape kHeartbeatAck{"struct HeartbeatAck", kHeartbeatAckFields};

// Lifts a record's result into the frame variant, so that decoders with different result types can
// return from one switch; an error passes through unchanged.
template <class T>
Result<ServerFrame> to_frame(Result<T> r) {
  if (!r) return json::fail(std::move(r.error()));
  return ServerFrame(std::move(*r));
}

// The tag is read again here although parsing has already met it, because this step needs its
// index and the members beside it.
Result<ServerFrame> decode_root(ValueRef root) {
  auto tagged = json::read_tag(root, kServerFrame, json::Mode::Positioned);
  if (!tagged) return json::fail(std::move(tagged.error()));
  switch (tagged->variant) {
    case 0: return to_frame(deserialize_enroll_ack(tagged->body));
    case 1: return to_frame(deserialize_command(tagged->body));
    default: return to_frame(deserialize_heartbeat_ack(tagged->body));
  }
}

}  // namespace

Result<EnrollAck> deserialize_enroll_ack(const json::VariantBody& body) {
  return read_into<EnrollAck>(body, kEnrollAck, [](EnrollAck& out, std::size_t field, ValueRef v) -> Status {
    switch (field) {
      case 0: return assign_field(out.accepted, json::read_bool(v));
      case 1: return assign_field(out.connector_id, read_uuid(v));
      case 2: return assign_field(out.credential, read_optional_string(v));
      case 3: return assign_field(out.heartbeat_interval_secs, json::read_u32(v));
      // Field 4, "reason".
      default: return assign_field(out.reason, read_optional_string(v));
    }
  });
}

Result<HeartbeatAck> deserialize_heartbeat_ack(const json::VariantBody& body) {
  return read_into<HeartbeatAck>(body, kHeartbeatAck, [](HeartbeatAck& out, std::size_t, ValueRef v) -> Status {
    return assign_field(out.seq, json::read_u64(v));
  });
}

namespace {

// The tag is resolved as soon as the reader meets it (its error wins over what follows in the
// text), and the records are decoded before the rest of the text is looked at: an error inside
// them wins over trailing characters. The tree is read whole even after a tag error, so that a
// frame that fails can still be probed for its command id.
json::ParseOptions frame_options(uint32_t max_values) {
  json::ParseOptions options;
  options.defer_trailing = true;
  // Stored as a pointer; kServerFrame has static lifetime, so it outlasts the options and any
  // document parsed with them.
  options.root_tag = &kServerFrame;
  options.defer_tag_error = true;
  options.max_values = max_values;
  return options;
}

Result<ServerFrame> decode_parsed(const json::Document& doc) {
  // Must come first: with deferred tag errors, parsing succeeds even when the tag is bad, and the
  // failure shows up only here.
  if (auto tag = doc.tag_error(); !tag) return json::fail(std::move(tag.error()));
  auto frame = decode_root(doc.root());
  if (!frame) return frame;
  // For {"type":"heartbeat_ack","seq":1} x the record decodes and the stray x fails here; were seq
  // a string, the record's error would have been returned above instead.
  if (auto rest = doc.trailing(); !rest) return json::fail(std::move(rest.error()));
  return frame;
}

}  // namespace

Result<ServerFrame> deserialize_server_frame(std::string text) {
  auto doc = json::Document::parse(std::move(text), frame_options(0));
  if (!doc) return json::fail(std::move(doc.error()));
  return decode_parsed(*doc);
}

// ---------------------------------------------------------------------------------------------
// Encoding

namespace {

void encode_auth(Writer& w, const EnrollAuth& auth) {
  w.begin_object();
  w.key("kind");
  if (const auto* t = std::get_if<EnrollAuth::EnrollmentToken>(&auth.kind)) {
    w.string("enrollment_token");
    w.key("token");
    w.string(t->token);
  } else {
    // std::get throws on any other alternative, so a new kind of auth needs its own branch before
    // this one.
    const auto& c = std::get<EnrollAuth::ConnectorCredential>(auth.kind);
    w.string("connector_credential");
    w.key("connector_id");
    write_uuid(w, c.connector_id);
    w.key("credential");
    w.string(c.credential);
  }
  w.end_object();
}

void encode_connector(Writer& w, const ConnectorInfo& c) {
  w.begin_object();
  w.key("version");
  w.string(c.version);
  w.key("hostname");
  w.string(c.hostname);
  w.key("os");
  w.string(c.os);
  w.key("arch");
  w.string(c.arch);
  w.end_object();
}

// Each overload is entered just after encode() has written the "type" key, so its first call must
// write the tag string. The members then follow in the same object, beside the tag, with no nested
// object of their own.
struct FrameMembers {
  Writer& w;
  void operator()(const Enroll& e) const {
    w.string("enroll");
    w.key("protocol_version");
    w.u64(e.protocol_version);
    w.key("auth");
    encode_auth(w, e.auth);
    w.key("connector");
    encode_connector(w, e.connector);
    w.key("capabilities");
    w.begin_array();
    for (const auto& c : e.capabilities) w.string(c);
    w.end_array();
  }
  void operator()(const Heartbeat& h) const {
    w.string("heartbeat");
    w.key("connector_id");
    write_uuid(w, h.connector_id);
    w.key("seq");
    w.u64(h.seq);
    w.key("healthy");
    w.boolean(h.healthy);
    w.key("active_jobs");
    w.begin_array();
    for (const auto& id : h.active_jobs) write_uuid(w, id);
    w.end_array();
  }
  void operator()(const Report& r) const {
    w.string("report");
    // Runs inside the object that encode() opened and will close.
    encode_members(w, r);
  }
};

}  // namespace

// A healthy heartbeat with seq 7 and no jobs ends in "seq":7,"healthy":true,"active_jobs":[] after
// its type and connector id.
void encode(Writer& w, const ClientFrame& frame) {
  w.begin_object();
  w.key("type");
  std::visit(FrameMembers{w}, frame);
  w.end_object();
}

void serialize_client_frame(const ClientFrame& frame, std::string& out) {
  Writer w(out);
  encode(w, frame);
}

// ---------------------------------------------------------------------------------------------
// Diagnostic forms

void debug(std::string& out, const EnrollAck& a) {
  // RecordForm masks `credential` by its name: the output shows None or Some( ) around the mask,
  // never the value. Renaming the field here could expose it.
  RecordForm(out, "EnrollAck")
      .field("accepted", a.accepted)
      .field("connector_id", a.connector_id)
      .field("credential", a.credential)
      .field("heartbeat_interval_secs", a.heartbeat_interval_secs)
      .field("reason", a.reason)
      .done();
}

void debug(std::string& out, const HeartbeatAck& a) { RecordForm(out, "HeartbeatAck").field("seq", a.seq).done(); }

void debug(std::string& out, const ServerFrame& f) {
  // Indexed by the frame's variant index, so the order must follow ServerFrame's alternatives.
  // Each name carries its opening parenthesis, giving `HeartbeatAck(HeartbeatAck { seq: 5 })`.
  static constexpr std::string_view kNames[] = {"EnrollAck(", "Command(", "HeartbeatAck("};
  out += kNames[f.index()];
  std::visit([&out](const auto& record) { debug(out, record); }, f);
  out += ')';
}

std::string fmt_server_frame(const ServerFrame& f) { return debug_text(f); }
std::string fmt_enroll_ack(const EnrollAck& a) { return debug_text(a); }
std::string fmt_heartbeat_ack(const HeartbeatAck& a) { return debug_text(a); }

}  // namespace pellox_channel::protocol

namespace pellox_channel::transport::client {

std::expected<std::vector<uint8_t>, ChannelError> encode_client_frame(const protocol::ClientFrame& frame) {
  std::string json;
  // A starting capacity, not a limit; the string grows for larger frames.
  json.reserve(128);
  protocol::serialize_client_frame(frame, json);
  return encode_json_frame(std::move(json));
}

// Probes a root that has already failed to decode, so it assumes nothing about its shape and
// checks each step. A command with an unknown kind but a well-formed command_id still gives the
// id; another frame type, a missing or non-string id, or one that does not parse as a UUID gives
// nullopt.
std::optional<protocol::Uuid> command_id_of(protocol::json::ValueRef root) {
  if (!root.is_object()) return std::nullopt;
  auto type = root.find("type");
  if (!type || !type->is_string() || type->as_string() != "command") return std::nullopt;
  auto id = root.find("command_id");
  if (!id || !id->is_string()) return std::nullopt;
  auto parsed = protocol::Uuid::parse(id->as_string());
  if (!parsed) return std::nullopt;
  return *parsed;
}

// Failures are returned inside `frame` at whichever stage they occur. `command_id` is assigned
// only when the text parsed and decoding then failed, so it is not set for a good frame; there the
// id is in the Command itself.
InboundFrame decode_inbound_frame(std::span<const uint8_t> frame) {
  InboundFrame out;
  auto text = decode_frame_json(frame);
  if (!text) {
    out.frame = std::unexpected(std::move(text.error()));
    return out;
  }
  auto doc = protocol::json::Document::parse(std::move(*text), protocol::frame_options(kMaxFrameValues));
  if (!doc) {  // a syntax error: no document to probe either
    out.frame = std::unexpected(channel_error_from_json(std::move(doc.error())));
    return out;
  }
  auto decoded = protocol::decode_parsed(*doc);
  if (decoded) {
    out.frame = std::move(*decoded);
    return out;
  }
  out.frame = std::unexpected(channel_error_from_json(std::move(decoded.error())));
  // With trailing characters no id is reported, even if the root holds a valid one.
  if (doc->trailing()) out.command_id = command_id_of(doc->root());  // a whole document only
  return out;
}

std::expected<protocol::ServerFrame, ChannelError> decode_server_frame(std::span<const uint8_t> frame) {
  // Drops the command id, so a caller that must tell which command failed needs
  // decode_inbound_frame.
  return std::move(decode_inbound_frame(frame).frame);
}

}  // namespace pellox_channel::transport::client

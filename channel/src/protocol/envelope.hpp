// The two directions of the channel: ServerFrame (decoded only) and ClientFrame (encoded only),
// JSON objects tagged by "type", and the frame-level encode/decode on top of the codec.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "protocol/codec.hpp"
#include "protocol/commands.hpp"
#include "protocol/json.hpp"
#include "protocol/reports.hpp"
#include "protocol/uuid.hpp"

namespace pellox_channel::protocol {

// ---------------------------------------------------------------------------------------------
// Inbound

// The control plane's answer to Enroll. A rejection still carries the connector id.
struct EnrollAck {
  bool accepted = false;
  Uuid connector_id;
  std::optional<std::string> credential;  // a new identity to store
  uint32_t heartbeat_interval_secs = 0;    // 0: the client's default
  std::optional<std::string> reason;
  bool operator==(const EnrollAck&) const = default;
};

struct HeartbeatAck {
  uint64_t seq = 0;
  bool operator==(const HeartbeatAck&) const = default;
};

// Alternatives in "type" index order: "enroll_ack", "command", "heartbeat_ack".
using ServerFrame = std::variant<EnrollAck, Command, HeartbeatAck>;

// ---------------------------------------------------------------------------------------------
// Outbound

// How the connector authenticates: {"kind":"enrollment_token",...} or "connector_credential".
struct EnrollAuth {
  struct EnrollmentToken {
    std::string token;
    bool operator==(const EnrollmentToken&) const = default;
  };
  struct ConnectorCredential {
    Uuid connector_id;
    std::string credential;
    bool operator==(const ConnectorCredential&) const = default;
  };
  std::variant<EnrollmentToken, ConnectorCredential> kind;
  bool operator==(const EnrollAuth&) const = default;
};

struct ConnectorInfo {
  std::string version;
  std::string hostname;
  std::string os;
  std::string arch;
  bool operator==(const ConnectorInfo&) const = default;
};

inline constexpr uint16_t kProtocolVersion = 1;

struct Enroll {
  uint16_t protocol_version = kProtocolVersion;
  EnrollAuth auth;
  ConnectorInfo connector;
  std::vector<std::string> capabilities;
  bool operator==(const Enroll&) const = default;
};

struct Heartbeat {
  Uuid connector_id;
  uint64_t seq = 0;
  bool healthy = true;
  std::vector<Uuid> active_jobs;
  bool operator==(const Heartbeat&) const = default;
};

// Alternatives: "enroll", "heartbeat", "report" (the Report's own tag follows "type").
using ClientFrame = std::variant<Enroll, Heartbeat, Report>;

// ---------------------------------------------------------------------------------------------
// JSON

// One inbound frame's JSON text. Errors raised while the text itself is read (syntax, the
// top-level value, the "type" tag, trailing characters) end with " at line L column C"; errors
// inside the records carry no position; an error inside a record wins over trailing characters.
json::Result<ServerFrame> deserialize_server_frame(std::string text);
json::Result<EnrollAck> deserialize_enroll_ack(const json::VariantBody& body);
json::Result<HeartbeatAck> deserialize_heartbeat_ack(const json::VariantBody& body);

// Appends the compact JSON of the frame. Cannot fail.
void serialize_client_frame(const ClientFrame& frame, std::string& out);
void encode(json::Writer& w, const ClientFrame& frame);

// Diagnostic forms, secrets masked: `HeartbeatAck(HeartbeatAck { seq: 7 })`,
// `EnrollAck { accepted: true, connector_id: ..., credential: None, ... }`.
void debug(std::string& out, const ServerFrame& f);
void debug(std::string& out, const EnrollAck& a);
void debug(std::string& out, const HeartbeatAck& a);
std::string fmt_server_frame(const ServerFrame& f);
std::string fmt_enroll_ack(const EnrollAck& a);
std::string fmt_heartbeat_ack(const HeartbeatAck& a);

}  // namespace pellox_channel::protocol

namespace pellox_channel::transport::client {

// JSON, then the frame codec (zstd level 3 when it saves at least two bytes on 256+ bytes).
std::expected<std::vector<uint8_t>, ChannelError> encode_client_frame(const protocol::ClientFrame& frame);
// Format byte (and zstd), then the JSON (at most kMaxFrameValues values); every failure is a
// Codec error.
std::expected<protocol::ServerFrame, ChannelError> decode_server_frame(std::span<const uint8_t> frame);

// An inbound frame read once: the ServerFrame, or its Codec error together with the command id
// that the frame's JSON holds, if it is a whole document whose "type" is "command" and whose
// "command_id" parses (what probe_command_id finds).
struct InboundFrame {
  std::expected<protocol::ServerFrame, ChannelError> frame;
  std::optional<protocol::Uuid> command_id;
};
InboundFrame decode_inbound_frame(std::span<const uint8_t> frame);

// The command id of a decoded JSON document, by the probe's rule.
std::optional<protocol::Uuid> command_id_of(protocol::json::ValueRef root);

}  // namespace pellox_channel::transport::client

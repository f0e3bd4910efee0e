// A control plane for tests: a real WebSocket server on loopback (ws, or wss with certificates
// made at test time) that answers enrollment as told, answers heartbeats, sends scripted frames,
// records every frame the connector sends, and can go silent, send only pings, close or drop the
// connection. It runs on its own thread; every method may be called from any thread.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tls/test_pki.hpp"

namespace pellox_testing {

// One frame as the connector sent it.
struct ReceivedFrame {
  int connection = 0;          // 1 for the first connection, then 2, ...
  std::vector<uint8_t> bytes;  // the whole frame, format byte first
  std::string json;            // the JSON text (zstd undone); empty when undecodable
  std::string type;            // its "type" member: "enroll", "heartbeat", "report", or ""
  std::chrono::steady_clock::time_point at;
  std::any note;               // what ControlPlaneOptions::inspect made of it, for observe
};

// The first frame of a connection and how it is answered.
enum class EnrollReply {
  Accept,  // enroll_ack accepted true, with the connector id, credential and interval set
  Reject,  // enroll_ack accepted false, with the reason set
  Silent,  // no answer at all
  Close,   // a WebSocket Close
  Raw,     // the frame set with set_first_reply, as is
};

// What the server does once a connection is enrolled (after its script).
enum class Serving {
  Normal,     // answers every heartbeat with heartbeat_ack
  Silent,     // reads and records, never answers
  PingsOnly,  // sends only WebSocket Pings
  AcksOnly,   // never reads again; sends a heartbeat_ack every ping interval
  CloseAndHold,  // sends a WebSocket Close, then neither reads nor ends TCP
};

struct ControlPlaneOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: a free port
  bool tls = false;
  std::vector<std::string> cert_dns_names = {"localhost"};
  std::vector<std::string> cert_ip_addresses = {};
  // Called with each frame once decoded, before observe: on a decode thread when there are any
  // (frames in no set order), else on the server's thread. It may leave a note in the frame.
  std::function<void(ReceivedFrame&)> inspect;
  // Called on the server's thread with each frame as it arrives, in order, before it is recorded
  // (and before waiters are woken). Benchmarks count rows here.
  std::function<void(const ReceivedFrame&)> observe;
  // false: recorded frames keep only their connection, type and time (a long extract's bodies
  // would fill the memory).
  bool keep_bodies = true;
  // Threads that decode (and inspect) frames read ahead of the application, which still takes
  // them in order; 0: the server's thread decodes each as it takes it. For benchmarks, where one
  // thread cannot decode what several jobs send.
  int decode_threads = 0;
};

// Frame builders: format 0 (JSON as is) and format 1 (zstd).
std::vector<uint8_t> json_frame(std::string_view json);
std::vector<uint8_t> zstd_frame(std::string_view json);

class ControlPlane {
 public:
  explicit ControlPlane(ControlPlaneOptions options = {});
  ~ControlPlane();
  ControlPlane(const ControlPlane&) = delete;
  ControlPlane& operator=(const ControlPlane&) = delete;

  uint16_t port() const;
  // "ws://host:port/path" (wss:// with TLS); the host defaults to the listening address.
  std::string url(std::string_view host = {}, std::string_view path = "/v1/connect/channel") const;
  const TestPki& pki() const;  // filled when TLS is on

  // Read when a connection's first frame arrives.
  void set_enroll_reply(EnrollReply reply);
  void set_connector_id(std::string id);
  void set_credential(std::optional<std::string> credential);
  void set_heartbeat_secs(uint32_t secs);
  void set_reject_reason(std::optional<std::string> reason);
  void set_first_reply(std::vector<uint8_t> frame);
  void set_serving(Serving mode);
  void set_ping_interval(std::chrono::milliseconds interval);
  // Sent in order right after each accepted enrollment.
  void set_script(std::vector<std::vector<uint8_t>> frames);

  // To the newest connection (ignored when there is none).
  void send(std::vector<uint8_t> frame);  // a Binary message
  void send_text(std::string text);       // a Text message
  void close_current();                   // a WebSocket Close
  void drop_current();                    // the TCP connection cut without Close
  // The newest connection reads nothing more (after the message being read) and sends nothing:
  // a peer gone silent with TCP open. Returns once the connection has taken the switch.
  bool stop_reading_current();
  // The newest connection's application takes nothing more: its WebSocket layer reads on (and
  // answers Pings, as a proxy in front of a stalled backend does), but no frame is recorded and no
  // heartbeat answered. Returns once the connection has taken the switch.
  bool stop_taking_current();
  // Every connection that records a row_batch with "last" true answers `heartbeats` more
  // heartbeats, then reads nothing more (as stop_reading_current); nullopt: never.
  void set_stop_after_last_batch(std::optional<int> heartbeats);
  // Connections that stopped reading that way.
  int stops_after_last_batch() const;
  // Frames read but not taken (after stop_taking_current).
  int frames_not_taken() const;
  // A Close written under the WebSocket layer, then as stop_reading_current: TCP stays open.
  void close_and_hold_current();
  // Stops listening and cuts every connection without Close; returns once they are gone (or
  // after 2 s). What the destructor does first; a test that leaves a peer holding a connection
  // it never reads calls it before the connector goes.
  void shut_down();

  int connections() const;          // accepted WebSocket connections so far
  int open_connections() const;
  int client_closes() const;        // connections the connector ended with a WebSocket Close
  std::vector<ReceivedFrame> frames() const;
  // Without copying them all: how many frames came so far, and the i-th (from 0) of them.
  std::size_t frame_count() const;
  ReceivedFrame frame(std::size_t i) const;
  std::vector<ReceivedFrame> frames_of_type(std::string_view type) const;
  std::vector<std::string> upgrade_requests() const;  // the header block of each upgrade request
  std::string enroll_ack_json() const;               // what Accept sends now

  // Waits until `done` holds (checked after every event) or the time is up. The default only
  // bounds a failing test: a connector started on a loaded two-core machine may take seconds.
  bool wait_until(const std::function<bool(const ControlPlane&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // Waits for the n-th (1-based) frame of the given type.
  std::optional<ReceivedFrame> wait_for_frame(std::string_view type, std::size_t n = 1,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellox_testing

// An HTTP server for update artifacts in tests: plain or TLS (certificates made at test time), on
// loopback, answering each path as told: a file, a status, a redirect, a chunked body, a body that
// trickles, a reset, a short body, an oversized header. It records every request it reads. It runs
// on its own thread; every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tls/test_pki.hpp"

namespace pellox_testing {

struct ArtifactReply {
  enum class Kind {
    Whole,       // status, headers and body with its Content-Length
    Chunked,     // 200, the body in chunks
    Trickle,     // 200 with a Content-Length, then one byte per `interval`, never complete
    Reset,       // 200 with a Content-Length, `sent` bytes of the body, then a TCP reset
    Short,       // 200 with a Content-Length of the body, `sent` bytes of it, then a clean close
    HugeHeader,  // 200 with one header field of `header_bytes` bytes
    UntilClose,  // 200 without a length: the body ends where the connection does
    CloseAtOnce, // the connection closed before a byte of the answer
    Generated,   // 200 with a Content-Length of `generated` bytes made as they are sent
    Raw,         // `body` as the whole answer, status line and header included, then a close
    FromFile,    // 200 with the bytes of the file at `path`, read as they are sent
  };
  Kind kind = Kind::Whole;
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::size_t sent = 0;
  std::size_t header_bytes = 0;
  uint64_t generated = 0;
  std::string path;
  std::chrono::milliseconds interval{200};

  static ArtifactReply file(std::string body);
  static ArtifactReply status_only(unsigned status);
  static ArtifactReply redirect(unsigned status, std::string location);
  static ArtifactReply chunked(std::string body);
  static ArtifactReply trickle(std::size_t declared_length, std::chrono::milliseconds interval);
  static ArtifactReply reset_after(std::string body, std::size_t sent);
  static ArtifactReply short_body(std::string body, std::size_t sent);
  static ArtifactReply huge_header(std::size_t header_bytes);
  static ArtifactReply until_close(std::string body);
  static ArtifactReply close_at_once();
  static ArtifactReply raw(std::string bytes);
  static ArtifactReply from_file(std::string path);
  // Byte i of the body is generated_byte(i).
  static ArtifactReply generated_body(uint64_t size);
  static char generated_byte(uint64_t i) { return static_cast<char>('a' + (i * 7 + i / 4096) % 26); }
};

struct ArtifactRequest {
  std::string target;  // path and query as sent
  std::string host;    // the Host header
  std::string authorization;
  std::string raw_header;  // the whole request header block
};

struct ArtifactServerOptions {
  bool tls = false;
  std::vector<std::string> cert_dns_names = {"localhost"};
  std::vector<std::string> cert_ip_addresses = {"127.0.0.1"};
};

class ArtifactServer {
 public:
  explicit ArtifactServer(ArtifactServerOptions options = {});
  ~ArtifactServer();
  ArtifactServer(const ArtifactServer&) = delete;
  ArtifactServer& operator=(const ArtifactServer&) = delete;

  uint16_t port() const;
  // "http://host:port/path" (https with TLS); the host defaults to 127.0.0.1.
  std::string url(std::string_view path, std::string_view host = {}) const;
  // "host:port", for Location values and artifact paths.
  std::string authority(std::string_view host = {}) const;
  const TestPki& pki() const;  // filled when TLS is on

  // How a path (without its query) is answered; any other path gets 404.
  void serve(std::string path, ArtifactReply reply);

  std::vector<ArtifactRequest> requests() const;
  std::size_t requests_for(std::string_view path) const;
  // Waits until `done` holds (checked after every request) or the time is up.
  bool wait_until(const std::function<bool(const ArtifactServer&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellox_testing

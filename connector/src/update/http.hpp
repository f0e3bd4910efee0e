// One artifact fetch: an HTTP/1.1 GET over http or https (TLS verified as the channel does it,
// on every hop), redirects followed by us, the body handed to a sink as it arrives.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace pellox_connect::update {

// Takes the body piece by piece. A sink that cannot take a piece answers false and keeps its
// own error; the fetch then stops.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual boost::asio::awaitable<bool> write(std::vector<char> bytes) = 0;
};

struct FetchOptions {
  std::string tls_roots;    // extra trusted roots (PEM) beside the compiled-in set; tests only
  uint64_t body_limit = 0;  // a larger body fails the fetch before it is all read
};

// At most 5 requests (the first and 4 redirects). Errors are the fetch's own texts: "bad url {}: {}",
// "GET {}: {}", "HTTP {} from {}", "HTTP {} from {} without a Location header",
// "too many redirects starting from {}", "read body from {}: {}", and the redirect rule's.
// URLs in them have their user information redacted.
boost::asio::awaitable<std::expected<void, std::string>> http_get(std::string url, FetchOptions options,
                                                                  BodySink& sink);

// "404 Not Found"; "599 <unknown status code>" for a number without a standard phrase.
std::string status_text(unsigned code);

}  // namespace pellox_connect::update

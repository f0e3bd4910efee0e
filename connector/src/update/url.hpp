// URL rules of the self-update download: where an artifact path points, where a redirect leads,
// what a request goes to, and how a URL is shown in logs and messages.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pellox_connect::update {

// An artifact path beginning with "/" is joined to the channel URL's authority, over "http" when
// the channel's scheme is exactly "ws" and "https" otherwise; anything else is used unchanged.
std::string artifact_url(std::string_view channel_url, std::string_view artifact);

// The next URL after a 3xx with this Location value: absolute http(s) as is, "//..." on the
// current scheme, "/..." on the current scheme and authority; anything else is refused.
std::expected<std::string, std::string> resolve_redirect(std::string_view current, std::string_view location);

// The URL with its user information (if any) replaced by "***".
std::string redact_url(std::string_view url);

// What one GET connects to and asks for.
struct RequestTarget {
  bool tls = false;
  std::string host;  // to resolve and to verify; an IPv6 literal without brackets
  std::string port;
  std::string host_header;  // host and port as written
  std::string path;         // path and query, never empty
  std::optional<std::string> basic_credentials;  // "user:password", percent-decoded
};

// Errors are the reason alone ("unsupported scheme \"ftp\"", "no host", ...).
std::expected<RequestTarget, std::string> request_target(std::string_view url);

}  // namespace pellox_connect::update

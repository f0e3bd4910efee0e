/*
 * Turns the texts of a download into something a connection can use. artifact_url makes the first
 * absolute URL from the command and the channel, request_target splits a URL into what to connect
 * to and what to ask for, and resolve_redirect takes the current URL and a Location value to the
 * next URL, which needs request_target again. The functions share no state, and failures come back
 * as texts; where resolve_redirect quotes the current URL, it is redacted first.
 */
#include "update/url.hpp"

#include "transport/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

namespace pellox_connect::update {

namespace {

// substr stops at the end of s, so a text shorter than the prefix compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char above 127 may have, hence the
  // cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A host name as the resolver and the certificate check will both see it: no escapes, no
// bytes a resolver would cut the name at.
bool plain_host_name(std::string_view host) {
  if (host.empty()) return false;
  for (const char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string artifact_url(std::string_view channel_url, std::string_view artifact) {
  if (!starts_with(artifact, "/")) return std::string(artifact);
  std::string_view scheme;
  std::string_view rest = channel_url;
  if (const auto sep = channel_url.find("://"); sep != std::string_view::npos) {
    scheme = channel_url.substr(0, sep);
    rest = channel_url.substr(sep + 3);
  }
  const std::string_view download_scheme = scheme == "ws" ? "http" : "https";
  const std::string_view authority = rest.substr(0, rest.find('/'));
  return fmt::format("{}://{}{}", download_scheme, authority, artifact);
}

std::expected<std::string, std::string> resolve_redirect(std::string_view current, std::string_view location) {
  if (starts_with(location, "http://") || starts_with(location, "https://")) return std::string(location);
  auto base = boost::urls::parse_uri(current);
  if (!base) return std::unexpected(fmt::format("bad base url {}: not a valid absolute URL", redact_url(current)));
  const std::string_view scheme = base->has_scheme() ? std::string_view(base->scheme()) : std::string_view("https");
  if (!base->has_authority() || base->encoded_host().empty())
    return std::unexpected(fmt::format("base url has no host: {}", redact_url(current)));
  // Tested before the single slash, which would also match "//other/x" and turn its host into a
  // path on the current one.
  if (starts_with(location, "//")) return fmt::format("{}://{}", scheme, location.substr(2));
  if (starts_with(location, "/"))
    return fmt::format("{}://{}/{}", scheme, std::string_view(base->encoded_host_and_port()), location.substr(1));
  return std::unexpected(fmt::format("unsupported relative redirect target: {}", location));
}

std::string redact_url(std::string_view url) { return pellox_channel::transport::client::redact_user_info(url); }

std::expected<RequestTarget, std::string> request_target(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::unexpected(std::string("not a valid absolute URL"));
  const auto& u = *parsed;
  RequestTarget t;
  const std::string scheme = lower(u.scheme());
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme != "http") {
    return std::unexpected(fmt::format("unsupported scheme {:?} (only http and https)", std::string_view(u.scheme())));
  }
  if (!u.has_authority() || u.encoded_host().empty()) return std::unexpected(std::string("no host"));
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      t.host = u.host_address();
      break;
    case boost::urls::host_type::name:
      // The host is checked in its encoded form, so a percent escape is refused for its "%" and is
      // never decoded into a name.
      if (!plain_host_name(u.encoded_host()))
        return std::unexpected(fmt::format("invalid host name {:?}", std::string_view(u.encoded_host())));
      t.host = u.encoded_host();
      break;
    default:
      return std::unexpected(fmt::format("invalid host name {:?}", std::string_view(u.encoded_host())));
  }
  const std::string_view port = u.port();
  if (port.empty()) {
    t.port = t.tls ? "443" : "80";
  } else {
    unsigned long value = 0;
    // Five digits keep the value at 99999 or less, so the range test below can be relied on:
    // "65536" passes here and fails there. A longer text is refused whatever its value came to.
    bool digits = port.size() <= 5;
    for (const char c : port) {
      if (c < '0' || c > '9') digits = false;
      value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (!digits || value == 0 || value > 65535) return std::unexpected(fmt::format("invalid port {:?}", port));
    t.port = port;
  }
  t.host_header = u.encoded_host_and_port();
  if (!port.empty() || u.has_port()) {
    // "host:" with an empty port is sent as the bare host.
    if (port.empty()) t.host_header = u.encoded_host();
  }
  t.path = u.encoded_target();
  if (t.path.empty() || t.path.front() != '/') t.path.insert(0, "/");
  if (u.has_userinfo()) t.basic_credentials = fmt::format("{}:{}", std::string(u.user()), std::string(u.password()));
  return t;
}

}  // namespace pellox_connect::update

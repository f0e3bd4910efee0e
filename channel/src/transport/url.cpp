/*
 * Masks secrets in URLs for display and decides whether a channel URL may be dialed. It works by
 * plain text search, with no percent-decoding or full syntax check. The display functions build on
 * each other, user information first and then the query, while the check finds the host on its
 * own.
 */
#include "transport/url.hpp"

#include <fmt/format.h>

#include "text/unicode_space.hpp"

#ifndef PELLOX_CONTROL_PLANE_DOMAIN
#error "PELLOX_CONTROL_PLANE_DOMAIN must be defined by the build"
#endif

namespace pellox_channel::transport::client {

std::string_view control_plane_domain() { return PELLOX_CONTROL_PLANE_DOMAIN; }

std::string redact_user_info(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  const auto start = sep + 3;
  const auto end = url.find_first_of("/?#", start);
  const std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += "***";
  out += url.substr(start + at);
  return out;
}

std::string shown_url(std::string_view url) {
  std::string out = redact_user_info(url);
  const auto sep = out.find("://");
  const auto query = out.find('?', sep == std::string::npos ? 0 : sep + 3);
  if (query == std::string::npos) return out;
  const auto fragment = out.find('#', query);
  out.replace(query + 1, fragment == std::string::npos ? std::string::npos : fragment - query - 1, "***");
  return out;
}

std::expected<void, std::string> check_channel_url(std::string_view url, bool relaxed) {
  std::string_view rest;
  if (url.starts_with("wss://")) {
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    if (!relaxed) return std::unexpected(fmt::format("channel url must use wss:// (refusing plaintext ws://): {}", url));
    rest = url.substr(5);
  } else {
    return std::unexpected(fmt::format("channel url must start with wss:// or ws://: {}", url));
  }

  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);

  std::string_view host;
  if (authority.starts_with('[')) {
    host = authority.substr(1);
    host = host.substr(0, host.find(']'));
  } else {
    host = authority.substr(0, authority.find(':'));
  }

  std::string normalised(text::trim_unicode_space(host));
  for (char& c : normalised)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');

  if (normalised.empty()) return std::unexpected(fmt::format("channel url has no host: {}", url));
  // Relaxed skips just the domain test; a known scheme and a non-empty host are still required.
  if (relaxed) return {};

  std::string_view domain = control_plane_domain();
  std::string_view h = normalised;
  // The character before the suffix must be a dot: for domain abc.test, x.abc.test passes but
  // xabc.test does not. Only the host was lowercased, so the built-in domain must be lower case to
  // match.
  if (h == domain || (h.size() > domain.size() && h.ends_with(domain) && h[h.size() - domain.size() - 1] == '.'))
    return {};
  return std::unexpected(fmt::format("channel url host '{}' is not an allowed {} host", normalised, domain));
}

}  // namespace pellox_channel::transport::client

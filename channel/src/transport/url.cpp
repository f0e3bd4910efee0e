#include "transport/url.hpp"

#include <cstdint>

#include <fmt/format.h>

#ifndef PELLOX_CONTROL_PLANE_DOMAIN
#error "PELLOX_CONTROL_PLANE_DOMAIN must be defined by the build"
#endif

namespace pellox_channel::transport::client {

namespace {

// Decodes one UTF-8 character at s[i]; returns its length (1 for a malformed byte, which is then
// never white space).
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 0x2) {
      cp = 0xFFFD;
      return 1;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  return len;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  // Leading: skip characters while they are white space.
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t cp;
    std::size_t n = decode(s, start, cp);
    if (!is_white_space(cp)) break;
    start += n;
  }
  // Trailing: walk forward, remembering where the last non-space character ended.
  std::size_t end = start;
  for (std::size_t i = start; i < s.size();) {
    char32_t cp;
    std::size_t n = decode(s, i, cp);
    i += n;
    if (!is_white_space(cp)) end = i;
  }
  return s.substr(start, end - start);
}

}  // namespace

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

  std::string normalised(trim_white_space(host));
  for (char& c : normalised)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');

  if (normalised.empty()) return std::unexpected(fmt::format("channel url has no host: {}", url));
  if (relaxed) return {};

  std::string_view domain = control_plane_domain();
  std::string_view h = normalised;
  if (h == domain || (h.size() > domain.size() && h.ends_with(domain) && h[h.size() - domain.size() - 1] == '.'))
    return {};
  return std::unexpected(fmt::format("channel url host '{}' is not an allowed {} host", normalised, domain));
}

}  // namespace pellox_channel::transport::client

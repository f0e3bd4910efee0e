#include "text/unicode_space.hpp"

#include <cstddef>

namespace pellox_channel::text {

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

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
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

}  // namespace pellox_channel::text

/*
 * Walks the text once from the front, decoding each code point and remembering where the first
 * non-blank one starts and the last one ends. The result is a view into the caller's bytes, so it
 * must not outlive them.
 */
#include "config/unicode_space.hpp"

#include <cstdint>

namespace pellox_connect::config {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point at s[i] and advances i past it.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b0 = byte(i);
  std::size_t n = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  // A sequence cut short by the end of the text is clamped, so no read passes the end.
  if (i + n > s.size()) n = s.size() - i;
  char32_t c = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (byte(i + k) & 0x3F);
  i += n;
  return c;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t first = s.size(), last = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    if (!is_white_space(next_code_point(s, i))) {
      // s.size() stands for nothing found yet.
      if (first == s.size()) first = at;
      last = i;
    }
  }
  return first == s.size() ? std::string_view() : s.substr(first, last - first);
}

}  // namespace pellox_connect::config

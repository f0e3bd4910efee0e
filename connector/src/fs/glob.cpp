#include <algorithm>
#include <string>

#include "fs/fs.hpp"
#include "platform/platform.hpp"

namespace pellox_connect::fs {

namespace {

// Code points of valid UTF-8 text.
std::u32string code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

// One backtrack point: the position after the last '*' and where its run began. '*' is tested
// before anything else, so a '*' in the pattern never matches a literal '*' in the text and
// then fails where the star would have matched; every read stays inside the pattern.
template <class Str>
bool match(const Str& pat, const Str& text) {
  std::size_t p = 0, t = 0, after_star = 0, star_at = 0;
  bool star = false;
  while (t < text.size()) {
    if (p < pat.size() && pat[p] == '*') {
      star = true;
      after_star = ++p;
      star_at = t;
    } else if (p < pat.size() && (pat[p] == '?' || pat[p] == text[t])) {
      ++p;
      ++t;
    } else if (star) {
      t = ++star_at;
      p = after_star;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

bool ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  if (ascii(pattern) && ascii(text)) return match(pattern, text);
  const auto valid = [](std::string_view s) { return platform::is_utf8(s) ? std::string(s) : platform::lossy_utf8(s); };
  return match(code_points(valid(pattern)), code_points(valid(text)));
}

}  // namespace pellox_connect::fs

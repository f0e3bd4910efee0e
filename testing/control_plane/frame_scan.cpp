#include "control_plane/frame_scan.hpp"

#include <array>
#include <cstdint>

namespace pellox_testing {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// What a byte means to a skip over nested values; most bytes of a row batch mean nothing.
enum Class : uint8_t { kPlain, kQuote, kOpen, kClose, kComma };
constexpr std::array<uint8_t, 256> kClasses = [] {
  std::array<uint8_t, 256> t{};
  t['"'] = kQuote;
  t['['] = t['{'] = kOpen;
  t[']'] = t['}'] = kClose;
  t[','] = kComma;
  return t;
}();

struct Scan {
  std::string_view s;
  std::size_t i = 0;

  void blanks() {
    while (i < s.size() && blank(s[i])) ++i;
  }
  // At a quote: past the closing quote.
  bool string() {
    for (++i; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '\\') ++i;
      else if (c == '"') return ++i, true;
    }
    return false;
  }
  // At an opening bracket: past its closing one; `commas` counts the commas directly inside.
  bool nested(std::size_t* commas) {
    std::size_t depth = 0;
    while (i < s.size()) {
      switch (kClasses[static_cast<unsigned char>(s[i])]) {
        case kPlain:
          ++i;
          break;
        case kQuote:
          if (!string()) return false;
          break;
        case kOpen:
          ++depth;
          ++i;
          break;
        case kClose:
          ++i;
          if (--depth == 0) return true;
          break;
        case kComma:
          if (commas && depth == 1) ++*commas;
          ++i;
          break;
      }
    }
    return false;
  }
  // Past one value; nesting is counted, strings skipped whole.
  bool value() {
    blanks();
    if (i >= s.size()) return false;
    if (s[i] == '"') return string();
    if (s[i] != '[' && s[i] != '{') {
      while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !blank(s[i])) ++i;
      return true;
    }
    return nested(nullptr);
  }
  // From the start of the text, to the value of the top-level member `name`.
  bool to_member(std::string_view name) {
    blanks();
    if (i >= s.size() || s[i] != '{') return false;
    ++i;
    for (;;) {
      blanks();
      if (i >= s.size() || s[i] != '"') return false;
      const std::size_t key = i + 1;
      if (!string()) return false;
      const std::string_view k = s.substr(key, i - 1 - key);
      blanks();
      if (i >= s.size() || s[i] != ':') return false;
      ++i;
      blanks();
      if (k == name) return true;
      if (!value()) return false;
      blanks();
      if (i >= s.size() || s[i] != ',') return false;
      ++i;
    }
  }
  // At an array: its number of elements, in one pass over it.
  std::optional<std::size_t> elements() {
    if (i >= s.size() || s[i] != '[') return std::nullopt;
    std::size_t j = i + 1;
    while (j < s.size() && blank(s[j])) ++j;
    if (j < s.size() && s[j] == ']') return 0;
    std::size_t commas = 0;
    if (!nested(&commas)) return std::nullopt;
    return commas + 1;
  }
};

}  // namespace

std::optional<std::string_view> top_member(std::string_view json, std::string_view name) {
  Scan sc{json};
  if (!sc.to_member(name)) return std::nullopt;
  const std::size_t start = sc.i;
  if (!sc.value()) return std::nullopt;
  return json.substr(start, sc.i - start);
}

std::optional<std::string_view> top_string(std::string_view json, std::string_view name) {
  auto v = top_member(json, name);
  if (!v || v->size() < 2 || v->front() != '"' || v->find('\\') != std::string_view::npos) return std::nullopt;
  return v->substr(1, v->size() - 2);
}

std::optional<std::size_t> array_length(std::string_view array) {
  Scan sc{array};
  sc.blanks();
  return sc.elements();
}

std::optional<std::size_t> top_array_length(std::string_view json, std::string_view name) {
  Scan sc{json};
  if (!sc.to_member(name)) return std::nullopt;
  return sc.elements();
}

}  // namespace pellox_testing

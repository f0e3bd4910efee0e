#include "control_plane/frame_scan.hpp"

namespace pellox_testing {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

struct Scan {
  std::string_view s;
  std::size_t i = 0;

  void blanks() {
    while (i < s.size() && blank(s[i])) ++i;
  }
  // At a quote: past the closing quote.
  bool string() {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') ++i;
      else if (s[i] == '"') return ++i, true;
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
    std::size_t depth = 0;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '"') {
        if (!string()) return false;
        --i;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if ((c == ']' || c == '}') && --depth == 0) {
        ++i;
        return true;
      }
    }
    return false;
  }
};

}  // namespace

std::optional<std::string_view> top_member(std::string_view json, std::string_view name) {
  Scan sc{json};
  sc.blanks();
  if (sc.i >= json.size() || json[sc.i] != '{') return std::nullopt;
  ++sc.i;
  for (;;) {
    sc.blanks();
    if (sc.i >= json.size() || json[sc.i] != '"') return std::nullopt;
    const std::size_t key = sc.i + 1;
    if (!sc.string()) return std::nullopt;
    const std::string_view k = json.substr(key, sc.i - 1 - key);
    sc.blanks();
    if (sc.i >= json.size() || json[sc.i] != ':') return std::nullopt;
    ++sc.i;
    sc.blanks();
    const std::size_t start = sc.i;
    if (!sc.value()) return std::nullopt;
    if (k == name) return json.substr(start, sc.i - start);
    sc.blanks();
    if (sc.i >= json.size() || json[sc.i] != ',') return std::nullopt;
    ++sc.i;
  }
}

std::optional<std::string_view> top_string(std::string_view json, std::string_view name) {
  auto v = top_member(json, name);
  if (!v || v->size() < 2 || v->front() != '"' || v->find('\\') != std::string_view::npos) return std::nullopt;
  return v->substr(1, v->size() - 2);
}

std::optional<std::size_t> array_length(std::string_view array) {
  Scan sc{array};
  sc.blanks();
  if (sc.i >= array.size() || array[sc.i] != '[') return std::nullopt;
  ++sc.i;
  sc.blanks();
  if (sc.i < array.size() && array[sc.i] == ']') return 0;
  std::size_t n = 0;
  for (;;) {
    if (!sc.value()) return std::nullopt;
    ++n;
    sc.blanks();
    if (sc.i >= array.size()) return std::nullopt;
    if (array[sc.i] == ']') return n;
    if (array[sc.i] != ',') return std::nullopt;
    ++sc.i;
  }
}

}  // namespace pellox_testing

#include "control_plane/frame_scan.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The bytes of a 64-byte block equal to `c`, one bit each.
#if defined(__SSE2__)
uint64_t equal_bits(const char* p, char c) {
  const __m128i v = _mm_set1_epi8(c);
  uint64_t m = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    m |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, v)))) << (16 * k);
  }
  return m;
}
#else
uint64_t equal_bits(const char* p, char c) {
  uint64_t m = 0;
  for (int k = 0; k < 64; ++k) m |= static_cast<uint64_t>(p[k] == c) << k;
  return m;
}
#endif

// Bit k: whether an odd number of the bits 0..k are set.
uint64_t prefix_parity(uint64_t x) {
  for (int shift = 1; shift < 64; shift *= 2) x ^= x << shift;
  return x;
}

// At the opening bracket s[from]: the position just past its closing one, counting the commas
// directly inside. A row batch is megabytes of short strings and brackets, so it is read 64
// bytes at a time: a block's quotes tell which of its bytes lie in strings, and only the
// brackets and commas outside them are visited. A block holding a backslash (or right after one)
// is read byte by byte.
std::optional<std::size_t> skip_nested(std::string_view s, std::size_t from, std::size_t* commas) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;  // the byte before the block was an escaping backslash
  char tail[64];
  for (std::size_t pos = from; pos < s.size(); pos += 64) {
    const std::size_t len = std::min<std::size_t>(64, s.size() - pos);
    const char* p = s.data() + pos;
    if (len < 64) {
      std::memcpy(tail, p, len);
      std::memset(tail + len, ' ', 64 - len);
      p = tail;
    }
    const uint64_t quotes = equal_bits(p, '"');
    if (escaped || equal_bits(p, '\\') != 0) {
      for (std::size_t k = 0; k < len; ++k) {
        const char c = p[k];
        if (in_string) {
          if (escaped) escaped = false;
          else if (c == '\\') escaped = true;
          else if (c == '"') in_string = false;
          continue;
        }
        switch (kClasses[static_cast<unsigned char>(c)]) {
          case kQuote: in_string = true; break;
          case kOpen: ++depth; break;
          case kClose:
            if (--depth == 0) return pos + k + 1;
            break;
          case kComma:
            if (commas && depth == 1) ++*commas;
            break;
          default: break;
        }
      }
      continue;
    }
    // Set from an opening quote up to, not including, its closing one.
    const uint64_t inside = prefix_parity(quotes) ^ (in_string ? ~uint64_t{0} : 0);
    in_string = (inside >> 63) != 0;
    uint64_t marks = (equal_bits(p, '[') | equal_bits(p, '{') | equal_bits(p, ']') | equal_bits(p, '}') |
                      equal_bits(p, ',')) & ~inside;
    for (; marks != 0; marks &= marks - 1) {
      const int k = std::countr_zero(marks);
      switch (kClasses[static_cast<unsigned char>(p[k])]) {
        case kOpen: ++depth; break;
        case kClose:
          if (--depth == 0) return pos + static_cast<std::size_t>(k) + 1;
          break;
        default:
          if (commas && depth == 1) ++*commas;
          break;
      }
    }
  }
  return std::nullopt;
}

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
    auto end = skip_nested(s, i, commas);
    if (!end) return false;
    i = *end;
    return true;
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

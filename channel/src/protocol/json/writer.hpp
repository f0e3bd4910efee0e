// The one-pass JSON writer (compact, or the two-space pretty form of the files the connector
// owns) and the text helpers it shares with diagnostics and logs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "protocol/json/document.hpp"
#include "protocol/json/value.hpp"

namespace pellox_channel::protocol::json {

// ---------------------------------------------------------------------------------------------
// Writer: one pass, straight into the caller's buffer.

class Writer {
 public:
  // pretty: two-space indent, "key": value, {} and [] when empty, no trailing line break.
  explicit Writer(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

  void begin_object() { open('{'); }
  void end_object() { close('{', '}'); }
  void begin_array() { open('['); }
  void end_array() { close('[', ']'); }
  void key(std::string_view name);  // member name; the value call follows
  void string(std::string_view s);
  void boolean(bool b);
  void null();
  void u64(uint64_t n);
  void i64(int64_t n);
  void f64(double d);                   // finite only; shortest round-trip text (".0", "1e+16")
  void raw_number(std::string_view t);  // number text that is already valid JSON
  void bytes(std::span<const uint8_t> b);  // byte string: [1,2,3]
  void value(ValueRef v);
  void value(const Value& v);

  std::string& out() { return out_; }
  bool pretty() const { return pretty_; }
  // Compact only: a value whose whole text `write` puts at the pointer it is given (at most `max`
  // characters), returning the end; the separator before it is the writer's. For a small
  // record written as one run of text.
  template <class F>
  void compact_value(std::size_t max, F&& write);

 private:
  // Compact output: whether the next value needs a comma (consumes the after-key state).
  bool comma_before_value() {
    if (after_key_) {
      after_key_ = false;
      return false;
    }
    return depth_ != 0 && out_.back() != '[';
  }
  void open(char c);
  void close(char open, char c);
  void before_value();  // pretty output's separator and indent
  void newline();
  void key_slow(std::string_view name);
  void string_slow(std::string_view s);
  template <class F>
  void put(std::size_t max, F&& write);
  std::string& out_;
  bool pretty_;
  uint32_t depth_ = 0;
  bool after_key_ = false;
};

// The compact writer's hot paths, inline so that a record's encoder folds its constant names.
namespace detail {

// The escape letter of each byte, or 0 when it is written as itself.
inline constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

// Longer strings are escaped in runs, not into a reservation of six times their size.
inline constexpr std::size_t kRawStringMax = 4096;

// The quoted, escaped string at d (at most 6 * n + 2 characters); returns the end.
char* escape_into(char* d, const char* s, std::size_t n);

inline bool word_needs_escape(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  uint64_t quote = w ^ (kOnes * '"');
  uint64_t slash = w ^ (kOnes * '\\');
  uint64_t hits = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w);
  return (hits & 0x8080808080808080ull) != 0;
}

// Copies 4 to 32 bytes with overlapping fixed-size moves (no library call, no read past the
// end) when none needs escaping; false (with d unspecified) otherwise.
inline bool copy_plain_small(char* d, const unsigned char* p, std::size_t n) {
  if (n >= 8) {
    const std::size_t last = n - 8;
    const std::size_t at[4] = {0, last < 8 ? last : 8, last < 16 ? last : 16, last};
    uint64_t w[4];
    for (int k = 0; k < 4; ++k) std::memcpy(&w[k], p + at[k], 8);
    if (word_needs_escape(w[0]) || word_needs_escape(w[1]) || word_needs_escape(w[2]) || word_needs_escape(w[3])) {
      return false;
    }
    for (int k = 0; k < 4; ++k) std::memcpy(d + at[k], &w[k], 8);
    return true;
  }
  uint32_t x, y;
  std::memcpy(&x, p, 4);
  std::memcpy(&y, p + n - 4, 4);
  constexpr uint64_t kFill = 0x4141414100000000ull;  // 'A's: harmless in the upper half
  if (word_needs_escape(kFill | x) || word_needs_escape(kFill | y)) return false;
  std::memcpy(d, &x, 4);
  std::memcpy(d + n - 4, &y, 4);
  return true;
}

// escape_into with the common case, a short text needing no escape, done inline.
inline char* quote_into(char* d, const char* s, std::size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  if (n < 4) {
    if ((n > 0 && kEscape[p[0]]) || (n > 1 && kEscape[p[1]]) || (n > 2 && kEscape[p[2]])) return escape_into(d, s, n);
    d[0] = '"';
    if (n > 0) d[1] = s[0];
    if (n > 1) d[2] = s[1];
    if (n > 2) d[3] = s[2];
    d[n + 1] = '"';
    return d + n + 2;
  }
  if (n <= 32 && copy_plain_small(d + 1, p, n)) {
    d[0] = '"';
    d[n + 1] = '"';
    return d + n + 2;
  }
  return escape_into(d, s, n);
}

// Appends at most `max` characters that f writes at the pointer it is given (returning the end),
// without first zero-filling the room.
template <class F>
[[gnu::always_inline]] inline void write_raw(std::string& out, std::size_t max, F&& f) {
  const std::size_t old = out.size();
#if defined(__cpp_lib_string_resize_and_overwrite)
  // The size before the call, not the count handed to the callback: libstdc++ 12 passes the
  // grown capacity there.
  out.resize_and_overwrite(old + max, [&](char* p, std::size_t) { return static_cast<std::size_t>(f(p + old) - p); });
#else
  out.resize(old + max);
  char* end = f(out.data() + old);
  out.resize(static_cast<std::size_t>(end - out.data()));
#endif
}

}  // namespace detail

template <class F>
[[gnu::always_inline]] inline void Writer::compact_value(std::size_t max, F&& write) {
  bool comma = comma_before_value();
  detail::write_raw(out_, max + 1, [&](char* d) {
    if (comma) *d++ = ',';
    return write(d);
  });
}

// The texts compact_value writes: a quoted, escaped string of at most kRawStringMax bytes (at
// most 6 * size + 2 characters), and a finite double as f64 writes it (at most kF64Max).
inline char* write_string(char* d, std::string_view s) { return detail::quote_into(d, s.data(), s.size()); }
inline constexpr std::size_t kF64Max = 32;
char* write_f64(char* d, double v);

[[gnu::flatten]] inline void Writer::open(char c) {
  if (pretty_) {
    before_value();
    out_ += c;
  } else {
    bool comma = comma_before_value();
    detail::write_raw(out_, 2, [&](char* d) {
      if (comma) *d++ = ',';
      *d++ = c;
      return d;
    });
  }
  ++depth_;
}

inline void Writer::close(char open, char c) {
  --depth_;
  if (pretty_ && out_.back() != open) newline();
  out_ += c;
}

[[gnu::flatten]] inline void Writer::key(std::string_view name) {
  if (pretty_ || name.size() > detail::kRawStringMax) return key_slow(name);
  bool comma = out_.back() != '{';
  detail::write_raw(out_, name.size() * 6 + 4, [&](char* d) {
    if (comma) *d++ = ',';
    d = detail::quote_into(d, name.data(), name.size());
    *d++ = ':';
    return d;
  });
  after_key_ = true;
}

[[gnu::flatten]] inline void Writer::string(std::string_view s) {
  if (pretty_ || s.size() > detail::kRawStringMax) return string_slow(s);
  bool comma = comma_before_value();
  detail::write_raw(out_, s.size() * 6 + 3, [&](char* d) {
    if (comma) *d++ = ',';
    return detail::quote_into(d, s.data(), s.size());
  });
}

// Text helpers used by the writer, diagnostics and logs.
void append_escaped(std::string& out, std::string_view s);  // JSON string with quotes
void append_f64(std::string& out, double d);                // the float rule of the writer
std::string to_compact(ValueRef v);
std::string to_compact(const Value& v);

}  // namespace pellox_channel::protocol::json

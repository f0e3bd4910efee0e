// The writer, and the number and string texts it shares with diagnostics and logs.
#include <charconv>
#include <cmath>
#include <cstring>

#include "protocol/json/internal.hpp"
#include "protocol/json/writer.hpp"

namespace pellox_channel::protocol::json {

using detail::append_float;
using detail::FloatStyle;
using detail::format_float;
using detail::kFloatMax;
using detail::kRawStringMax;
using detail::quote_into;
using detail::write_raw;

namespace detail {

char* escape_into(char* d, const char* s, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  const auto* end = p + n;
  *d++ = '"';
  while (p < end) {
    // Runs are looked for only while 16 bytes or more are left. An empty run falls through to the
    // single-byte path, which consumes one byte, so the loop advances either way.
    if (end - p >= 16) {
      std::size_t k = plain_run(p, static_cast<std::size_t>(end - p), false);
      if (k > 0) {
        std::memcpy(d, p, k);
        d += k;
        p += k;
        continue;
      }
    }
    unsigned char c = *p++;
    char e = kEscape[c];
    if (e == 0) {
      *d++ = static_cast<char>(c);
      continue;
    }
    *d++ = '\\';
    if (e == 'u') {
      *d++ = 'u';
      *d++ = '0';
      *d++ = '0';
      *d++ = kHex[c >> 4];
      *d++ = kHex[c & 0xF];
    } else {
      *d++ = e;
    }
  }
  *d++ = '"';
  return d;
}

namespace {

// Shortest round-trip digits of a finite, non-zero |d| and the decimal exponent of the first.
void shortest_digits(double d, char* digits, int& ndigits, int& exp10) {
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back as the same double. 150
  // comes out as 1.5e+02, from which the loop keeps the digits 15 and the exponent 2.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  const char* end = r.ptr;
  ndigits = 0;
  while (p < end && *p != 'e') {
    if (*p >= '0' && *p <= '9') digits[ndigits++] = *p;
    ++p;
  }
  int e = 0;
  // from_chars accepts a minus sign but no plus, so a '+' has to be stepped over first.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, e);
  exp10 = e;
  while (ndigits > 1 && digits[ndigits - 1] == '0') --ndigits;
}

}  // namespace

// Lays the shortest digits out by their exponent e. With the digits 15, e = 2 gives 150.0, e = 0
// gives 1.5, e = -3 gives 0.0015, and e = 16 in Wire style gives 1.5e+16. A NaN has no digits to
// extract, so callers must handle it beforehand.
char* format_float(char* d, double v, FloatStyle style) {
  if (std::signbit(v)) *d++ = '-';
  v = std::fabs(v);
  if (std::isinf(v)) {  // a number beyond the double range (never written as a wire number)
    std::memcpy(d, "inf", 3);
    return d + 3;
  }
  if (v == 0) {
    std::memcpy(d, "0.0", 3);
    return d + 3;
  }
  char digits[32];
  int n = 0, e = 0;
  shortest_digits(v, digits, n, e);
  // Wire text changes to an exponent below 1e-5 and from 1e16 on, which keeps it short. Display
  // text is positional for every exponent and can run to hundreds of characters.
  bool positional = style == FloatStyle::Display || (e >= -5 && e <= 15);
  if (positional) {
    if (e >= 0) {
      if (n <= e + 1) {
        std::memcpy(d, digits, n);
        d += n;
        std::memset(d, '0', e + 1 - n);
        d += e + 1 - n;
        std::memcpy(d, ".0", 2);
        return d + 2;
      }
      std::memcpy(d, digits, e + 1);
      d += e + 1;
      *d++ = '.';
      std::memcpy(d, digits + e + 1, n - e - 1);
      return d + (n - e - 1);
    }
    *d++ = '0';
    *d++ = '.';
    std::memset(d, '0', -e - 1);
    d += -e - 1;
    std::memcpy(d, digits, n);
    return d + n;
  }
  *d++ = digits[0];
  if (n > 1) {
    *d++ = '.';
    std::memcpy(d, digits + 1, n - 1);
    d += n - 1;
  }
  *d++ = 'e';
  if (e < 0) {
    *d++ = '-';
    e = -e;
  } else if (style == FloatStyle::Wire) {
    *d++ = '+';
  }
  return std::to_chars(d, d + 8, e).ptr;
}

void append_float(std::string& out, double v, FloatStyle style) {
  char buf[kDisplayMax];
  out.append(buf, format_float(buf, v, style));
}

}  // namespace detail

void append_escaped(std::string& out, std::string_view s) {
  if (s.size() <= kRawStringMax) {
    write_raw(out, s.size() * 6 + 2, [&](char* d) { return quote_into(d, s.data(), s.size()); });
    return;
  }
  out += '"';
  // Escaping works on single bytes and leaves those from 0x80 up as they are, so a multi-byte
  // character cut between two pieces still comes out whole.
  for (std::size_t at = 0; at < s.size(); at += kRawStringMax) {
    std::string_view piece = s.substr(at, kRawStringMax);
    write_raw(out, piece.size() * 6 + 2, [&](char* d) {
      // Reuse the quoting writer, then drop its quotes.
      char* e = detail::escape_into(d, piece.data(), piece.size());
      // The e - d - 2 characters between the quotes move one place left, over the opening quote.
      // Source and target overlap, hence memmove.
      std::memmove(d, d + 1, static_cast<std::size_t>(e - d - 2));
      return e - 2;
    });
  }
  out += '"';
}

void append_f64(std::string& out, double d) { append_float(out, d, FloatStyle::Wire); }

std::string to_compact(ValueRef v) {
  std::string out;
  Writer w(out);
  w.value(v);
  return out;
}

std::string to_compact(const Value& v) {
  std::string out;
  Writer w(out);
  w.value(v);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Writer

void Writer::before_value() {
  // key_slow has already written the colon and its space, so a value after a key gets neither
  // comma nor indent.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value has no separator, and out_ may still be empty here, where back() would be
  // undefined.
  if (depth_ == 0) return;
  // The opening bracket is the only character a container's first element follows.
  if (out_.back() != '[') out_ += ',';
  if (pretty_) newline();
}

void Writer::newline() {
  out_ += '\n';
  out_.append(std::size_t{depth_} * 2, ' ');
}

// The separator and the value's text in one write when compact.
template <class F>
void Writer::put(std::size_t max, F&& write) {
  if (pretty_) {
    before_value();
    write_raw(out_, max, write);
    return;
  }
  // This reads out_.back() and clears the after-key flag, so it runs once, before write_raw starts
  // to change the string. The extra character in max + 1 is room for the comma.
  bool comma = comma_before_value();
  write_raw(out_, max + 1, [&](char* d) {
    if (comma) *d++ = ',';
    return write(d);
  });
}

void Writer::key_slow(std::string_view name) {
  // A finished member ends in a quote, digit, letter or closing bracket, so a trailing '{' means
  // this is the first member.
  if (out_.back() != '{') out_ += ',';
  if (pretty_) newline();
  append_escaped(out_, name);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::string_slow(std::string_view s) {
  before_value();
  append_escaped(out_, s);
}

void Writer::boolean(bool b) {
  put(5, [&](char* d) { std::memcpy(d, b ? "true" : "false", b ? 4 : 5); return d + (b ? 4 : 5); });
}

void Writer::null() {
  put(4, [&](char* d) { std::memcpy(d, "null", 4); return d + 4; });
}

void Writer::u64(uint64_t n) {
  // The largest uint64_t, 18446744073709551615, has 20 digits. The same room serves i64, where the
  // smallest value has 19 digits and a sign.
  put(20, [&](char* d) { return std::to_chars(d, d + 20, n).ptr; });
}

void Writer::i64(int64_t n) {
  put(20, [&](char* d) { return std::to_chars(d, d + 20, n).ptr; });
}

void Writer::f64(double v) {
  // JSON has no text for infinity or NaN, so both become null and cannot be told apart from a real
  // null afterwards.
  if (!std::isfinite(v)) {
    null();
    return;
  }
  put(kFloatMax, [&](char* d) { return format_float(d, v, FloatStyle::Wire); });
}

static_assert(kF64Max == kFloatMax);
char* write_f64(char* d, double v) { return format_float(d, v, FloatStyle::Wire); }

void Writer::raw_number(std::string_view t) {
  put(t.size(), [&](char* d) { std::memcpy(d, t.data(), t.size()); return d + t.size(); });
}

void Writer::bytes(std::span<const uint8_t> b) {
  if (pretty_) {
    begin_array();
    for (uint8_t x : b) u64(x);
    end_array();
    return;
  }
  bool comma = comma_before_value();
  // Each byte needs at most three digits and a comma, and the 3 covers the brackets and the
  // separator in front. Two bytes reserve 11 characters, and ",[255,255]" uses 10.
  write_raw(out_, 3 + b.size() * 4, [&](char* d) {
    if (comma) *d++ = ',';
    *d++ = '[';
    for (std::size_t i = 0; i < b.size(); ++i) {
      if (i > 0) *d++ = ',';
      d = std::to_chars(d, d + 3, static_cast<unsigned>(b[i])).ptr;
    }
    *d++ = ']';
    return d;
  });
}

// Numbers go out as the text number_text() returns, without a detour through a double, while the
// Value overload formats them anew. Both overloads recurse once per nesting level, so stack use
// grows with the depth of the data.
void Writer::value(ValueRef v) {
  switch (v.kind()) {
    case Kind::Null: null(); return;
    case Kind::Bool: boolean(v.as_bool()); return;
    case Kind::Number: raw_number(v.number_text()); return;
    case Kind::String: string(v.as_string()); return;
    case Kind::Array:
      begin_array();
      for (ValueRef e : v.items()) value(e);
      end_array();
      return;
    case Kind::Object:
      begin_object();
      for (Member m : v.members()) {
        key(m.key);
        value(m.value());
      }
      end_object();
      return;
  }
}

void Writer::value(const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          null();
        } else if constexpr (std::is_same_v<T, bool>) {
          boolean(x);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          u64(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          i64(x);
        } else if constexpr (std::is_same_v<T, double>) {
          // An infinity came from a number beyond the double range: written as one again, it
          // reads back as the same value.
          if (std::isinf(x)) {
            raw_number(x < 0 ? "-1e999" : "1e999");
          } else {
            f64(x);
          }
        } else if constexpr (std::is_same_v<T, std::string>) {
          string(x);
        } else if constexpr (std::is_same_v<T, Array>) {
          begin_array();
          for (const Value& e : x) value(e);
          end_array();
        } else {
          begin_object();
          for (const auto& [k, e] : x) {
            key(k);
            value(e);
          }
          end_object();
        }
      },
      v.v);
}

}  // namespace pellox_channel::protocol::json

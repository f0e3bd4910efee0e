// Byte-level pieces of the TDS test server: little-endian writers and readers, UTF-8 <-> UTF-16LE,
// and the value encodings of the column types the model knows.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tds/tds_server.hpp"

namespace pellox_testing::tds::wire {

struct Out {
  std::string b;
  void u8(uint8_t v) { b.push_back(static_cast<char>(v)); }
  void u16(uint16_t v) {
    u8(v & 0xff);
    u8(v >> 8);
  }
  void u32(uint32_t v) {
    u16(v & 0xffff);
    u16(v >> 16);
  }
  void u64(uint64_t v) {
    u32(static_cast<uint32_t>(v));
    u32(static_cast<uint32_t>(v >> 32));
  }
  void raw(std::string_view s) { b.append(s); }
};

struct In {
  std::string_view b;
  std::size_t at = 0;
  void need(std::size_t n) const {
    if (at + n > b.size()) throw std::runtime_error("truncated TDS message");
  }
  uint8_t u8() {
    need(1);
    return static_cast<uint8_t>(b[at++]);
  }
  uint16_t u16() {
    uint16_t lo = u8();
    return static_cast<uint16_t>(lo | (u8() << 8));
  }
  uint32_t u32() {
    uint32_t lo = u16();
    return lo | (static_cast<uint32_t>(u16()) << 16);
  }
  uint64_t u64() {
    uint64_t lo = u32();
    return lo | (static_cast<uint64_t>(u32()) << 32);
  }
  std::string_view take(std::size_t n) {
    need(n);
    auto s = b.substr(at, n);
    at += n;
    return s;
  }
  bool done() const { return at >= b.size(); }
};

std::string to_utf16(std::string_view utf8);
std::string from_utf16(std::string_view utf16);

// B_VARCHAR (length in characters, one byte) and US_VARCHAR (two bytes), UTF-16LE.
void b_varchar(Out& o, std::string_view utf8);
void us_varchar(Out& o, std::string_view utf8);

// TYPE_INFO of a column (without the name) and one value in ROW form.
void type_info(Out& o, const Column& c);
void value(Out& o, const Column& c, const Value& v);
void variant_value(Out& o, const Value& v);
// The value as a session with this TEXTSIZE receives it: large values (the MAX types, text,
// ntext, image) cut to that many bytes of their wire form.
Value cut_to_textsize(const Column& c, const Value& v, int64_t textsize);
// Whether the value is omitted from an NBCROW when NULL (every type here).
bool is_long_type(const Column& c);

// The catalogue's length, precision and scale of a column (sys.columns).
struct Catalogue {
  int16_t max_length = 0;
  uint8_t precision = 0;
  uint8_t scale = 0;
};
Catalogue catalogue_of(const Column& c);

}  // namespace pellox_testing::tds::wire

// What the parts of the JSON layer share and no caller sees: the tree's node layout, the
// document's storage, and the number and text helpers of the reader, writer and error texts.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json/document.hpp"

namespace pellox_channel::protocol::json {

// One node of the flat pre-order tree. Object members are stored as a key node (a String)
// followed by the value's subtree.
struct Node {
  uint32_t begin = 0;  // offset of the first character
  uint32_t end = 0;    // offset of the last character
  uint32_t next = 0;   // index just past this node's subtree
  uint32_t a = 0;      // String: byte length; container: element/member count; Number: low bits
  uint32_t b = 0;      // String: data offset (text or arena); Number: high bits
  Kind kind = Kind::Null;
  NumberClass ncls = NumberClass::PosInt;
  uint8_t in_arena = 0;
  uint8_t flag = 0;  // Bool value
};

struct Document::Impl {
  std::string text;
  std::vector<Node> nodes;
  std::string arena;
  std::string trailing;   // deferred trailing-characters error
  std::string tag_error;  // deferred root tag error
};

inline uint64_t number_bits(const Node& n) { return (uint64_t{n.b} << 32) | n.a; }
inline void set_number_bits(Node& n, uint64_t bits) {
  n.a = static_cast<uint32_t>(bits);
  n.b = static_cast<uint32_t>(bits >> 32);
}

namespace detail {

inline constexpr std::string_view kTrailingCharacters = "trailing characters";

// serde_json's position of a reader index: the line, and the bytes of that line before index.
Position position_of_index(std::string_view text, std::size_t index);

// Bytes from p that need no attention inside a string: no quote, backslash or control
// character (nor, when stop_high, a byte of a multi-byte character). Eight at a time.
inline std::size_t plain_run(const unsigned char* p, std::size_t n, bool stop_high) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    uint64_t quote = w ^ (kOnes * '"');
    uint64_t slash = w ^ (kOnes * '\\');
    uint64_t hits = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w);
    if (stop_high) hits |= w;
    if (hits & kHigh) break;
  }
  return i;
}

enum class FloatStyle { Wire, Ryu, Display };

// Writes the float text at d; at most kFloatMax characters (kDisplayMax for Display).
inline constexpr std::size_t kFloatMax = 32;
inline constexpr std::size_t kDisplayMax = 400;
char* format_float(char* d, double v, FloatStyle style);
void append_float(std::string& out, double v, FloatStyle style);

template <class T>
void append_int(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// "null", "boolean `true`", "integer `42`", "floating point `1.5`", "string \"x\"", "sequence", "map";
// s is the node's text when it is a String.
std::string describe_scalar(const Node& nd, std::string_view s);

}  // namespace detail

}  // namespace pellox_channel::protocol::json

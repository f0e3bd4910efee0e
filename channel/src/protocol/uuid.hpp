// 128-bit identifiers: the four accepted text forms, lower-case hyphenated output, v4 and v7.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "protocol/json.hpp"

namespace pellox_channel::protocol {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  // 32 hex digits; 36-character hyphenated; {hyphenated}; urn:uuid:hyphenated. Either case.
  // The error is the parser's description of the fault (without the "UUID parsing failed: ").
  static json::Result<Uuid> parse(std::string_view text);
  static Uuid v4();  // random
  static Uuid v7();  // unix milliseconds + random: time-ordered
  std::string to_string() const;  // 36 characters, lower case
  void append_to(std::string& out) const;
  bool is_nil() const;
  auto operator<=>(const Uuid&) const = default;
};

// A UUID member: a JSON string in one of the four forms. Other strings:
// "UUID parsing failed: ..."; other JSON types: invalid type, "a formatted UUID string".
json::Result<Uuid> read_uuid(json::ValueRef v);
void write_uuid(json::Writer& w, const Uuid& id);

}  // namespace pellox_channel::protocol

template <>
struct std::hash<pellox_channel::protocol::Uuid> {
  std::size_t operator()(const pellox_channel::protocol::Uuid& u) const noexcept;
};

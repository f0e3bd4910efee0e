// Small helpers for record decoders: store a decoded field or pass its error on.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "protocol/json.hpp"

namespace pellox_channel::protocol {

template <class T, class R>
json::Status assign_field(T& field, R&& decoded) {
  if (!decoded) return json::fail(std::move(decoded.error()));
  field = std::move(*decoded);
  return {};
}

// Optional text: null is no value, a string its text, anything else "a string".
inline json::Result<std::optional<std::string>> read_optional_string(json::ValueRef v) {
  return json::read_optional(v, [](json::ValueRef x) { return json::read_string(x); });
}

}  // namespace pellox_channel::protocol

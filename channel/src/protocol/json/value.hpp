// An owned generic JSON value, built from a document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/json/document.hpp"

namespace pellox_channel::protocol::json {

// ---------------------------------------------------------------------------------------------
// Owned generic value (pushed configuration maps, probes). Objects keep insertion order with
// unique keys: a repeated name keeps its first position and its last value.

struct Value;
using Array = std::vector<Value>;
using Object = std::vector<std::pair<std::string, Value>>;

struct Value {
  std::variant<std::nullptr_t, bool, uint64_t, int64_t, double, std::string, Array, Object> v{nullptr};

  static Value from(ValueRef r);
  Kind kind() const;
  const Value* find(std::string_view key) const;  // objects only; nullptr when absent
  bool operator==(const Value&) const = default;
};

}  // namespace pellox_channel::protocol::json

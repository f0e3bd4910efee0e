// Small helpers for record decoders: store a decoded field or pass its error on, decode a whole
// record through a field setter, and read the field-less enumerations.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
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

// Decodes a record whose fields set(record, field index, value) fills in; `In` is a ValueRef or
// a VariantBody.
template <class T, class In, class Set>
json::Result<T> read_into(const In& in, const json::RecordShape& shape, Set set) {
  T out{};
  auto st = json::read_record(in, shape, [&](std::size_t field, json::ValueRef v) { return set(out, field, v); });
  if (!st) return json::fail(std::move(st.error()));
  return out;
}

// A field-less enumeration: its name as a string, or an object whose one key is the name and
// whose value is null or {}. Variant indexes are not accepted here.
template <class E, std::size_t N>
json::Result<E> read_unit_enum(json::ValueRef v, const std::array<std::string_view, N>& names) {
  auto lookup = [&](std::string_view s) -> json::Result<E> {
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == s) return static_cast<E>(i);
    }
    return json::fail(json::unknown_variant(s, names));
  };
  if (v.is_string()) return lookup(v.as_string());
  if (!v.is_object()) return json::fail(json::invalid_type(v, "string or map"));
  if (v.size() != 1) return json::fail(json::invalid_value(v, "map with a single key"));
  json::Member m = *v.members().begin();
  auto e = lookup(m.key);
  if (!e) return e;
  json::ValueRef unit = m.value();
  if (!unit.is_null() && !(unit.is_object() && unit.size() == 0)) {
    return json::fail(json::invalid_type(unit, "unit"));
  }
  return e;
}

}  // namespace pellox_channel::protocol

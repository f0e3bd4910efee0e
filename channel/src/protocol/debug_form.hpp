// Builder of the single-line diagnostic form of a record: `Name { a: 1, b: "x" }`, shared by
// every message type so that they all show values, lists, maps and secrets alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "protocol/json.hpp"
#include "protocol/uuid.hpp"

namespace pellox_channel::protocol {

namespace debug_detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

}  // namespace debug_detail

// One value: booleans, integers, texts (quoted, escaped), UUIDs, `None`/`Some(v)`, `[a, b]`, and
// any type with a debug(std::string&, const T&) overload.
template <class T>
void debug_value_of(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    json::debug_str(out, v);
  } else if constexpr (std::is_same_v<T, Uuid>) {
    v.append_to(out);
  } else if constexpr (debug_detail::is_optional<T>::value) {
    if (!v) {
      out += "None";
    } else {
      out += "Some(";
      debug_value_of(out, *v);
      out += ')';
    }
  } else if constexpr (debug_detail::is_vector<T>::value) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      debug_value_of(out, v[i]);
    }
    out += ']';
  } else {
    debug(out, v);
  }
}

// `{"k": v, ...}`: entries in the map's order, keys quoted; a secret entry name shows the mask.
template <class Map, class F>
void debug_map(std::string& out, const Map& m, F show) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    json::debug_str(out, k);
    out += ": ";
    if (json::is_secret_name(k)) {
      out += json::kMask;
    } else {
      show(out, v);
    }
  }
  out += '}';
}

class RecordForm {
 public:
  RecordForm(std::string& out, std::string_view name) : out_(out) {
    out_ += name;
    out_ += " { ";
  }
  RecordForm(const RecordForm&) = delete;
  RecordForm& operator=(const RecordForm&) = delete;

  // A field named credential, token, password or dsn shows the mask in place of its value (an
  // optional one still shows whether it is there).
  template <class T>
  RecordForm& field(std::string_view name, const T& v) {
    key(name);
    if (!json::is_secret_name(name)) {
      debug_value_of(out_, v);
    } else if constexpr (debug_detail::is_optional<T>::value) {
      if (!v) {
        out_ += "None";
      } else {
        out_ += "Some(";
        out_ += json::kMask;
        out_ += ')';
      }
    } else {
      out_ += json::kMask;
    }
    return *this;
  }
  // A field shown by show(out), masked like field().
  template <class F>
  RecordForm& field_with(std::string_view name, F show) {
    key(name);
    if (json::is_secret_name(name)) {
      out_ += json::kMask;
    } else {
      show(out_);
    }
    return *this;
  }
  void done() { out_ += " }"; }

 private:
  void key(std::string_view name) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
  }
  std::string& out_;
  bool first_ = true;
};

// The diagnostic form as a string, for any value with a debug(std::string&, const T&) overload.
template <class T>
std::string debug_text(const T& v) {
  std::string out;
  debug(out, v);
  return out;
}

}  // namespace pellox_channel::protocol

// Builder of the single-line diagnostic form of a record: `Name { a: 1, b: "x" }`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/json.hpp"
#include "protocol/uuid.hpp"

namespace pellox_channel::protocol {

class RecordForm {
 public:
  RecordForm(std::string& out, std::string_view name) : out_(out) {
    out_ += name;
    out_ += " { ";
  }
  RecordForm& text(std::string_view name, std::string_view v) {
    json::debug_str(key(name), v);
    return *this;
  }
  RecordForm& opt_text(std::string_view name, const std::optional<std::string>& v) {
    key(name);
    if (!v) {
      out_ += "None";
    } else {
      out_ += "Some(";
      json::debug_str(out_, *v);
      out_ += ')';
    }
    return *this;
  }
  // A member whose value must never be shown (credential, token, password, dsn).
  RecordForm& secret(std::string_view name) {
    key(name) += json::kMask;
    return *this;
  }
  RecordForm& opt_secret(std::string_view name, bool present) {
    if (!present) {
      key(name) += "None";
    } else {
      key(name) += "Some(";
      out_ += json::kMask;
      out_ += ')';
    }
    return *this;
  }
  RecordForm& number(std::string_view name, uint64_t v) {
    key(name) += std::to_string(v);
    return *this;
  }
  RecordForm& flag(std::string_view name, bool v) {
    key(name) += v ? "true" : "false";
    return *this;
  }
  RecordForm& uuid(std::string_view name, const Uuid& id) {
    id.append_to(key(name));
    return *this;
  }
  // Any value with a debug(std::string&, const T&) overload.
  template <class T>
  RecordForm& value(std::string_view name, const T& v) {
    debug(key(name), v);
    return *this;
  }
  void done() { out_ += " }"; }

 private:
  std::string& key(std::string_view name) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    return out_;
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

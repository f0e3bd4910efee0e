// The diagnostic form of JSON values, with secret members masked.
#pragma once

#include <string>
#include <string_view>

#include "protocol/json/value.hpp"

namespace pellox_channel::protocol::json {

// ---------------------------------------------------------------------------------------------
// Diagnostic form helpers (Rust-Debug-like single line). Secret members show kMask.

inline constexpr std::string_view kMask = "\"<redacted>\"";
bool is_secret_name(std::string_view name);  // credential, token, password, dsn
void debug_str(std::string& out, std::string_view s);  // "text" with backslash escapes
// Null, Bool(true), Number(5), String("x"), Array [..], Object {"k": ..}; secret members masked.
void debug_value(std::string& out, const Value& v);

}  // namespace pellox_channel::protocol::json

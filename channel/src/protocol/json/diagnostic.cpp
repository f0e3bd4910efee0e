/*
 * Appends values to a caller's string as one line of text for diagnostics. debug_value walks a
 * Value recursively, sending strings and keys through debug_str for escaping and asking
 * is_secret_name about each object key before it prints the member's value. Masking therefore
 * depends on the member name alone and applies at every depth. debug_str also serves the decode
 * error texts.
 */
#include "protocol/json/diagnostic.hpp"
#include "protocol/json/internal.hpp"

namespace pellox_channel::protocol::json {

using detail::append_float;
using detail::append_int;
using detail::FloatStyle;

// ---------------------------------------------------------------------------------------------
// Diagnostic form

bool is_secret_name(std::string_view name) {
  // The comparison is exact and case-sensitive, so another member name that needs masking has to
  // be added here.
  return name == "credential" || name == "token" || name == "password" || name == "dsn";
}

void debug_str(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto unicode = [&](uint32_t cp) {
    out += "\\u{";
    char buf[8];
    int n = 0;
    do {
      buf[n++] = kHex[cp & 0xF];
      cp >>= 4;
    } while (cp);
    while (n) out += buf[--n];
    out += '}';
  };
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    switch (c) {
      case '"': out += "\\\""; ++p; continue;
      case '\\': out += "\\\\"; ++p; continue;
      case '\n': out += "\\n"; ++p; continue;
      case '\r': out += "\\r"; ++p; continue;
      case '\t': out += "\\t"; ++p; continue;
      case '\0': out += "\\0"; ++p; continue;
      default: break;
    }
    // Catches the control characters that have no short escape in the switch above.
    if (c < 0x20 || c == 0x7F) {
      unicode(c);
      ++p;
      continue;
    }
    if (c == 0xC2 && p + 1 < end && (p[1] <= 0x9F || p[1] == 0xAD)) {
      // C1 controls and the soft hyphen are not printable.
      unicode(p[1]);
      p += 2;
      continue;
    }
    // Other bytes are copied one at a time, which leaves multi-byte UTF-8 sequences intact.
    out += static_cast<char>(c);
    ++p;
  }
  out += '"';
}

void debug_value(std::string& out, const Value& v) {
  switch (v.v.index()) {
    case 0: out += "Null"; return;
    case 1: out += std::get<bool>(v.v) ? "Bool(true)" : "Bool(false)"; return;
    case 2:
      out += "Number(";
      append_int(out, std::get<uint64_t>(v.v));
      out += ')';
      return;
    case 3:
      out += "Number(";
      append_int(out, std::get<int64_t>(v.v));
      out += ')';
      return;
    case 4:
      out += "Number(";
      append_float(out, std::get<double>(v.v), FloatStyle::Ryu);
      out += ')';
      return;
    case 5:
      out += "String(";
      debug_str(out, std::get<std::string>(v.v));
      out += ')';
      return;
    case 6: {
      out += "Array [";
      bool first = true;
      for (const Value& e : std::get<Array>(v.v)) {
        if (!first) out += ", ";
        first = false;
        debug_value(out, e);
      }
      out += ']';
      return;
    }
    default: {
      out += "Object {";
      bool first = true;
      for (const auto& [k, e] : std::get<Object>(v.v)) {
        if (!first) out += ", ";
        first = false;
        debug_str(out, k);
        out += ": ";
        // The mask replaces the whole value, whatever its type, so a nested object or array under
        // such a key is not visited. The key itself still shows.
        if (is_secret_name(k)) {
          out += kMask;
        } else {
          debug_value(out, e);
        }
      }
      out += '}';
      return;
    }
  }
}

}  // namespace pellox_channel::protocol::json

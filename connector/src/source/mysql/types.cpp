/*
 * Maps MySQL column types and values onto the connector's cells, along two roads. For extracts,
 * catalogue type names choose the landing type and the SQL expression of each column; the server
 * packs those expressions into one JSON object per row, and row_cells reads that object back by
 * the same column names. For plain queries, type_name derives a name from the result metadata and
 * text_to_cell converts each text value by that name. Catalogue names are matched in lower case,
 * type_name's in upper case, so the two sets cannot be swapped. Cursor and keyset helpers prepare
 * the values that a page compares against, and a small WKB parser turns binary geometries into
 * text.
 */
#include "source/mysql/types.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <mysql.h>
#include <mariadb_ctype.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace pellox_connect::source::mysql {

namespace {

// Changes only A to Z, whatever the locale, so the bytes of a UTF-8 sequence pass through
// untouched.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The match is exact and case-sensitive: a type name in the other case, or with a suffix such as a
// length, falls through to the caller's default.
bool one_of(std::string_view s, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (s == n) return true;
  }
  return false;
}

// Optional sign, then one or more decimal digits, within i64.
std::optional<int64_t> parse_i64(std::string_view t) {
  // from_chars takes a minus but no plus, so the plus is removed by hand. A second sign must then
  // be refused here, or "+-5" would read as -5.
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (!t.empty() && (t.front() == '-' || t.front() == '+')) return std::nullopt;
  }
  if (t.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // Both checks matter: the first refuses a value beyond i64, the second a number followed by
  // other text, such as "12a".
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_f64(std::string_view t) {
  if (t.empty()) return std::nullopt;
  // strtod needs a terminated string, which a view does not promise. Comparing the end pointer
  // with the full size also refuses trailing text.
  std::string copy(t);
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  // MySQL never sends inf or nan; strtod would read words that are not numbers.
  char c = copy[0] == '-' || copy[0] == '+' ? (copy.size() > 1 ? copy[1] : '\0') : copy[0];
  if (!((c >= '0' && c <= '9') || c == '.')) return std::nullopt;
  return v;
}

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "+HH:MM" from a zone such as +2, +02, +0200 or +02:00; other text is kept as written, for the
// server to judge.
std::string normalize_offset(std::string_view zone) {
  // The zone must not be empty: its first character is taken as the sign unchecked. The one caller
  // passes at least two characters.
  char sign = zone.front();
  std::string_view rest = zone.substr(1);
  std::string_view hh, mm = "00";
  if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    hh = rest.substr(0, colon);
    mm = rest.substr(colon + 1);
  } else if (rest.size() == 4) {
    hh = rest.substr(0, 2);
    mm = rest.substr(2);
  } else {
    hh = rest;
  }
  // Only the shape is checked, not the range: "+2" gives hh "2" and mm "00" and comes out as
  // "+02:00", while "+2:5" has a one-digit minute and is returned as it stands.
  if (!digits(hh) || !digits(mm) || hh.size() > 2 || mm.size() != 2) return std::string(zone);
  return fmt::format("{}{:0>2}:{}", sign, hh, mm);
}

// WKB (an OpenGIS well-known binary geometry) as WKT, in the server's own spelling: numbers in
// their shortest exact form, points of a MULTIPOINT without their own parentheses.
class WkbReader {
 public:
  // Keeps a view, not a copy: the bytes must outlive the reader.
  explicit WkbReader(std::string_view b) : b_(b) {}

  // Reads one geometry at the current position and moves past it, calling itself for the parts of
  // a multi-geometry or collection. Unknown type codes and truncated input give nullopt. Bytes
  // left over are not noticed here; the caller asks done().
  std::optional<std::string> geometry(int depth = 0) {
    // Collections may nest in each other, so the depth is capped to keep hostile or damaged input
    // from exhausting the stack.
    if (depth > 32) return std::nullopt;
    auto order = byte();
    if (!order || *order > 1) return std::nullopt;
    // Each part carries its own byte-order mark and overwrites this member. The enclosing geometry
    // is unharmed, since its count was read before its first part.
    little_ = *order == 1;
    auto type = u32();
    if (!type) return std::nullopt;
    std::string out;
    switch (*type) {
      case 1:
        out = "POINT(";
        if (!point(out)) return std::nullopt;
        return out + ")";
      case 2:
        out = "LINESTRING";
        if (!points(out)) return std::nullopt;
        return out;
      case 3:
        out = "POLYGON";
        if (!rings(out)) return std::nullopt;
        return out;
      case 4:
      case 5:
      case 6:
      case 7: {
        static constexpr std::string_view kNames[] = {"MULTIPOINT", "MULTILINESTRING", "MULTIPOLYGON",
                                                      "GEOMETRYCOLLECTION"};
        out = kNames[*type - 4];
        auto n = u32();
        if (!n) return std::nullopt;
        if (*n == 0) return out + " EMPTY";
        out += '(';
        // The count is not checked against the bytes left, but a count too large ends the loop
        // soon: the first part that finds no bytes fails.
        for (uint32_t k = 0; k < *n; ++k) {
          if (k) out += ',';
          auto part = geometry(depth + 1);
          if (!part) return std::nullopt;
          if (*type == 7) {
            // Members of a collection may be of different types, so they keep their names.
            out += *part;
            continue;
          }
          // The part's own name goes: MULTIPOINT(1 2,3 4), MULTILINESTRING((0 0,1 1)).
          static constexpr std::string_view kParts[] = {"POINT", "LINESTRING", "POLYGON"};
          const auto name = kParts[*type - 4];
          // Also refuses a part of the wrong type, for instance a LINESTRING inside a MULTIPOINT.
          if (!part->starts_with(name)) return std::nullopt;
          std::string_view rest = std::string_view(*part).substr(name.size());
          // Drops the parentheses of a point: "POINT(1 2)" is "(1 2)" without its name and "1 2"
          // after this. point() text has both parentheses, so the size is at least 2.
          if (*type == 4) rest = rest.substr(1, rest.size() - 2);
          out += rest;
        }
        return out + ')';
      }
      default:
        return std::nullopt;
    }
  }
  bool done() const { return at_ == b_.size(); }

 private:
  std::optional<uint8_t> byte() {
    if (at_ >= b_.size()) return std::nullopt;
    return static_cast<uint8_t>(b_[at_++]);
  }
  // Assembles n bytes, most significant first, into an integer of the host; n must be at most 8.
  // In little-endian input the last byte is taken first: 01 00 00 00 gives 1. The subtraction
  // cannot wrap, as at_ never passes the end.
  std::optional<uint64_t> bits(std::size_t n) {
    if (b_.size() - at_ < n) return std::nullopt;
    uint64_t v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const auto c = static_cast<uint64_t>(static_cast<uint8_t>(b_[at_ + (little_ ? n - 1 - k : k)]));
      v = (v << 8) | c;
    }
    at_ += n;
    return v;
  }
  std::optional<uint32_t> u32() {
    auto v = bits(4);
    if (!v) return std::nullopt;
    return static_cast<uint32_t>(*v);
  }
  bool number(std::string& out) {
    auto v = bits(8);
    if (!v) return false;
    double d = 0;
    // The integer already holds the bits in host order, so copying them yields the double
    // whichever byte order the input had.
    std::memcpy(&d, &*v, sizeof d);
    out += wkt_number(d);
    return true;
  }

  // The server's spelling: the shortest digits that read back as the value, in plain notation
  // from 1e-15 up to 16 integer digits, else as 1.5e20 / 1e-20.
  static std::string wkt_number(double d) {
    // Negative zero compares equal to 0 as well and so loses its sign.
    if (d == 0) return "0";
    if (!std::isfinite(d)) return fmt::format("{}", d);
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    if (ec != std::errc()) return fmt::format("{}", d);
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    std::string out;
    if (sci.front() == '-') {
      out += '-';
      sci.remove_prefix(1);
    }
    const auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
      if (c != '.') digits += c;
    }
    int exponent = 0;
    // The plus of an exponent such as "e+20" is skipped because from_chars does not accept one.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
    const int decpt = exponent + 1;  // digits before the point
    const int len = static_cast<int>(digits.size());
    // With 16 digits before the point the plain form needs a fraction digit after them. So 1e15,
    // with decpt 16 and len 1, is written "1e15", while 1e14 is written out in full.
    if (decpt >= -14 && (decpt <= 15 || len > decpt)) {
      // Three places for the point. 0.001 has digits "1" and decpt -2, giving "0." then "00" then
      // "1"; 1234.5 has digits "12345" and decpt 4, giving "1234" and "5"; 100 has digits "1" and
      // decpt 3, so two zeros are appended.
      if (decpt <= 0) return out + "0." + std::string(static_cast<std::size_t>(-decpt), '0') + digits;
      if (decpt < len) return out + digits.substr(0, static_cast<std::size_t>(decpt)) + "." + digits.substr(static_cast<std::size_t>(decpt));
      return out + digits + std::string(static_cast<std::size_t>(decpt - len), '0');
    }
    out += digits.front();
    if (len > 1) out += "." + digits.substr(1);
    return out + "e" + std::to_string(exponent);
  }
  bool point(std::string& out) {
    if (!number(out)) return false;
    out += ' ';
    return number(out);
  }
  // (a,b,...): a count, then that many items of at least `least` bytes each.
  template <class Item>
  bool list(std::string& out, std::size_t least, Item item) {
    auto n = u32();
    // Bounds the count before any item is read: with 40 bytes left and 16 per point, a count of 3
    // is refused at once. Dividing avoids the overflow that multiplying the count could bring.
    if (!n || *n > (b_.size() - at_) / least) return false;
    out += '(';
    for (uint32_t k = 0; k < *n; ++k) {
      if (k) out += ',';
      if (!item(out)) return false;
    }
    out += ')';
    return true;
  }
  // A point is two 8-byte doubles, hence 16; a ring takes at least its own 4-byte count, hence 4.
  bool points(std::string& out) { return list(out, 16, [this](std::string& o) { return point(o); }); }
  bool rings(std::string& out) { return list(out, 4, [this](std::string& o) { return points(o); }); }

  std::string_view b_;
  std::size_t at_ = 0;
  bool little_ = true;
};

}  // namespace

// The SRID is dropped and does not appear in the text. Bytes left after the geometry make the
// whole value unreadable, so a caller never gets the text of just a part of it.
std::optional<std::string> geometry_wkt(std::string_view value) {
  // The server's form: a 4-byte SRID, then the WKB.
  if (value.size() < 4) return std::nullopt;
  WkbReader reader(value.substr(4));
  auto wkt = reader.geometry();
  if (!wkt || !reader.done()) return std::nullopt;
  return wkt;
}

// Copies well-formed UTF-8 unchanged and puts U+FFFD in place of the rest, so the result is valid
// UTF-8 for any input bytes.
std::string lossy_string(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t need;
    // Limits for the first continuation byte only. The narrowed cases refuse overlong forms (after
    // E0 and F0), UTF-16 surrogates (after ED) and code points above U+10FFFF (after F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b == 0xE0) need = 2, lo = 0xA0;
    else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) need = 2;
    else if (b == 0xED) need = 2, hi = 0x9F;
    else if (b == 0xF0) need = 3, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) need = 3;
    else if (b == 0xF4) need = 3, hi = 0x8F;
    else {
      // A stray continuation byte, or a lead byte that no valid sequence starts with, is replaced
      // on its own.
      out += kReplacement;
      ++i;
      continue;
    }
    // The longest valid start of a sequence is replaced by one U+FFFD.
    std::size_t j = i + 1;
    bool ok = true;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      if (j >= s.size()) {
        ok = false;
        break;
      }
      auto c = static_cast<unsigned char>(s[j]);
      unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
      if (c < l || c > h) {
        ok = false;
        break;
      }
    }
    if (ok) out.append(s.substr(i, need + 1));
    else out += kReplacement;
    // On failure j is at the byte that did not fit, which is then examined afresh: E2 82 41
    // becomes one U+FFFD followed by "A", so the letter is not swallowed.
    i = j;
  }
  return out;
}

// A backtick inside the name is doubled, so it cannot end the identifier early: a`b becomes
// `a``b`.
std::string quote_ident(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('`');
  for (char c : name) {
    if (c == '`') out.push_back('`');
    out.push_back(c);
  }
  out.push_back('`');
  return out;
}

// The result keeps the order of the keys, so position k in both lists means the same column.
std::vector<std::string> quote_keyset_names(const std::vector<KeysetColumn>& keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(quote_ident(k.name));
  return out;
}

std::string quote_literal(const Connection& conn, std::string_view text) { return conn.quote_literal(text); }

// Expects the catalogue's lower-case name without length or sign. Types not listed, among them
// time, json, enum and the binary ones, land as VARCHAR.
std::string_view land_type(std::string_view t) {
  if (one_of(t, {"int", "integer", "tinyint", "smallint", "mediumint", "bigint", "bit", "year"})) return "BIGINT";
  if (one_of(t, {"float", "double", "decimal"})) return "DOUBLE";
  if (t == "date") return "DATE";
  if (one_of(t, {"datetime", "timestamp"})) return "TIMESTAMP";
  return "VARCHAR";
}

protocol::ResultColumn result_column(std::string name, std::string data_type) {
  // Must come before the return, which moves data_type away.
  std::string land(land_type(data_type));
  return protocol::ResultColumn{std::move(name), std::move(data_type), std::move(land)};
}

// The expression has to yield what land_type promises: a bit column becomes a number for its
// BIGINT, and binary columns become hex text for their VARCHAR.
std::string select_expr(std::string_view name, std::string_view data_type) {
  std::string q = quote_ident(name);
  if (data_type == "bit") return fmt::format("CAST({} AS UNSIGNED)", q);
  // JSON_OBJECT writes a FLOAT rounded to 6 digits; as a double every stored value survives.
  if (data_type == "float") return fmt::format("({} + 0e0)", q);
  // A geometry's binary value would turn the whole JSON object binary (other texts then lose
  // every non-ASCII character): it ships as its WKT text.
  if (one_of(data_type, {"geometry", "point", "linestring", "polygon", "multipoint", "multilinestring", "multipolygon",
                         "geometrycollection", "geomcollection"})) {
    return fmt::format("ST_AsText({})", q);
  }
  if (one_of(data_type, {"blob", "binary", "tinyblob", "longblob", "varbinary", "mediumblob"})) return fmt::format("HEX({})", q);
  return q;
}

// Each entry is a key and value pair: the column name as a string literal, then its expression.
// row_cells looks values up under exactly these names.
std::vector<std::string> json_object_args(const std::vector<protocol::ResultColumn>& columns, const Connection& conn) {
  std::vector<std::string> out;
  out.reserve(columns.size());
  for (const auto& c : columns) out.push_back(fmt::format("{}, {}", quote_literal(conn, c.name), select_expr(c.name, c.source_type)));
  return out;
}

std::string json_object_expr(const std::vector<protocol::ResultColumn>& columns, const Connection& conn) {
  return fmt::format("JSON_OBJECT({})", fmt::join(json_object_args(columns, conn), ", "));
}

// Decides how a keyset value is bound in keyset_placeholder. Integer and Other both end up as a
// plain parameter there.
KeyKind key_kind(std::string_view t) {
  if (one_of(t, {"int", "tinyint", "smallint", "mediumint", "bigint"})) return KeyKind::Integer;
  if (one_of(t, {"date", "datetime", "timestamp"})) return KeyKind::DateTime;
  if (one_of(t, {"binary", "varbinary", "blob", "tinyblob", "mediumblob", "longblob"})) return KeyKind::Bytes;
  return KeyKind::Other;
}

// Narrower than key_kind: a cursor column has to be an integer or a date and time type, and
// whatever else comes in is Unsupported.
CursorKind cursor_kind(std::string_view t) {
  if (one_of(t, {"int", "integer", "tinyint", "smallint", "mediumint", "bigint"})) return CursorKind::Integer;
  if (one_of(t, {"date", "datetime", "timestamp"})) return CursorKind::DateTime;
  return CursorKind::Unsupported;
}

std::string keyset_placeholder(KeyKind kind, std::string_view data_type) {
  switch (kind) {
    case KeyKind::DateTime:
      // The cast makes the comparison run on dates rather than texts. DATETIME(6) keeps the
      // microseconds; with fewer digits, rows within the same second could be skipped or repeated.
      return data_type == "date" ? "CAST(? AS DATE)" : "CAST(? AS DATETIME(6))";
    case KeyKind::Bytes:
      // select_expr ships binary columns as hex text, so a value taken from a shipped row must be
      // turned back into bytes before it is compared.
      return "UNHEX(?)";
    case KeyKind::Integer:
    case KeyKind::Other:
      break;
  }
  return "?";
}

// Splits a cursor text into a date and time that MySQL reads and an optional zone offset; no
// shifting is done here. "2024-11-03T05:30:00.1234567+0200" gives "2024-11-03 05:30:00.123456" and
// "+02:00".
CursorTime timestamp_literal(std::string_view text) {
  std::string s(text);
  if (auto t = s.find('T'); t != std::string::npos) s[t] = ' ';
  auto blank = s.find(' ');
  // A bare date has no time part and thus no zone; it is returned as it is.
  if (blank == std::string::npos) return CursorTime{std::move(s), std::nullopt};
  std::string date = s.substr(0, blank);
  std::string time = s.substr(blank + 1);
  std::optional<std::string> offset;
  if (!time.empty() && time.back() == 'Z') {
    time.pop_back();
    offset = "+00:00";
  }
  // Only the time part is searched, since the hyphens of the date would otherwise be taken for a
  // sign.
  if (auto zone = time.find_first_of("+-"); zone != std::string::npos) {
    std::string z = time.substr(zone);
    while (!z.empty() && (z.back() == ' ' || z.back() == '\t')) z.pop_back();
    if (z.size() > 1) offset = normalize_offset(z);
    time.erase(zone);
  }
  while (!time.empty() && (time.back() == ' ' || time.back() == '\t' || time.back() == '\n' || time.back() == '\r')) time.pop_back();
  if (auto dot = time.find('.'); dot != std::string::npos) {
    // Keeps at most six fraction digits, cutting instead of rounding, so the text never moves past
    // the instant it came from.
    std::string fraction = time.substr(dot + 1, 6);
    time = time.substr(0, dot) + "." + fraction;
  }
  return CursorTime{date + " " + time, std::move(offset)};
}

// Goes by the JSON kind alone, not by the column type: dates, hex and geometry texts arrive as
// strings and become text cells.
protocol::Cell json_to_cell(json::ValueRef v) {
  using protocol::Cell;
  switch (v.kind()) {
    case json::Kind::Null:
      return Cell::null();
    case json::Kind::Bool:
      return Cell::boolean(v.as_bool());
    case json::Kind::Number:
      switch (v.number_class()) {
        case json::NumberClass::PosInt: {
          uint64_t n = v.as_u64();
          if (n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Cell::integer(static_cast<int64_t>(n));
          // An unsigned value above the i64 maximum, such as 9223372036854775808, does not fit an
          // integer cell and goes out as a double.
          return Cell::float64(static_cast<double>(n));
        }
        case json::NumberClass::NegInt:
          return Cell::integer(v.as_i64());
        case json::NumberClass::Float: {
          // A number beyond the double range would become infinity, which travels as null: it
          // keeps its exact text as a decimal instead.
          double d = v.as_f64();
          if (!std::isfinite(d)) return Cell::decimal(std::string(v.number_text()));
          return Cell::float64(d);
        }
      }
      return Cell::float64(v.as_f64());
    case json::Kind::String:
      return Cell::text(std::string(v.as_string()));
    case json::Kind::Array:
    case json::Kind::Object:
      return Cell::text(json::to_compact(v));
  }
  return Cell::null();
}

// Cells follow the order of columns, not that of the JSON object. A missing key gives a null cell,
// so the row has as many cells as there are columns.
protocol::Row row_cells(const std::vector<protocol::ResultColumn>& columns, json::ValueRef row) {
  protocol::Row out;
  out.reserve(columns.size());
  for (const auto& c : columns) {
    auto v = row.find(c.name);
    out.push_back(v ? json_to_cell(*v) : protocol::Cell::null());
  }
  return out;
}

std::string type_name(const Field& f) {
  const bool is_unsigned = (f.flags & UNSIGNED_FLAG) != 0;
  // This character set number marks binary data; the same wire type then means BINARY or BLOB
  // instead of CHAR or TEXT.
  const bool binary = f.charset == 63;
  auto integer = [&](std::string_view name) { return is_unsigned ? fmt::format("{} UNSIGNED", name) : std::string(name); };
  // A text column's length counts bytes of its character set's widest character.
  auto sized = [&](std::string_view tiny, std::string_view plain, std::string_view medium, std::string_view large) {
    unsigned long length = f.length;
    if (!binary) {
      const MARIADB_CHARSET_INFO* cs = mariadb_get_charset_by_nr(f.charset);
      // Turns bytes into characters: a length of 262140 with 4-byte characters is 65535, hence
      // TEXT, where the undivided number would say MEDIUMTEXT. For an unknown character set the
      // length stays as it is.
      if (cs && cs->char_maxlen > 1) length /= cs->char_maxlen;
    }
    if (length <= 255) return std::string(tiny);
    if (length <= 65535) return std::string(plain);
    if (length <= 16777215) return std::string(medium);
    return std::string(large);
  };
  // Has to precede the switch: MariaDB keeps JSON in a long text column, so the type code alone
  // would report a text type.
  if (f.format == "json") return "JSON";
  switch (f.type) {
    case MYSQL_TYPE_TINY:
      // MySQL has no boolean type of its own; BOOLEAN is an alias of TINYINT(1), recognised by its
      // display width.
      if (f.length == 1 && !is_unsigned) return "BOOLEAN";
      return integer("TINYINT");
    case MYSQL_TYPE_SHORT:
      return integer("SMALLINT");
    case MYSQL_TYPE_INT24:
      return integer("MEDIUMINT");
    case MYSQL_TYPE_LONG:
      return integer("INT");
    case MYSQL_TYPE_LONGLONG:
      return integer("BIGINT");
    case MYSQL_TYPE_FLOAT:
      return "FLOAT";
    case MYSQL_TYPE_DOUBLE:
      return "DOUBLE";
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return "DECIMAL";
    case MYSQL_TYPE_NULL:
      return "NULL";
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2:
      return "TIMESTAMP";
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      return "DATE";
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_TIME2:
      return "TIME";
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2:
      return "DATETIME";
    case MYSQL_TYPE_YEAR:
      return "YEAR";
    case MYSQL_TYPE_BIT:
      return "BIT";
    case MYSQL_TYPE_JSON:
      return "JSON";
    case MYSQL_TYPE_ENUM:
      return "ENUM";
    case MYSQL_TYPE_SET:
      return "SET";
    case MYSQL_TYPE_GEOMETRY:
      return "GEOMETRY";
    case MYSQL_TYPE_STRING:
      // The server sends ENUM and SET columns with a string type code and marks them only by flag,
      // so the flags are tested first.
      if (f.flags & ENUM_FLAG) return "ENUM";
      if (f.flags & SET_FLAG) return "SET";
      return binary ? "BINARY" : "CHAR";
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
      if (f.flags & ENUM_FLAG) return "ENUM";
      if (f.flags & SET_FLAG) return "SET";
      return binary ? "VARBINARY" : "VARCHAR";
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
      return binary ? sized("TINYBLOB", "BLOB", "MEDIUMBLOB", "LONGBLOB") : sized("TINYTEXT", "TEXT", "MEDIUMTEXT", "LONGTEXT");
    default:
      return "UNKNOWN";
  }
}

// The lower-case names are for the reported columns only; text_to_cell needs type_name's
// upper-case spelling. These columns carry no landing type.
std::vector<protocol::ResultColumn> query_columns(const std::vector<Field>& fields) {
  std::vector<protocol::ResultColumn> out;
  out.reserve(fields.size());
  for (const auto& f : fields) out.push_back(protocol::ResultColumn{f.name, lower_ascii(type_name(f)), std::nullopt});
  return out;
}

// The type must be spelled as type_name gives it. A number or boolean that does not parse is kept
// as text rather than dropped or turned into null.
protocol::Cell text_to_cell(std::string_view type, std::string_view value) {
  using protocol::Cell;
  if (one_of(type, {"INT", "TINYINT", "SMALLINT", "MEDIUMINT", "BIGINT", "YEAR", "INT UNSIGNED", "TINYINT UNSIGNED",
                    "SMALLINT UNSIGNED", "MEDIUMINT UNSIGNED", "BIGINT UNSIGNED"})) {
    // Unsigned values beyond i64 fail to parse and so keep all their digits: 18446744073709551615
    // becomes a text cell.
    if (auto n = parse_i64(value)) return Cell::integer(*n);
    return Cell::text(lossy_string(value));
  }
  if (one_of(type, {"FLOAT", "DOUBLE"})) {
    if (auto d = parse_f64(value)) return Cell::float64(*d);
    return Cell::text(lossy_string(value));
  }
  // Stays text all the way, so no digit is lost to a double.
  if (type == "DECIMAL") return Cell::decimal(lossy_string(value));
  if (type == "BOOLEAN") {
    // A TINYINT(1) column can hold other numbers too; a 5 becomes the text "5".
    if (value == "0") return Cell::boolean(false);
    if (value == "1") return Cell::boolean(true);
    return Cell::text(lossy_string(value));
  }
  if (one_of(type, {"DATE", "DATETIME", "TIMESTAMP"})) return Cell::timestamp(lossy_string(value));
  if (one_of(type, {"BIT", "BINARY", "VARBINARY", "BLOB", "TINYBLOB", "MEDIUMBLOB", "LONGBLOB"})) {
    return Cell::bytes(std::vector<uint8_t>(value.begin(), value.end()));
  }
  // A spatial value as its WKT text, as the extract road sends it; bytes the reader does not know
  // stay bytes rather than becoming a mangled text.
  if (type == "GEOMETRY") {
    if (auto wkt = geometry_wkt(value)) return Cell::text(std::move(*wkt));
    return Cell::bytes(std::vector<uint8_t>(value.begin(), value.end()));
  }
  return Cell::text(lossy_string(value));
}

// Rows need at least two columns, as at() throws on a shorter one. SQL NULL becomes an empty
// string.
std::vector<std::pair<std::string, std::string>> string_pairs_from_rows(std::vector<Row> rows) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.emplace_back(lossy_string(r.at(0).value_or("")), lossy_string(r.at(1).value_or("")));
  return out;
}

std::vector<protocol::TableSummary> tables_from_rows(std::vector<Row> rows) {
  std::vector<protocol::TableSummary> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    // -1 means that the row count is unknown: the value was NULL or not a number within i64.
    int64_t approx = -1;
    if (r.at(2)) approx = parse_i64(*r[2]).value_or(-1);
    out.push_back(protocol::TableSummary{lossy_string(r.at(0).value_or("")), lossy_string(r.at(1).value_or("")), approx});
  }
  return out;
}

std::vector<std::tuple<std::string, std::string, bool>> extract_columns_from_rows(std::vector<Row> rows) {
  std::vector<std::tuple<std::string, std::string, bool>> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    // Only the exact text "YES" gives true; NULL or another spelling gives false.
    out.emplace_back(lossy_string(r.at(0).value_or("")), lossy_string(r.at(1).value_or("")), r.at(2).value_or("") == "YES");
  }
  return out;
}

}  // namespace pellox_connect::source::mysql

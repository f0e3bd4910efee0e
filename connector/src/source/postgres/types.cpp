#include "source/postgres/types.hpp"

#include <charconv>
#include <cstdlib>
#include <cstdint>
#include <limits>

namespace pellox_connect::source::postgres {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Optional sign, then one or more decimal digits, within i64.
std::optional<int64_t> parse_i64(std::string_view t) {
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (!t.empty() && (t.front() == '-' || t.front() == '+')) return std::nullopt;
  }
  if (t.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

// Decimal notation, or inf / infinity / nan in any letter case, each with an optional sign.
std::optional<double> parse_f64(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  if (equals_ascii_nocase(t, "inf") || equals_ascii_nocase(t, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equals_ascii_nocase(t, "nan")) return std::numeric_limits<double>::quiet_NaN();
  char c = t.front();
  if (!((c >= '0' && c <= '9') || c == '.')) return std::nullopt;  // no second sign, no words
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (p != t.data() + t.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Valid decimal text beyond the range: strtod rounds it to infinity or zero.
    std::string copy(t);
    v = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

}  // namespace

std::string_view land_type(std::string_view data_type) {
  std::string t = ascii_lower(data_type);
  if (t == "smallint" || t == "integer" || t == "bigint" || t == "serial" || t == "bigserial" || t == "smallserial") return "BIGINT";
  if (t == "boolean") return "BOOLEAN";
  if (t == "real" || t == "double precision" || t == "numeric") return "DOUBLE";
  if (t == "date") return "DATE";
  if (t == "time without time zone") return "TIME";
  if (t == "timestamp with time zone") return "TIMESTAMPTZ";
  if (t == "timestamp without time zone") return "TIMESTAMP";
  if (t == "uuid") return "UUID";
  return "VARCHAR";
}

protocol::ResultColumn result_column(std::string name, std::string data_type) {
  std::string land(land_type(data_type));
  return protocol::ResultColumn{std::move(name), std::move(data_type), std::move(land)};
}

std::string quote_ident(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::vector<std::string> quote_keyset_names(const std::vector<KeysetColumn>& keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(quote_ident(k.name));
  return out;
}

std::string keyset_cast_type(const KeysetColumn& key) {
  return quote_ident(key.udt_schema) + "." + quote_ident(key.udt_name);
}

// The names compared are ASCII, and no non-ASCII letter lower-cases into one of their letters
// except KELVIN SIGN (to "k", which none of them holds), so ASCII lower-casing decides the same
// as full Unicode lower-casing.
CursorKind cursor_kind(std::string_view type_name) {
  std::string t = ascii_lower(type_name);
  static constexpr std::string_view integers[] = {"int2", "int4", "int8", "smallint", "integer",
                                                  "bigint", "serial", "bigserial", "smallserial"};
  for (auto name : integers) {
    if (t == name) return CursorKind::Integer;
  }
  if (t == "date" || t.starts_with("timestamp")) return CursorKind::Timestamp;
  return CursorKind::Other;
}

CursorKind keyset_kind(std::string_view udt_name) {
  if (udt_name == "int2" || udt_name == "int4" || udt_name == "int8") return CursorKind::Integer;
  if (udt_name == "date" || udt_name == "timestamp" || udt_name == "timestamptz") return CursorKind::Timestamp;
  return CursorKind::Other;
}

namespace {

// A refilled text cell keeps its buffer unless that is far larger than the new text: a row filled
// again and again must not hold on to the longest value its place ever had. (Neither assigning
// nor emplacing a short text lets go of it: both copy a short string into the old buffer.)
void set_text(protocol::Cell& c, std::string_view t) {
  auto* s = std::get_if<std::string>(&c.value);
  if (!s) c.value.emplace<std::string>(t);
  else if (s->capacity() <= 2 * t.size() + 64) s->assign(t);
  else std::string(t).swap(*s);
}

}  // namespace

void assign_cell(protocol::Cell& out, const RawValue& v) {
  using protocol::Cell;
  switch (v.kind) {
    case RawValue::Kind::Null:
      out.value.emplace<Cell::Null>();
      return;
    case RawValue::Kind::Bool:
      out.value.emplace<bool>(v.as_bool());
      return;
    case RawValue::Kind::String:
      set_text(out, v.string);
      return;
    case RawValue::Kind::Nested:
      out.value.emplace<std::string>(v.compact());
      return;
    case RawValue::Kind::Number:
      break;
  }
  const std::string_view t = v.text;
  const char* end = t.data() + t.size();
  // One parse per number: integers as integers first, everything else straight as a double.
  if (find_any<'.', 'e', 'E'>(t) == std::string_view::npos && t != "-0") {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(t.data(), end, n);
    if (ec == std::errc() && p == end) {
      out.value.emplace<int64_t>(n);
      return;
    }
    if (ec == std::errc::result_out_of_range && t.front() != '-') {
      uint64_t u = 0;  // above the signed range, up to the unsigned one: rounded to a double
      if (auto [q, uec] = std::from_chars(t.data(), end, u); uec == std::errc() && q == end) {
        out.value.emplace<double>(static_cast<double>(u));
        return;
      }
    }
  }
  double d = 0;
  auto [p, ec] = std::from_chars(t.data(), end, d, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) out.value.emplace<Cell::Decimal>(Cell::Decimal{std::string(t)});
  else out.value.emplace<double>(d);
}

protocol::Cell json_to_cell(const RawValue& v) {
  protocol::Cell c;
  assign_cell(c, v);
  return c;
}

protocol::Row row_cells(const std::vector<protocol::ResultColumn>& columns, const RowJson& row) {
  protocol::Row out;
  out.reserve(columns.size());
  for (const auto& c : columns) {
    auto v = row.find(c.name);
    out.push_back(v ? json_to_cell(*v) : protocol::Cell::null());
  }
  return out;
}

protocol::Cell text_to_cell(std::string_view type_name, std::string_view value) {
  using protocol::Cell;
  if (type_name == "OID" || type_name == "INT2" || type_name == "INT4" || type_name == "INT8") {
    if (auto n = parse_i64(value)) return Cell::integer(*n);
    return Cell::text(std::string(value));
  }
  if (type_name == "BOOL") {
    if (value == "t") return Cell::boolean(true);
    if (value == "f") return Cell::boolean(false);
    return Cell::text(std::string(value));
  }
  if (type_name == "FLOAT4" || type_name == "FLOAT8") {
    if (auto d = parse_f64(value)) return Cell::float64(*d);
    return Cell::text(std::string(value));
  }
  if (type_name == "NUMERIC") return Cell::decimal(std::string(value));
  if (type_name == "DATE" || type_name == "TIMESTAMP" || type_name == "TIMESTAMPTZ") return Cell::timestamp(std::string(value));
  return Cell::text(std::string(value));
}

}  // namespace pellox_connect::source::postgres

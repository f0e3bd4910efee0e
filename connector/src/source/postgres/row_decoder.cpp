#include "source/postgres/row_decoder.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/core.h>

#include "source/postgres/types.hpp"

namespace pellox_connect::source::postgres {

namespace {

constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kFloat4 = 700,
              kFloat8 = 701, kInet = 869, kBpchar = 1042, kVarchar = 1043, kInterval = 1186, kNumeric = 1700,
              kUuid = 2950, kDate = 1082, kTimestamp = 1114, kTimestamptz = 1184;

RawValue null_value() {
  RawValue v;
  v.kind = RawValue::Kind::Null;
  v.text = "null";
  return v;
}

RawValue string_value(std::string_view s) {
  RawValue v;
  v.kind = RawValue::Kind::String;
  v.string = s;
  return v;
}

RawValue number_value(std::string_view text) {
  RawValue v;
  v.kind = RawValue::Kind::Number;
  v.text = text;
  return v;
}

// Texts that may hold a quote, a backslash or a control character (bytea's hex form begins with
// a backslash); the other text forms (uuid, inet, interval, dates) never do.
bool may_need_escapes(Oid type) { return type == kText || type == kVarchar || type == kBpchar || type == kBytea; }

// to_jsonb keeps a number's output text that holds an N or n (NaN, Infinity) as a string.
bool not_a_json_number(std::string_view t) { return find_any<'N', 'n'>(t) != std::string_view::npos; }

}  // namespace

ColumnForm column_form(Oid type, bool iso_dates) {
  switch (type) {
    case kDate: return iso_dates ? ColumnForm::Text : ColumnForm::Json;
    case kTimestamp: case kTimestamptz: return iso_dates ? ColumnForm::Timestamp : ColumnForm::Json;
    case kBool: return ColumnForm::Bool;
    case kInt2: case kInt4: case kInt8: return ColumnForm::Integer;
    case kFloat4: case kFloat8: return ColumnForm::Float;
    case kNumeric: return ColumnForm::Numeric;
    case kText: case kVarchar: case kBpchar: case kBytea: case kUuid: case kInet: case kInterval: return ColumnForm::Text;
    default: return ColumnForm::Json;
  }
}

RowShape row_shape(const std::vector<Oid>& column_types, bool iso_dates) {
  RowShape s;
  s.iso_dates = iso_dates;
  s.forms.reserve(column_types.size());
  s.types.reserve(column_types.size());
  for (Oid t : column_types) {
    const ColumnForm f = column_form(t, iso_dates);
    s.forms.push_back(f);
    s.types.push_back(f == ColumnForm::Json ? kText : t);
  }
  return s;
}

std::string select_expressions(const std::vector<protocol::ResultColumn>& columns, const std::vector<ColumnForm>& forms) {
  std::string out;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ", ";
    const std::string name = "sub." + quote_ident(columns[i].name);
    if (i < forms.size() && forms[i] != ColumnForm::Json) out += name;
    else out += "to_jsonb(" + name + ")::text";
  }
  return out;
}

// numeric_in takes the exact value and a scale of (fraction digits - exponent), at least 0;
// numeric_out writes the integer part and that many fraction digits.
std::string_view float_as_numeric(std::string_view t, std::string& out) {
  const std::size_t e = find_any<'e', 'E'>(t);
  if (e == std::string_view::npos) {
    if (t != "-0") return t;
    out = "0";
    return out;
  }
  std::string_view mantissa = t.substr(0, e);
  std::string_view exp_text = t.substr(e + 1);
  const bool negative = !mantissa.empty() && mantissa.front() == '-';
  if (negative || (!mantissa.empty() && mantissa.front() == '+')) mantissa.remove_prefix(1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  int exponent = 0;
  auto [p, ec] = std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // Server output never holds more; anything else is passed on as written.
  if (ec != std::errc() || p != exp_text.data() + exp_text.size() || exponent > 400 || exponent < -400) return t;
  const std::size_t dot = mantissa.find('.');
  const std::string_view int_digits = mantissa.substr(0, dot);
  const std::string_view frac_digits = dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
  std::string digits;
  digits.reserve(int_digits.size() + frac_digits.size());
  digits.append(int_digits).append(frac_digits);
  const long point = static_cast<long>(int_digits.size()) + exponent;  // digits before the point
  const long scale = std::max(0L, static_cast<long>(frac_digits.size()) - exponent);
  auto digit_at = [&](long i) { return i >= 0 && i < static_cast<long>(digits.size()) ? digits[static_cast<std::size_t>(i)] : '0'; };
  out.clear();
  for (long i = 0; i < point; ++i) {
    const char d = digit_at(i);
    if (out.empty() && d == '0') continue;
    out.push_back(d);
  }
  if (out.empty()) out.push_back('0');
  if (scale > 0) {
    out.push_back('.');
    for (long i = 0; i < scale; ++i) out.push_back(digit_at(point + i));
  }
  if (negative && digits.find_first_not_of('0') != std::string::npos) out.insert(out.begin(), '-');
  return out;
}

// Both styles write the date, the time and the offset alike, but for the separator and an offset
// of whole hours, which XSD writes with its minutes.
std::string_view timestamp_as_xsd(std::string_view t, std::string& out) {
  const std::size_t space = t.find(' ');
  if (space == std::string_view::npos) return t;  // infinity, -infinity
  out.assign(t);
  out[space] = 'T';
  const std::size_t sign = out.find_first_of("+-", space);
  if (sign == std::string::npos) return out;  // without a time zone
  const std::size_t end = std::min(out.find(' ', sign), out.size());
  if (end - sign == 3) out.insert(end, ":00");
  return out;
}

RowDecoder::RowDecoder(RowShape shape) : shape_(std::move(shape)) {
  fields_.resize(shape_.forms.size());
  values_.resize(shape_.forms.size());
  numbers_.resize(shape_.forms.size());
}

bool RowDecoder::matches(const PgResult& r) const {
  if (static_cast<std::size_t>(r.columns()) != shape_.types.size()) return false;
  for (std::size_t i = 0; i < shape_.types.size(); ++i) {
    if (r.type(static_cast<int>(i)) != shape_.types[i]) return false;
  }
  return true;
}

Status RowDecoder::decode(const PgResult& r, int row) {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const int col = static_cast<int>(i);
    const std::string_view t = r.text(row, col);
    fields_[i] = Field{t, t.empty() && r.is_null(row, col)};  // a null's text is empty: most need no second look
  }
  return convert();
}

namespace {

int digit_value(char c, int base) {
  const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
  return v < base ? v : -1;
}

// COPY's text escapes: the letters of C, an octal or hexadecimal byte, and any other character
// standing for itself. Appended to `out`, which has room, so earlier views into it stay valid.
std::string_view unescape_copy(std::string_view raw, std::string& out) {
  const std::size_t start = out.size();
  for (std::size_t k = 0; k < raw.size(); ++k) {
    if (raw[k] != '\\' || k + 1 == raw.size()) {
      out.push_back(raw[k]);
      continue;
    }
    const char e = raw[++k];
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      default: {
        const bool hex = e == 'x';
        const int base = hex ? 16 : 8;
        std::size_t at = hex ? k + 1 : k;
        const std::size_t most = hex ? 2 : 3;
        int v = 0;
        std::size_t used = 0;
        for (; used < most && at < raw.size() && digit_value(raw[at], base) >= 0; ++used, ++at) v = v * base + digit_value(raw[at], base);
        if (used == 0) {
          out.push_back(e);  // "\\x" without digits, or any other character: itself
        } else {
          out.push_back(static_cast<char>(v & 0xff));
          k = at - 1;
        }
      }
    }
  }
  return std::string_view(out).substr(start);
}

}  // namespace

Status RowDecoder::decode_copy(std::string_view line) {
  const std::size_t n = fields_.size();
  copied_.clear();
  copied_.reserve(line.size());  // never reallocated below: unescaping only shortens
  std::size_t i = 0;
  bool more = n == 0 && !line.empty();
  if (n > 0) {
    const char* p = line.data();
    const char* const end = p + line.size();
    for (;;) {
      const auto* tab = static_cast<const char*>(std::memchr(p, '\t', static_cast<std::size_t>(end - p)));
      if (!tab) tab = end;
      if (i == n) {
        more = true;
        break;
      }
      const std::string_view raw(p, static_cast<std::size_t>(tab - p));
      if (raw == "\\N") fields_[i] = Field{{}, true};
      else if (raw.find('\\') != std::string_view::npos) fields_[i] = Field{unescape_copy(raw, copied_), false};
      else fields_[i] = Field{raw, false};
      ++i;
      if (tab == end) break;
      p = tab + 1;
    }
  }
  if (more || i != n) {
    return std::unexpected(fmt::format("a copied row did not have the {} columns its statement selects", n));
  }
  return convert();
}

Status RowDecoder::convert() {
  using protocol::kScalarJsonSize;
  std::size_t json_bytes = 0;
  for (std::size_t i = 0; i < shape_.forms.size(); ++i) {
    if (shape_.forms[i] == ColumnForm::Json) json_bytes += fields_[i].text.size();
  }
  unescaped_.clear();
  unescaped_.reserve(json_bytes);
  bytes_ = sizeof(protocol::Row) + shape_.forms.size() * sizeof(protocol::Cell);
  std::size_t json = 0;  // the values' part of the row's JSON size
  for (std::size_t i = 0; i < shape_.forms.size(); ++i) {
    if (fields_[i].null) {
      values_[i] = null_value();
      json += kScalarJsonSize;
      continue;
    }
    const std::string_view t = fields_[i].text;
    bytes_ += t.size();
    switch (shape_.forms[i]) {
      case ColumnForm::Bool: {
        RawValue v;
        v.kind = RawValue::Kind::Bool;
        v.text = t == "t" ? "true" : "false";
        values_[i] = v;
        json += kScalarJsonSize;
        break;
      }
      case ColumnForm::Integer:
        values_[i] = number_value(t);
        json += std::max(kScalarJsonSize, t.size());
        break;
      case ColumnForm::Float:
        values_[i] = not_a_json_number(t) ? string_value(t) : number_value(float_as_numeric(t, numbers_[i]));
        json += std::max(kScalarJsonSize, t.size());
        break;
      case ColumnForm::Numeric:
        values_[i] = not_a_json_number(t) ? string_value(t) : number_value(t);
        json += std::max(kScalarJsonSize, t.size());
        break;
      case ColumnForm::Text:
        values_[i] = string_value(t);
        json += may_need_escapes(shape_.types[i]) ? protocol::escaped_json_size(t) : t.size();
        break;
      case ColumnForm::Timestamp:
        values_[i] = string_value(timestamp_as_xsd(t, numbers_[i]));
        json += values_[i].string.size();
        break;
      case ColumnForm::Json: {
        auto v = parse_value(t, unescaped_);
        if (!v) return std::unexpected(std::move(v.error()));
        values_[i] = *v;
        // A string's JSON text is already escaped much as the report writes it; an array or
        // object becomes a text whose quotes are escaped again.
        json += v->kind == RawValue::Kind::Nested ? protocol::escaped_json_size(t) : std::max(kScalarJsonSize, t.size());
        break;
      }
    }
  }
  json_size_ = protocol::row_json_size(shape_.forms.size(), json);
  return {};
}

void RowDecoder::cells_into(protocol::Row& row) const {
  row.resize(values_.size());
  for (std::size_t i = 0; i < values_.size(); ++i) assign_cell(row[i], values_[i]);
}

}  // namespace pellox_connect::source::postgres

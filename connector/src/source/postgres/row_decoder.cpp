#include "source/postgres/row_decoder.hpp"

#include <algorithm>
#include <charconv>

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
  std::size_t json_bytes = 0;
  for (std::size_t i = 0; i < shape_.forms.size(); ++i) {
    if (shape_.forms[i] == ColumnForm::Json) json_bytes += r.text(row, static_cast<int>(i)).size();
  }
  unescaped_.clear();
  unescaped_.reserve(json_bytes);
  bytes_ = sizeof(protocol::Row) + shape_.forms.size() * sizeof(protocol::Cell);
  for (std::size_t i = 0; i < shape_.forms.size(); ++i) {
    const int col = static_cast<int>(i);
    const std::string_view t = r.text(row, col);
    if (t.empty() && r.is_null(row, col)) {  // a null's text is empty: most cells need no second look
      values_[i] = null_value();
      continue;
    }
    bytes_ += t.size();
    switch (shape_.forms[i]) {
      case ColumnForm::Bool: {
        RawValue v;
        v.kind = RawValue::Kind::Bool;
        v.text = t == "t" ? "true" : "false";
        values_[i] = v;
        break;
      }
      case ColumnForm::Integer:
        values_[i] = number_value(t);
        break;
      case ColumnForm::Float:
        values_[i] = not_a_json_number(t) ? string_value(t) : number_value(float_as_numeric(t, numbers_[i]));
        break;
      case ColumnForm::Numeric:
        values_[i] = not_a_json_number(t) ? string_value(t) : number_value(t);
        break;
      case ColumnForm::Text:
        values_[i] = string_value(t);
        break;
      case ColumnForm::Timestamp:
        values_[i] = string_value(timestamp_as_xsd(t, numbers_[i]));
        break;
      case ColumnForm::Json: {
        auto v = parse_value(t, unescaped_);
        if (!v) return std::unexpected(std::move(v.error()));
        values_[i] = *v;
        break;
      }
    }
  }
  return {};
}

void RowDecoder::cells_into(protocol::Row& row) const {
  row.resize(values_.size());
  for (std::size_t i = 0; i < values_.size(); ++i) assign_cell(row[i], values_[i]);
}

}  // namespace pellox_connect::source::postgres

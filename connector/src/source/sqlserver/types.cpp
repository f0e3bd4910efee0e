/*
 * Translates SQL Server type names and values into the forms the connector ships and pages by.
 * Catalogue type names decide landing types, cursor and key kinds and fraction digits, while
 * row_to_cells turns client values into cells through the date, time, decimal and GUID formatters.
 * Its timestamp text, blank-separated with an unpadded hour, is a form that timestamp_literal can
 * split and full_width_literal can pad. The functions share constants but no mutable state.
 */
#include "source/sqlserver/types.hpp"

#include <span>

#include <fmt/core.h>

#include "runtime/log.hpp"

namespace pellox_connect::source::sqlserver {

namespace log = pellox_channel::log;

namespace {

constexpr std::string_view kTarget = "pellox_connect::source::sqlserver";

// Folds ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

struct Civil {
  int64_t y;
  unsigned m, d;
};

// Howard Hinnant's civil_from_days, for days from 1970-01-01.
Civil civil_from_days(int64_t z) {
  // Moves day zero to 0000-03-01, which puts the leap day at the end of the counted year. For
  // 1970-01-01, z becomes 719468, era 4, doe 135080, yoe 369 and doy 306, which gives mp 10 and so
  // day 1, month 1.
  z += 719468;
  // Division truncates toward zero, so negative days are shifted first to round down and keep doe
  // in 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the previous March-based year, so they add one: 1969 becomes
  // 1970 in the example above.
  return Civil{y + (m <= 2), m, d};
}

constexpr int64_t kDays0001To1970 = 719162;  // days from 0001-01-01 to 1970-01-01
// Days from 1900-01-01 to 1970-01-01. DateTime and SmallDateTime count from 1900, the other date
// types from 0001, so each needs its own shift.
constexpr int64_t kDays1900To1970 = 25567;
constexpr int64_t kLastDay0001 = 3652058;  // 9999-12-31
constexpr int64_t kDayNs = 86400LL * 1000000000LL;

std::string date_text(const Civil& c) {
  // The sign is written apart so that it does not use up one of the four padded digits: year -44
  // becomes "-0044".
  if (c.y < 0) return fmt::format("-{:04}-{:02}-{:02}", -c.y, c.m, c.d);
  return fmt::format("{:04}-{:02}-{:02}", c.y, c.m, c.d);
}

std::string time_text(int64_t ns_of_day) {
  const int64_t secs = ns_of_day / 1000000000;
  const int64_t frac = ns_of_day % 1000000000;
  // Trailing zeros go but one digit stays: 250000000 ns becomes "25", and a whole second keeps
  // "0".
  std::string f = fmt::format("{:09}", frac);
  while (f.size() > 1 && f.back() == '0') f.pop_back();
  // The hour is not padded, so five past nine reads "9:05:00.0".
  return fmt::format("{}:{:02}:{:02}.{}", secs / 3600, secs / 60 % 60, secs % 60, f);
}

int64_t time_ns(const Value::Time& t) {
  // Scales the count up to nanoseconds: 1500 increments at scale 3 are multiplied by 10 six times
  // to 1500000000. The 128-bit type leaves room for that before the remainder confines it to one
  // day.
  UInt128 ns = t.increments;
  for (int k = t.scale; k < 9; ++k) ns *= 10;
  return static_cast<int64_t>(ns % kDayNs);
}

protocol::Cell text_cell(std::string s) { return protocol::Cell::text(std::move(s)); }

}  // namespace

std::string quote_ident(std::string_view name) {
  // A closing bracket inside the name is doubled so that it cannot end the identifier: a]b becomes
  // [a]]b].
  std::string out = "[";
  for (char c : name) {
    out.push_back(c);
    if (c == ']') out.push_back(']');
  }
  out.push_back(']');
  return out;
}

protocol::ResultColumn result_column(std::string name, std::string data_type) {
  const std::string t = lower(data_type);
  // Names that match nothing below land as VARCHAR, decimal and datetimeoffset among them. The
  // comparisons are exact, so a name with a length or precision attached would land there too.
  std::string land = "VARCHAR";
  if (t == "int" || t == "bigint" || t == "smallint" || t == "tinyint") land = "BIGINT";
  else if (t == "bit") land = "BOOLEAN";
  else if (t == "real" || t == "float") land = "DOUBLE";
  else if (t == "date") land = "DATE";
  else if (t == "datetime" || t == "datetime2" || t == "smalldatetime") land = "TIMESTAMP";
  else if (t == "uniqueidentifier") land = "UUID";
  return protocol::ResultColumn{std::move(name), std::move(data_type), std::move(land)};
}

CursorKind cursor_kind(std::string_view data_type) {
  const std::string t = lower(data_type);
  // Must come first: in SQL Server "timestamp" is another name for rowversion, a binary counter
  // and not a date.
  if (t == "rowversion" || t == "timestamp") return CursorKind::RowVersion;
  if (contains(t, "int")) return CursorKind::Integer;
  // The substring covers datetime, datetime2 and datetimeoffset as well as date.
  if (contains(t, "date") || t == "smalldatetime") return CursorKind::DateTime;
  return CursorKind::Unsupported;
}

// Classifies like cursor_kind, except that uniqueidentifier has its own kind and rowversion falls
// under Other.
KeyKind key_kind(std::string_view data_type) {
  const std::string t = lower(data_type);
  if (t == "uniqueidentifier") return KeyKind::Uuid;
  if (contains(t, "int")) return KeyKind::Integer;
  if (contains(t, "date") || t == "smalldatetime") return KeyKind::DateTime;
  return KeyKind::Other;
}

// Gives the fraction digits that timestamp_literal keeps. Types that are not dates also get 7, so
// it can be called for any key column.
uint8_t datetime_digits(std::string_view data_type) {
  const std::string t = lower(data_type);
  if (t == "smalldatetime" || t == "date") return 0;
  if (t == "datetime") return 3;
  return 7;
}

std::string normalize_offset(std::string_view offset) {
  // Keeps the sign, hours and minutes, so "+02:00:00" becomes "+02:00". Shorter or unsigned text
  // passes unchanged.
  if (offset.size() > 5 && (offset[0] == '+' || offset[0] == '-')) return std::string(offset.substr(0, 6));
  return std::string(offset);
}

// Rewrites a cursor's text with a "T" separator and at most `digits` fraction digits. "2024-01-02
// 9:05:07.1234567 +02:00:00" becomes "2024-01-02T9:05:07.1234567+02:00" with 7 digits and
// "2024-01-02T9:05:07.123" with 3.
std::string timestamp_literal(std::string_view value, uint8_t digits) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    std::size_t blank = value.find(' ', start);
    pieces.push_back(value.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start));
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  std::string body;
  std::string offset;
  // Two pieces are date and time; a third is the offset. Other counts fall through to the "T"
  // form, or pass whole when there is no "T", as a bare date does.
  if (pieces.size() == 3 || pieces.size() == 2) {
    body = std::string(pieces[0]) + "T" + std::string(pieces[1]);
    if (pieces.size() == 3) offset = normalize_offset(pieces[2]);
  } else if (std::size_t t = value.find('T'); t != std::string_view::npos) {
    if (value.back() == 'Z') {
      body = std::string(value.substr(0, value.size() - 1));
      // The search starts after the "T" so that the hyphens of the date are not taken for an
      // offset sign.
      offset = "Z";
    } else if (std::size_t sign = value.find_first_of("+-", t + 1); sign != std::string_view::npos) {
      body = std::string(value.substr(0, sign));
      offset = normalize_offset(value.substr(sign));
    } else {
      body = std::string(value);
    }
  } else {
    body = std::string(value);
  }
  std::string out = body;
  if (std::size_t t = body.find('T'); t != std::string::npos) {
    std::string date = body.substr(0, t);
    std::string time = body.substr(t + 1);
    if (std::size_t dot = time.find('.'); dot != std::string::npos) {
      // Cuts without rounding; a fraction shorter than `digits` stays as it is.
      if (digits > 0) time = time.substr(0, dot) + "." + time.substr(dot + 1, digits);
      else time = time.substr(0, dot);
    }
    out = date + "T" + time;
  }
  // The offset is dropped for datetime, smalldatetime and date, whose digits are 3 or 0. The clock
  // time is not shifted to make up for it.
  if (digits > 3) out += offset;
  return out;
}

// Pads each number with leading zeros to its fixed width: "2024-1-2T9:05:07.5+2:00" becomes
// "2024-01-02T09:05:07.5+02:00".
std::string full_width_literal(std::string_view literal) {
  // The widths of the runs of digits: the date's, the time's after "T", the offset's after its
  // sign; a fraction (after ".") keeps its own.
  static constexpr std::size_t kDate[] = {4, 2, 2};
  static constexpr std::size_t kTime[] = {2, 2, 2};
  static constexpr std::size_t kOffset[] = {2, 2};
  std::span<const std::size_t> widths = kDate;
  std::size_t run = 0;
  std::string out;
  for (std::size_t i = 0; i < literal.size();) {
    const char c = literal[i];
    if (c < '0' || c > '9') {
      // Each section restarts the count of runs. A sign opens the offset only while in the time
      // section, so the hyphens in the date leave the widths alone.
      if (c == 'T') widths = kTime, run = 0;
      else if ((c == '+' || c == '-') && widths.data() == kTime) widths = kOffset, run = 0;
      out.push_back(c);
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < literal.size() && literal[end] >= '0' && literal[end] <= '9') ++end;
    if (i == 0 || literal[i - 1] != '.') {
      // Only pads: runs that are already wide enough, or that lie beyond the table, are copied
      // unchanged.
      if (run < widths.size() && end - i < widths[run]) out.append(widths[run] - (end - i), '0');
      ++run;
    }
    out.append(literal.substr(i, end - i));
    i = end;
  }
  return out;
}

// Gives a column's length in characters for text and in bytes for binary types, passes -1 through,
// and returns nothing for other types or unusable lengths.
std::optional<int64_t> max_length(std::string_view data_type, int16_t length) {
  const std::string_view t = data_type;
  if (t == "char" || t == "varchar" || t == "binary" || t == "varbinary") {
    if (length > 0) return length;
    if (length == -1) return -1;
    return std::nullopt;
  }
  if (t == "nchar" || t == "nvarchar") {
    // These types store two bytes per character while the length is in bytes, so 100 means 50
    // characters.
    if (length > 0) return length / 2;
    if (length == -1) return -1;
    return std::nullopt;
  }
  if (t == "text" || t == "ntext" || t == "image") {
    if (length == -1) return -1;
    return std::nullopt;
  }
  return std::nullopt;
}

// Builds one entry per name, in the order of `names`, joining the column's position in the
// selected list with its catalogue type. Names are matched exactly, case included.
std::vector<KeysetColumn> resolve_keyset_columns(const std::vector<std::string>& names,
                                                 const std::vector<protocol::ResultColumn>& selected,
                                                 const std::vector<ExtractColumn>& catalogue) {
  std::vector<KeysetColumn> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    std::size_t index = selected.size();
    for (std::size_t i = 0; i < selected.size(); ++i) {
      if (selected[i].name == name) {
        index = i;
        break;
      }
    }
    // Callers must pass only keys that are both selected and in the catalogue; a name absent from
    // either list throws here or below.
    if (index == selected.size()) throw std::logic_error("keyset column shipped above");
    const ExtractColumn* entry = nullptr;
    for (const auto& c : catalogue) {
      if (c.name == name) {
        entry = &c;
        break;
      }
    }
    if (!entry) throw std::logic_error("keyset column type resolved above");
    const std::string t = lower(entry->data_type);
    // The last flag is false for char, varchar and text, the non-Unicode character types, and true
    // for everything else.
    out.push_back(KeysetColumn{name, index, key_kind(t), datetime_digits(t), t != "char" && t != "varchar" && t != "text"});
  }
  return out;
}

// Writes an integer scaled by a power of ten as plain decimal text: 12345 at scale 2 gives
// "123.45", and 7 at scale 0 gives "7.0".
std::string decimal_text(Int128 value, uint8_t scale) {
  const bool negative = value < 0;
  // Adding one before negating avoids overflow on the smallest Int128, whose magnitude does not
  // fit the signed type.
  UInt128 mag = negative ? static_cast<UInt128>(-(value + 1)) + 1 : static_cast<UInt128>(value);
  UInt128 pow = 1;
  for (int k = 0; k < scale; ++k) pow *= 10;
  auto digits = [](UInt128 v) {
    std::string s;
    do {
      s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
      v /= 10;
    } while (v);
    return std::string(s.rbegin(), s.rend());
  };
  std::string out = negative ? "-" : "";
  out += digits(mag / pow);
  out += '.';
  if (scale == 0) {
    out += '0';
  } else {
    std::string frac = digits(mag % pow);
    // Restores the leading zeros that the remainder loses: -5 at scale 3 has the fraction "5",
    // padded to give "-0.005".
    out += std::string(scale - std::min<std::size_t>(scale, frac.size()), '0') + frac;
  }
  return out;
}

// Prints the bytes in array order without swapping any, so they must already be in the order of
// the GUID's text.
std::string guid_text(const std::array<uint8_t, 16>& b) {
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

// Gives NULL and a warning in place of a value with no usable date, so one such cell does not stop
// the row. The name lookup tolerates an index past the columns.
protocol::Cell unrepresentable_datetime(const std::vector<ClientColumn>& columns, std::size_t idx) {
  log::warn(kTarget, "unrepresentable SQL Server datetime; emitting NULL",
            {{"column", idx < columns.size() ? columns[idx].name : std::string("<unknown>")},
             {"idx", std::to_string(idx)}});
  return protocol::Cell::null();
}

std::optional<int64_t> integer_of(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::optional<int64_t> {
        using X = std::decay_t<decltype(x)>;
        // Matches the held type exactly, without conversions. A bool counts as 0 or 1 below; null,
        // decimals, floats and text give nothing.
        if constexpr (std::is_same_v<X, uint8_t> || std::is_same_v<X, int16_t> || std::is_same_v<X, int32_t> ||
                      std::is_same_v<X, int64_t>)
          return static_cast<int64_t>(x);
        else if constexpr (std::is_same_v<X, bool>)
          return x ? 1 : 0;
        else
          return std::nullopt;
      },
      v.v);
}

protocol::Row row_to_cells(const std::vector<ClientColumn>& columns, const std::vector<Value>& values) {
  // Stops at the shorter list, so neither is read past its end when the counts differ.
  const std::size_t n = std::min(columns.size(), values.size());
  protocol::Row row;
  row.reserve(n);
  for (std::size_t idx = 0; idx < n; ++idx) {
    row.push_back(std::visit(
        [&](const auto& v) -> protocol::Cell {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, Value::Null>) {
            return protocol::Cell::null();
          } else if constexpr (std::is_same_v<V, uint8_t> || std::is_same_v<V, int16_t> ||
                               std::is_same_v<V, int32_t> || std::is_same_v<V, int64_t>) {
            return protocol::Cell::integer(static_cast<int64_t>(v));
          } else if constexpr (std::is_same_v<V, float> || std::is_same_v<V, double>) {
            return protocol::Cell::float64(static_cast<double>(v));
          } else if constexpr (std::is_same_v<V, bool>) {
            return protocol::Cell::boolean(v);
          } else if constexpr (std::is_same_v<V, std::string>) {
            return text_cell(v);
          } else if constexpr (std::is_same_v<V, Value::Guid>) {
            return text_cell(guid_text(v.bytes));
          } else if constexpr (std::is_same_v<V, std::vector<uint8_t>>) {
            return protocol::Cell::bytes(v);
          } else if constexpr (std::is_same_v<V, Value::Numeric>) {
            return protocol::Cell::decimal(decimal_text(v.value, v.scale));
          } else if constexpr (std::is_same_v<V, Value::Xml>) {
            return text_cell(v.text);
          } else if constexpr (std::is_same_v<V, Value::DateTime>) {
            Civil c = civil_from_days(static_cast<int64_t>(v.days) - kDays1900To1970);
            if (c.y < -9999 || c.y > 9999) return unrepresentable_datetime(columns, idx);
            const int64_t t = v.ticks;
            // Ticks are 1/300 second. One tick gives 3333333 ns, and the remainder keeps only the
            // part below a second.
            const int64_t ns = (t * 1000000000LL / 300) % 1000000000LL;
            // An hour is 1080000 ticks and a minute 18000; the remainders keep each part in its
            // clock range.
            const int64_t secs = (t / 1080000 % 24) * 3600 + (t / 18000 % 60) * 60 + t / 300 % 60;
            return protocol::Cell::timestamp(date_text(c) + " " + time_text(secs * 1000000000LL + ns));
          } else if constexpr (std::is_same_v<V, Value::SmallDateTime>) {
            Civil c = civil_from_days(static_cast<int64_t>(v.days) - kDays1900To1970);
            // Minutes since midnight: 545 gives 32700 seconds, shown as "9:05:00.0".
            const int64_t secs = (v.minutes / 60 % 24) * 3600 + (v.minutes % 60) * 60;
            return protocol::Cell::timestamp(date_text(c) + " " + time_text(secs * 1000000000LL));
          } else if constexpr (std::is_same_v<V, Value::Time>) {
            return text_cell(time_text(time_ns(v)));
          } else if constexpr (std::is_same_v<V, Value::Date>) {
            // Tested on the raw day count, before any calendar arithmetic, so only 0001-01-01 to
            // 9999-12-31 is formatted.
            if (v.days < 0 || v.days > kLastDay0001) return unrepresentable_datetime(columns, idx);
            return protocol::Cell::timestamp(date_text(civil_from_days(v.days - kDays0001To1970)));
          } else if constexpr (std::is_same_v<V, Value::DateTime2>) {
            if (v.date.days < 0 || v.date.days > kLastDay0001) return unrepresentable_datetime(columns, idx);
            return protocol::Cell::timestamp(date_text(civil_from_days(v.date.days - kDays0001To1970)) + " " +
                                             time_text(time_ns(v.time)));
          } else {
            // The last branch takes whatever is left, so a new alternative in Value stops the
            // build here until it gets its own case.
            static_assert(std::is_same_v<V, Value::DateTimeOffset>);
            if (v.date.days < 0 || v.date.days > kLastDay0001 || std::abs(v.offset_minutes * 60) >= 93600)
              return unrepresentable_datetime(columns, idx);
            int64_t days = v.date.days;
            // The stored date and time are UTC; adding the offset gives the local clock time that
            // is printed beside it.
            int64_t ns = time_ns(v.time) + static_cast<int64_t>(v.offset_minutes) * 60 * 1000000000LL;
            // Carries the date when the shift crosses midnight: 23:30 UTC at +120 minutes becomes
            // 1:30 on the next day.
            if (ns < 0) ns += kDayNs, --days;
            if (ns >= kDayNs) ns -= kDayNs, ++days;
            // The sign is printed separately, so -90 minutes splits into 1 and 30 and reads
            // "-01:30:00".
            const int off = std::abs(v.offset_minutes);
            return protocol::Cell::timestamp(date_text(civil_from_days(days - kDays0001To1970)) + " " + time_text(ns) +
                                             fmt::format(" {}{:02}:{:02}:00", v.offset_minutes < 0 ? '-' : '+',
                                                         off / 60, off % 60));
          }
        },
        values[idx].v));
  }
  return row;
}

std::vector<protocol::ResultColumn> query_columns(const std::vector<ClientColumn>& columns) {
  std::vector<protocol::ResultColumn> out;
  out.reserve(columns.size());
  // Unlike result_column, this leaves the landing type unset and passes on the type name reported
  // by the client.
  for (const auto& c : columns) out.push_back(protocol::ResultColumn{c.name, c.tds_type, std::nullopt});
  return out;
}

}  // namespace pellox_connect::source::sqlserver

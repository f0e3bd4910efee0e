// SQL Server dialect and values: bracket quoting, land types, cursor and key classes, the
// date-time literal of a cursor timestamp, catalogue lengths, and the conversion of a client row
// (native values read from the column data) into cells with exact date and time texts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/reports.hpp"

namespace pellox_connect::source::sqlserver {

namespace protocol = pellox_channel::protocol;

// Numeric values carry up to 38 digits.
__extension__ using Int128 = __int128;
__extension__ using UInt128 = unsigned __int128;

enum class CursorKind { Integer, DateTime, RowVersion, Unsupported };
enum class KeyKind { Integer, DateTime, Uuid, Other };

struct KeysetColumn {
  std::string name;
  std::size_t index = 0;  // position among the selected columns
  KeyKind kind = KeyKind::Other;
  uint8_t digits = 7;
  bool unicode = true;  // false for char, varchar and text: their values are bound as varchar
  bool operator==(const KeysetColumn&) const = default;
};

struct ExtractColumn {
  std::string name;
  std::string data_type;
  bool nullable = true;
  bool operator==(const ExtractColumn&) const = default;
};

std::string quote_ident(std::string_view name);
protocol::ResultColumn result_column(std::string name, std::string data_type);
CursorKind cursor_kind(std::string_view data_type);
KeyKind key_kind(std::string_view data_type);
uint8_t datetime_digits(std::string_view data_type);
std::string timestamp_literal(std::string_view value, uint8_t digits);
// A literal of timestamp_literal as it is bound to the server: every element of the ISO form at
// its full width ("2024-03-07T09:05:03"), the only one the server reads in every setting.
std::string full_width_literal(std::string_view literal);
std::string normalize_offset(std::string_view offset);
std::optional<int64_t> max_length(std::string_view data_type, int16_t length);
// Each keyset name (in key order) with its position among `selected` and the class and digits
// of its catalogue type. Planning guarantees both lookups.
std::vector<KeysetColumn> resolve_keyset_columns(const std::vector<std::string>& names,
                                                 const std::vector<protocol::ResultColumn>& selected,
                                                 const std::vector<ExtractColumn>& catalogue);

// ----- client values -----

// The value kinds the client delivers for a row. Day counts of Date, DateTime2 and
// DateTimeOffset are from 0001-01-01; DateTime and SmallDateTime count from 1900-01-01.
struct Value {
  struct Null {};
  struct Numeric {
    Int128 value = 0;
    uint8_t scale = 0;
  };
  struct Guid {
    std::array<uint8_t, 16> bytes{};  // canonical (display) order
  };
  struct Xml {
    std::string text;
  };
  struct DateTime {
    int32_t days = 0;
    uint32_t ticks = 0;  // 1/300 s since midnight
  };
  struct SmallDateTime {
    uint16_t days = 0;
    uint16_t minutes = 0;
  };
  struct Time {
    uint64_t increments = 0;
    uint8_t scale = 7;
  };
  struct Date {
    int32_t days = 0;
  };
  struct DateTime2 {
    Date date;
    Time time;
  };
  struct DateTimeOffset {
    Date date;  // UTC
    Time time;  // UTC
    int16_t offset_minutes = 0;
  };
  using Kind = std::variant<Null, uint8_t, int16_t, int32_t, int64_t, float, double, bool, std::string, Guid,
                            std::vector<uint8_t>, Numeric, Xml, DateTime, SmallDateTime, Time, Date, DateTime2,
                            DateTimeOffset>;
  Kind v;
};

// A column of a client result: its name and the type the client classifies it as.
struct ClientColumn {
  std::string name;
  std::string tds_type;  // lower-case TDS type name ("int4", "intn", "nvarchar", ...)
};

// The integer of an integer or bit value; nothing for a NULL or a value of another kind.
std::optional<int64_t> integer_of(const Value& v);

protocol::Row row_to_cells(const std::vector<ClientColumn>& columns, const std::vector<Value>& values);
// The null cell of a value that cannot be represented, with its WARN event.
protocol::Cell unrepresentable_datetime(const std::vector<ClientColumn>& columns, std::size_t idx);
// Ad-hoc result columns: name and the TDS type name, no land type.
std::vector<protocol::ResultColumn> query_columns(const std::vector<ClientColumn>& columns);

// The texts of the date and time values (exposed for tests).
std::string decimal_text(Int128 value, uint8_t scale);
std::string guid_text(const std::array<uint8_t, 16>& bytes);

}  // namespace pellox_connect::source::sqlserver

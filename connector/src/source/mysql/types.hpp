// MySQL types, names and values: land types, identifier and literal quoting, key and cursor
// kinds, the server-side JSON rendering of extract rows, cursor timestamps, and the two roads
// from a value to a Cell (extract rows as JSON objects, ad-hoc rows as raw text).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "protocol/json.hpp"
#include "protocol/reports.hpp"
#include "source/mysql/connection.hpp"

namespace pellox_connect::source::mysql {

namespace protocol = pellox_channel::protocol;
namespace json = pellox_channel::protocol::json;

enum class KeyKind { Integer, DateTime, Bytes, Other };
enum class CursorKind { Integer, DateTime, Unsupported };

// A planned keyset column: its name, the SQL placeholder of its value and its kind.
struct KeysetColumn {
  std::string name;
  std::string placeholder;
  KeyKind kind = KeyKind::Other;
  std::string data_type;  // the catalogue's, which decides how an Other key's text is bound
  bool operator==(const KeysetColumn&) const = default;
};

// Bytes as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string lossy_string(std::string_view bytes);

// `name` with inner backticks doubled, between backticks.
std::string quote_ident(std::string_view name);
std::vector<std::string> quote_keyset_names(const std::vector<KeysetColumn>& keys);
// A string literal in the connection's own escaping, so that it reads back as `text` whatever
// the session's sql_mode (NO_BACKSLASH_ESCAPES) and character set.
std::string quote_literal(const Connection& conn, std::string_view text);

std::string_view land_type(std::string_view data_type);
protocol::ResultColumn result_column(std::string name, std::string data_type);
std::string select_expr(std::string_view name, std::string_view data_type);
std::vector<std::string> json_object_args(const std::vector<protocol::ResultColumn>& columns, const Connection& conn);
std::string json_object_expr(const std::vector<protocol::ResultColumn>& columns, const Connection& conn);

KeyKind key_kind(std::string_view data_type);
CursorKind cursor_kind(std::string_view data_type);
// "?", "CAST(? AS DATE)", "CAST(? AS DATETIME(6))" or "UNHEX(?)".
std::string keyset_placeholder(KeyKind kind, std::string_view data_type);

// A cursor timestamp as a MySQL datetime literal: "T" to a blank, the fraction cut to six
// digits. A zone ("Z", "+02:00", "-0500") is kept apart as an offset "+HH:MM", so that the
// reader can convert the time to the session's zone instead of dropping it.
struct CursorTime {
  std::string datetime;
  std::optional<std::string> offset;
  bool operator==(const CursorTime&) const = default;
};
CursorTime timestamp_literal(std::string_view text);

protocol::Cell json_to_cell(json::ValueRef value);
// One cell per column, looked up by the column's name in the row object; missing -> null.
protocol::Row row_cells(const std::vector<protocol::ResultColumn>& columns, json::ValueRef row);

// The client's name of a result column's type: upper case, " UNSIGNED" where it applies
// (INT UNSIGNED, VARCHAR, BLOB, BOOLEAN for TINYINT(1), JSON, ...).
std::string type_name(const Field& field);
std::vector<protocol::ResultColumn> query_columns(const std::vector<Field>& fields);
protocol::Cell text_to_cell(std::string_view type_name, std::string_view value);
// A spatial value as the server sends it (SRID, then WKB) as WKT: POINT(1 2); nothing when the
// bytes are not such a value.
std::optional<std::string> geometry_wkt(std::string_view value);

std::vector<std::pair<std::string, std::string>> string_pairs_from_rows(std::vector<Row> rows);
std::vector<protocol::TableSummary> tables_from_rows(std::vector<Row> rows);
std::vector<std::tuple<std::string, std::string, bool>> extract_columns_from_rows(std::vector<Row> rows);

}  // namespace pellox_connect::source::mysql

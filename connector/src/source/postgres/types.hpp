// PostgreSQL types, names and values: land types, identifier quoting, cursor kinds, and the two
// roads from a value to a Cell (extract rows as to_jsonb JSON, ad-hoc rows as text).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "protocol/reports.hpp"
#include "source/postgres/row_json.hpp"

namespace pellox_connect::source::postgres {

namespace protocol = pellox_channel::protocol;

// The class of a column for cursor and keyset use.
enum class CursorKind { Integer, Timestamp, Other };

// A planned keyset column: its name, the schema and name of its type, and its kind.
struct KeysetColumn {
  std::string name;
  std::string udt_name;
  CursorKind kind = CursorKind::Other;
  std::string udt_schema = "pg_catalog";  // with udt_name: the type's qualified name in casts
  bool operator==(const KeysetColumn&) const = default;
};

// name, catalogue data_type unchanged, and the land type of that data_type.
protocol::ResultColumn result_column(std::string name, std::string data_type);
std::string_view land_type(std::string_view data_type);

// "name" with inner double quotes doubled.
std::string quote_ident(std::string_view name);
std::vector<std::string> quote_keyset_names(const std::vector<KeysetColumn>& keys);
// The type of a keyset column as a cast target: "schema"."udt_name", both quoted, so that no
// type name can change the statement.
std::string keyset_cast_type(const KeysetColumn& key);

CursorKind cursor_kind(std::string_view type_name);
// The kind of a keyset column from its catalogue udt_name (exact internal names only).
CursorKind keyset_kind(std::string_view udt_name);

// The first position in `t` of any of the characters Cs, or npos. A plain loop: a value's
// string_view::find_first_of calls memchr once for each of its characters.
template <char... Cs>
std::size_t find_any(std::string_view t) {
  for (std::size_t i = 0; i < t.size(); ++i)
    if (((t[i] == Cs) || ...)) return i;
  return std::string_view::npos;
}

// A number beyond the range of a double (1e400) is a decimal cell with its exact text: as a
// float it would become infinity, which the cell writer sends as null.
protocol::Cell json_to_cell(const RawValue& value);
// The same cell, written over `out` (a text cell's buffer is reused where it fits).
void assign_cell(protocol::Cell& out, const RawValue& value);
// One cell per column, looked up by the column's name in the row object; missing -> null.
protocol::Row row_cells(const std::vector<protocol::ResultColumn>& columns, const RowJson& row);

// type_name: the column type's internal name in upper case (INT4, FLOAT8, TIMESTAMPTZ).
protocol::Cell text_to_cell(std::string_view type_name, std::string_view value);

}  // namespace pellox_connect::source::postgres

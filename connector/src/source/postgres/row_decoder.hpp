// How the extract readers select each shipped column and turn what the server sends back into
// the value that to_jsonb of the row would have held for it. Columns of a few built-in types
// travel as their own text and are converted here (the server does no JSON work for them);
// every other column is selected as to_jsonb of that one value, so its cells cannot drift from
// the row form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libpq-fe.h>

#include "protocol/reports.hpp"
#include "source/postgres/connection.hpp"
#include "source/postgres/row_json.hpp"

namespace pellox_connect::source::postgres {

namespace protocol = pellox_channel::protocol;

// How one column travels.
enum class ColumnForm : uint8_t {
  Bool,     // t / f
  Integer,  // int2, int4, int8
  Float,    // float4, float8: to_jsonb reads their text back as a numeric
  Numeric,  // numeric: its text is the jsonb number's text
  Text,     // text-like types (date, too, in ISO style): to_jsonb makes a string of the output text
  Timestamp,  // timestamp, timestamptz in ISO style: to_jsonb writes them in XSD style
  Json,     // anything else: to_jsonb(value)::text
};

// The form of a column whose type (as the server reports it for the column) is `type`. Domains,
// user types and everything unlisted go as Json, where the server itself decides. Dates and
// timestamps travel as text only where the session writes them in ISO style (`iso_dates`: its
// DateStyle begins with ISO); otherwise their text follows the style and they go as Json.
ColumnForm column_form(Oid type, bool iso_dates);

// The statement's forms and the result types each column must arrive with.
struct RowShape {
  std::vector<ColumnForm> forms;
  std::vector<Oid> types;  // Json columns arrive as text
  bool iso_dates = false;  // the DateStyle the forms were chosen for
};
RowShape row_shape(const std::vector<Oid>& column_types, bool iso_dates);

// The select list over the subquery alias "sub": each column by itself or as to_jsonb text.
std::string select_expressions(const std::vector<protocol::ResultColumn>& columns, const std::vector<ColumnForm>& forms);

// A float's output text as the jsonb number to_jsonb would have made of it ("1e+15" ->
// "1000000000000000", "1.5e-07" -> "0.00000015", "-0" -> "0"). Sets `out` and returns it.
std::string_view float_as_numeric(std::string_view text, std::string& out);

// A timestamp's ISO-style output text as to_jsonb writes it ("2024-01-01 10:00:00+05" ->
// "2024-01-01T10:00:00+05:00"; " BC", infinity and offsets with minutes kept). Sets `out`.
std::string_view timestamp_as_xsd(std::string_view text, std::string& out);

// Decodes one row, of a result or of COPY's text form, into one value per column, as the row JSON
// would have had them. The values refer to the result or line and to buffers kept here until the
// next decode.
class RowDecoder {
 public:
  explicit RowDecoder(RowShape shape);
  // Whether a result has the columns and types the statement was built for.
  bool matches(const PgResult& r) const;
  std::size_t columns() const { return shape_.forms.size(); }
  bool iso_dates() const { return shape_.iso_dates; }
  Status decode(const PgResult& r, int row);
  // One line of COPY ... TO STDOUT (text form, its line feed taken off) of a statement built for
  // this shape: the same texts a result holds, tab-separated, backslash-escaped, \N for null.
  Status decode_copy(std::string_view line);
  const std::vector<RawValue>& values() const { return values_; }
  // The cells of the decoded row, in column order, written over `row` (one of a spent batch, say)
  // and reusing what it holds.
  void cells_into(protocol::Row& row) const;
  // About the memory those cells take.
  std::size_t bytes() const { return bytes_; }
  // About their size in a report's JSON, by the rule of protocol::row_json_size.
  std::size_t json_size() const { return json_size_; }

 private:
  struct Field {
    std::string_view text;
    bool null = false;
  };
  Status convert();

  RowShape shape_;
  std::vector<Field> fields_;
  std::vector<RawValue> values_;
  std::vector<std::string> numbers_;  // per column: a float's numeric text, a timestamp's XSD text
  std::string unescaped_;             // Json columns' strings that held escapes
  std::string copied_;                // COPY fields that held escapes, unescaped
  std::size_t bytes_ = 0;
  std::size_t json_size_ = 0;
};

}  // namespace pellox_connect::source::postgres

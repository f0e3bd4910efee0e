// The JSON text of one extract row (to_jsonb of the row, from the server): its members and the
// text of each value, read without building nested values, so a column value nested deeper
// than any channel limit, or a number beyond the range of a double, is kept whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "source/result.hpp"

namespace pellox_connect::source::postgres {

// One member value as written.
struct RawValue {
  enum class Kind : uint8_t { Null, Bool, Number, String, Nested };
  Kind kind = Kind::Null;
  std::string_view text;    // the value's JSON text; empty for a string that came as plain text
  std::string_view string;  // String: the content, unescaped
  bool as_bool() const { return text == "true"; }
  // The value as compact JSON: its text without white space outside strings.
  std::string compact() const;
};

// One JSON value, white space around it allowed. Strings with escapes are unescaped into `out`,
// which must have room for text.size() more bytes, so that earlier views into it stay valid.
Result<RawValue> parse_value(std::string_view text, std::string& out);

// An integer in the signed 64-bit range (no fraction or exponent, "-0" excepted), or nothing.
std::optional<int64_t> raw_i64(const RawValue& v);

class RowJson {
 public:
  // Reads one row text: a JSON object, white space around it allowed. The members refer to
  // `text` (and to buffers kept here) until the next parse.
  Status parse(std::string_view text);
  // The first member of that name.
  std::optional<RawValue> find(std::string_view name) const;

 private:
  struct Member {
    std::string_view key;
    RawValue value;
  };
  std::vector<Member> members_;
  std::string unescaped_;  // keys and strings that held escapes; never reallocated during a parse
};

}  // namespace pellox_connect::source::postgres

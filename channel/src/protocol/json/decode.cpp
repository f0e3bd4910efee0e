// The decode error texts (serde's wording), the scalar readers and the record and tag readers.
#include <cstring>
#include <limits>

#include "protocol/json/decode.hpp"
#include "protocol/json/diagnostic.hpp"
#include "protocol/json/internal.hpp"

namespace pellox_channel::protocol::json {

using detail::append_float;
using detail::append_int;
using detail::describe_scalar;
using detail::FloatStyle;
using detail::kTrailingCharacters;

namespace {

// Uses the Display float style, while debug_value prints floats with the Ryu style.
std::string describe_float(double d) {
  std::string s = "floating point `";
  append_float(s, d, FloatStyle::Display);
  s += '`';
  return s;
}

// debug_str adds the quotes and escapes, so control characters in the input can't break up the
// error line.
std::string describe_string(std::string_view s) {
  std::string out = "string ";
  debug_str(out, s);
  return out;
}

}  // namespace

namespace detail {

// Takes the text as a separate argument because a node holds only a string's location and length;
// `s` is read for Kind::String alone.
std::string describe_scalar(const Node& nd, std::string_view s) {
  switch (nd.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return nd.flag ? "boolean `true`" : "boolean `false`";
    case Kind::Number: {
      // One 64-bit pattern serves all three classes: an unsigned value, a two's complement signed
      // value or the image of a double. ncls decides how it is read.
      uint64_t bits = number_bits(nd);
      std::string out;
      switch (nd.ncls) {
        case NumberClass::PosInt:
          out = "integer `";
          append_int(out, bits);
          out += '`';
          return out;
        case NumberClass::NegInt:
          out = "integer `";
          append_int(out, static_cast<int64_t>(bits));
          out += '`';
          return out;
        case NumberClass::Float: {
          double d;
          // Copying the bytes turns the pattern back into a double without breaking the aliasing
          // rules.
          std::memcpy(&d, &bits, sizeof d);
          return describe_float(d);
        }
      }
      return out;
    }
    case Kind::String: return describe_string(s);
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "null";
}

}  // namespace detail

namespace {

// Two names are joined with "or"; three or more get the "one of" prefix and commas; a single name
// stands alone in backticks. An empty list adds nothing, so unknown_name handles that case before
// calling.
void append_names(std::string& out, std::span<const std::string_view> names) {
  if (names.size() == 2) {
    out += '`';
    out += names[0];
    out += "` or `";
    out += names[1];
    out += '`';
    return;
  }
  if (names.size() > 2) out += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
}

// With an empty list, `none` takes the place of the whole expectation, as in "unknown field `x`,
// there are no fields".
std::string unknown_name(std::string_view what, std::string_view got, std::span<const std::string_view> names,
                         std::string_view none) {
  std::string out = "unknown ";
  out += what;
  out += " `";
  out += got;
  out += '`';
  if (names.empty()) {
    out += none;
    return out;
  }
  out += ", expected ";
  append_names(out, names);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Decode errors

std::string describe(ValueRef v) {
  const Node& nd = v.document()->node(v.index());
  // The text is fetched for strings only: the node slot that holds a string's length holds the
  // element count for a container, so as_string on another kind would build a meaningless view.
  return describe_scalar(nd, nd.kind == Kind::String ? v.as_string() : std::string_view());
}

std::string describe(const Value& v) {
  // The case numbers follow the order of the variant's alternatives, as they do in debug_value.
  // Reordering the alternatives means changing both switches, or std::get throws.
  switch (v.v.index()) {
    case 0: return "null";
    case 1: return std::get<bool>(v.v) ? "boolean `true`" : "boolean `false`";
    case 2: {
      std::string out = "integer `";
      append_int(out, std::get<uint64_t>(v.v));
      return out += '`';
    }
    case 3: {
      std::string out = "integer `";
      append_int(out, std::get<int64_t>(v.v));
      return out += '`';
    }
    case 4: return describe_float(std::get<double>(v.v));
    case 5: return describe_string(std::get<std::string>(v.v));
    case 6: return "sequence";
    default: return "map";
  }
}

std::string missing_field(std::string_view name) {
  std::string out = "missing field `";
  out += name;
  return out += '`';
}

std::string duplicate_field(std::string_view name) {
  std::string out = "duplicate field `";
  out += name;
  return out += '`';
}

std::string unknown_variant(std::string_view got, std::span<const std::string_view> variants) {
  return unknown_name("variant", got, variants, ", there are no variants");
}

std::string unknown_field(std::string_view got, std::span<const std::string_view> fields) {
  return unknown_name("field", got, fields, ", there are no fields");
}

std::string invalid_type(ValueRef found, std::string_view expected) { return invalid_type(describe(found), expected); }

namespace {
// Shared builder for the type and value errors, for example "invalid type: map, expected u8".
std::string invalid(std::string_view what, std::string_view found, std::string_view expected) {
  std::string out = "invalid ";
  out += what;
  out += ": ";
  out += found;
  out += ", expected ";
  out += expected;
  return out;
}
}  // namespace

std::string invalid_type(std::string_view found, std::string_view expected) { return invalid("type", found, expected); }

std::string invalid_value(ValueRef found, std::string_view expected) { return invalid_value(describe(found), expected); }

std::string invalid_value(std::string_view found, std::string_view expected) { return invalid("value", found, expected); }

// What `n` counts is up to the caller: read_array_record passes the field index where the elements
// ran out, or the total when there are too many.
std::string invalid_length(std::size_t n, std::string_view expected) {
  std::string out = "invalid length ";
  append_int(out, n);
  out += ", expected ";
  out += expected;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Scalar readers

namespace {

// Separates two failures. A value that is not an integer is an invalid type, while an integer
// outside T's range is an invalid value. For u8, 1.5 gives "invalid type: floating point `1.5`,
// expected u8" and 256 gives "invalid value: integer `256`, expected u8".
template <class T>
Result<T> read_unsigned(ValueRef v, std::string_view expected) {
  if (!v.is_number()) return fail(invalid_type(v, expected));
  switch (v.number_class()) {
    case NumberClass::PosInt: {
      uint64_t n = v.as_u64();
      // Compared at full 64-bit width before narrowing; a plain cast to uint8_t would turn 300
      // into 44.
      if (n > std::numeric_limits<T>::max()) return fail(invalid_value(v, expected));
      return static_cast<T>(n);
    }
    case NumberClass::NegInt: return fail(invalid_value(v, expected));
    case NumberClass::Float: break;
  }
  return fail(invalid_type(v, expected));
}

// Same split between type and value errors as read_unsigned, but each integer class needs its own
// bound: PosInt can only exceed the maximum and NegInt can only fall below the minimum.
template <class T>
Result<T> read_signed(ValueRef v, std::string_view expected) {
  if (!v.is_number()) return fail(invalid_type(v, expected));
  switch (v.number_class()) {
    case NumberClass::PosInt: {
      uint64_t n = v.as_u64();
      // The maximum is cast to unsigned so that both sides have one type. For i32, 2147483647
      // passes and 2147483648 is refused.
      if (n > static_cast<uint64_t>(std::numeric_limits<T>::max())) return fail(invalid_value(v, expected));
      return static_cast<T>(n);
    }
    case NumberClass::NegInt: {
      int64_t n = v.as_i64();
      if (n < std::numeric_limits<T>::min()) return fail(invalid_value(v, expected));
      return static_cast<T>(n);
    }
    case NumberClass::Float: break;
  }
  return fail(invalid_type(v, expected));
}

}  // namespace

Result<bool> read_bool(ValueRef v) {
  if (v.kind() != Kind::Bool) return fail(invalid_type(v, "a boolean"));
  return v.as_bool();
}

Result<std::string> read_string(ValueRef v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return std::string(v.as_string());
}

// The view points into the document's own storage, so it must not outlive it; read_string makes a
// copy instead.
Result<std::string_view> read_str(ValueRef v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.as_string();
}

Result<uint8_t> read_u8(ValueRef v) { return read_unsigned<uint8_t>(v, "u8"); }
Result<uint16_t> read_u16(ValueRef v) { return read_unsigned<uint16_t>(v, "u16"); }
Result<uint32_t> read_u32(ValueRef v) { return read_unsigned<uint32_t>(v, "u32"); }
Result<uint64_t> read_u64(ValueRef v) { return read_unsigned<uint64_t>(v, "u64"); }
Result<int32_t> read_i32(ValueRef v) { return read_signed<int32_t>(v, "i32"); }
Result<int64_t> read_i64(ValueRef v) { return read_signed<int64_t>(v, "i64"); }

// Integers are accepted and converted, so magnitudes above 2^53 may be rounded: 9007199254740993
// becomes 9007199254740992.
Result<double> read_f64(ValueRef v) {
  if (!v.is_number()) return fail(invalid_type(v, "f64"));
  return v.as_f64();
}

// The first bad element fails the whole list, and its error doesn't say which element it was: [1,
// 256] gives only the u8 range error for 256.
Result<std::vector<uint8_t>> read_bytes(ValueRef v) { return read_list(v, read_u8); }

// ---------------------------------------------------------------------------------------------
// Records and tags

namespace {

// Content mode returns the text untouched; Positioned mode appends the line and column.
std::string placed(std::string text, Mode mode, Position p) {
  return mode == Mode::Positioned ? with_position(std::move(text), p) : std::move(text);
}

// Presence flags for up to 64 fields without touching the heap; more spill to a vector.
class SeenSet {
 public:
  explicit SeenSet(std::size_t n) {
    // A non-empty big_ is what tells the other methods which store is in use. With exactly 64
    // fields the highest shift is 63, which still fits small_.
    if (n > 64) big_.assign(n, 0);
  }
  // Returns the state from before the call, so true means the field has already been seen.
  bool test_and_set(std::size_t i) {
    if (!big_.empty()) {
      bool was = big_[i] != 0;
      big_[i] = 1;
      return was;
    }
    // The one must be 64 bits wide, since shifting a plain int by 32 or more is undefined.
    uint64_t bit = uint64_t{1} << i;
    bool was = (small_ & bit) != 0;
    small_ |= bit;
    return was;
  }
  bool test(std::size_t i) const { return big_.empty() ? ((small_ >> i) & 1) != 0 : big_[i] != 0; }

 private:
  uint64_t small_ = 0;
  std::vector<uint8_t> big_;
};

// Optional is left out on purpose of the array form, where such a field still needs its element.
// The object form doesn't ask this question; it insists on Required fields only.
bool has_default(Presence p) { return p == Presence::Default || p == Presence::OptionalDefault; }

std::string elements_text(std::size_t n, std::string_view tail) {
  std::string out;
  append_int(out, n);
  out += n == 1 ? " element" : " elements";
  out += tail;
  return out;
}

// Calls on_field as members are met and looks for missing fields only afterwards, so the callback
// may already have stored some values when an error comes back. Absent fields that are not
// Required get no call, and the caller must have set their defaults beforehand.
Status read_object_record(ValueRef v, std::string_view skip_key, const RecordShape& shape, FieldFn& on_field,
                          Mode mode) {
  SeenSet seen(shape.fields.size());
  for (Member m : v.members()) {
    // The tag is dropped before the lookup, so it is neither unknown nor a duplicate here. An
    // empty skip_key means nothing is skipped, which leaves a member whose key is "" to the normal
    // lookup.
    if (!skip_key.empty() && m.key == skip_key) continue;
    std::size_t f = 0;
    while (f < shape.fields.size() && shape.fields[f].name != m.key) ++f;
    if (f == shape.fields.size()) {
      if (shape.deny_unknown) {
        // The name list is built only on this failing path, so accepted records don't pay for the
        // allocation.
        std::vector<std::string_view> names;
        names.reserve(shape.fields.size());
        for (const FieldSpec& fs : shape.fields) names.push_back(fs.name);
        return fail(placed(unknown_field(m.key, names), mode, m.key_end()));
      }
      continue;
    }
    // Checked before the callback, so on_field runs at most once per field. Repeats of an
    // unrecognised key never get this far.
    if (seen.test_and_set(f)) return fail(placed(duplicate_field(m.key), mode, m.key_end()));
    auto st = on_field(f, m.value());
    if (!st) return st;
  }
  // Runs in declaration order, so when several Required fields are absent the error names the
  // first one declared.
  for (std::size_t f = 0; f < shape.fields.size(); ++f) {
    if (shape.fields[f].presence == Presence::Required && !seen.test(f)) {
      return fail(placed(missing_field(shape.fields[f].name), mode, v.end()));
    }
  }
  return {};
}

// Matches elements to fields purely by position, so the order of shape.fields is part of the
// format: reordering them changes the meaning of array input.
Status read_array_record(ValueRef v, bool skip_first, const RecordShape& shape, FieldFn& on_field, Mode mode) {
  ArrayRange items = v.items();
  auto it = items.begin();
  std::size_t total = v.size();
  if (skip_first && it != items.end()) {
    ++it;
    // The tag element is taken out of the total, so the length error counts only the record's own
    // elements.
    --total;
  }
  std::size_t consumed = 0;
  for (std::size_t f = 0; f < shape.fields.size(); ++f) {
    if (it == items.end()) {
      // Goes on instead of stopping, because a later field without a default must still be
      // reported.
      if (has_default(shape.fields[f].presence)) continue;
      std::string expected(shape.description);
      expected += " with ";
      expected += elements_text(shape.fields.size(), "");
      // The length given is the index of the field that found no element. Two Required fields and
      // the input [1] fail at f = 1 with "invalid length 1, expected ... with 2 elements".
      return fail(placed(invalid_length(f, expected), mode, v.end()));
    }
    auto st = on_field(f, *it);
    if (!st) return st;
    ++it;
    ++consumed;
  }
  // Elements are left after the last field. For two fields and [1, 2, 3], Content mode reports
  // "invalid length 3, expected 2 elements in sequence", while Positioned mode points at the 3.
  if (it != items.end()) {
    if (mode == Mode::Positioned) return fail(with_position(std::string(kTrailingCharacters), (*it).begin()));
    return fail(invalid_length(total, elements_text(consumed, " in sequence")));
  }
  return {};
}

// The value's kind picks the form: skip_key matters only to objects and skip_first only to arrays.
Status read_record_at(ValueRef v, std::string_view skip_key, bool skip_first, const RecordShape& shape,
                      FieldFn& on_field, Mode mode) {
  switch (v.kind()) {
    case Kind::Object: return read_object_record(v, skip_key, shape, on_field, mode);
    case Kind::Array: return read_array_record(v, skip_first, shape, on_field, mode);
    default: return fail(placed(invalid_type(v, shape.description), mode, v.type_error_position()));
  }
}

// Returns the variant's index in shape.variants. A negative number, a float, or any number when
// string_tag_only is set falls through to the "variant identifier" type error.
Result<std::size_t> resolve_tag(ValueRef t, const TaggedShape& shape, Mode mode) {
  if (t.is_string()) {
    std::string_view s = t.as_string();
    for (std::size_t i = 0; i < shape.variants.size(); ++i) {
      if (shape.variants[i] == s) return i;
    }
    return fail(placed(unknown_variant(s, shape.variants), mode, t.type_error_position()));
  }
  if (!shape.string_tag_only && t.is_number() && t.number_class() == NumberClass::PosInt) {
    uint64_t i = t.as_u64();
    // With three variants, 2 is accepted and 3 gives "invalid value: integer `3`, expected variant
    // index 0 <= i < 3".
    if (i < shape.variants.size()) return static_cast<std::size_t>(i);
    std::string expected = "variant index 0 <= i < ";
    append_int(expected, shape.variants.size());
    return fail(placed(invalid_value(t, expected), mode, t.type_error_position()));
  }
  return fail(placed(invalid_type(t, "variant identifier"), mode, t.type_error_position()));
}

}  // namespace

Status read_record(ValueRef v, const RecordShape& shape, FieldFn on_field, Mode mode) {
  return read_record_at(v, {}, false, shape, on_field, mode);
}

Status read_record(const VariantBody& body, const RecordShape& shape, FieldFn on_field, Mode mode) {
  return read_record_at(body.value, body.array_form ? std::string_view() : body.tag_key, body.array_form, shape,
                        on_field, mode);
}

// First half of a two-step read: this finds the variant, then the caller passes the returned body
// to read_record with that variant's shape. The body refers to the whole value and only notes how
// to skip the tag.
Result<Tagged> read_tag(ValueRef v, const TaggedShape& shape, Mode mode) {
  if (v.is_object()) {
    std::optional<std::size_t> variant;
    for (Member m : v.members()) {
      if (m.key != shape.tag_key) continue;
      // The scan goes on after the tag is found so that a second one is refused. A first tag that
      // doesn't resolve is reported before any duplicate.
      if (variant) return fail(placed(duplicate_field(shape.tag_key), mode, m.key_end()));
      auto r = resolve_tag(m.value(), shape, mode);
      if (!r) return fail(std::move(r.error()));
      variant = *r;
    }
    if (!variant) return fail(placed(missing_field(shape.tag_key), mode, v.end()));
    // The body keeps a view of shape.tag_key, so the text behind it must stay alive until the body
    // has been read.
    return Tagged{*variant, VariantBody{v, shape.tag_key, false}};
  }
  if (v.is_array()) {
    // Must come before the dereference of begin() below, which needs a first element.
    if (v.size() == 0) return fail(placed(missing_field(shape.tag_key), mode, v.end()));
    auto r = resolve_tag(*v.items().begin(), shape, mode);
    if (!r) return fail(std::move(r.error()));
    return Tagged{*r, VariantBody{v, shape.tag_key, true}};
  }
  return fail(placed(invalid_type(v, shape.description), mode, v.type_error_position()));
}

}  // namespace pellox_channel::protocol::json

// Decoding records from a document: the decode error texts, the scalar, optional and list
// readers, and the record and tag readers that give every message the same errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "protocol/json/document.hpp"
#include "protocol/json/value.hpp"

namespace pellox_channel::protocol::json {

// ---------------------------------------------------------------------------------------------
// Decode errors (serde's wording). None of these carry a position.

// null, "boolean `true`", "integer `42`", "integer `-3`", "floating point `1.5`",
// "string \"x\"", "sequence", "map".
std::string describe(ValueRef v);
std::string describe(const Value& v);

std::string missing_field(std::string_view name);    // missing field `name`
std::string duplicate_field(std::string_view name);  // duplicate field `name`
// unknown variant `x`, expected `a` | `a` or `b` | one of `a`, `b`, `c`
std::string unknown_variant(std::string_view got, std::span<const std::string_view> variants);
// unknown field `x`, expected `a` | `a` or `b` | one of `a`, `b`, `c` (config records)
std::string unknown_field(std::string_view got, std::span<const std::string_view> fields);
std::string invalid_type(ValueRef found, std::string_view expected);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(ValueRef found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);

// ---------------------------------------------------------------------------------------------
// Scalar readers (content form: errors without position).

Result<bool> read_bool(ValueRef v);              // "a boolean"
Result<std::string> read_string(ValueRef v);     // "a string"
Result<std::string_view> read_str(ValueRef v);   // same, no copy
Result<uint8_t> read_u8(ValueRef v);
Result<uint16_t> read_u16(ValueRef v);
Result<uint32_t> read_u32(ValueRef v);
Result<uint64_t> read_u64(ValueRef v);
Result<int32_t> read_i32(ValueRef v);
Result<int64_t> read_i64(ValueRef v);
Result<double> read_f64(ValueRef v);                 // any number
Result<std::vector<uint8_t>> read_bytes(ValueRef v);  // "a sequence" / "u8"

// An optional value: null -> nullopt, else f(v). Absent members are the record's business.
template <class F>
auto read_optional(ValueRef v, F&& f) -> Result<std::optional<typename std::invoke_result_t<F, ValueRef>::value_type>> {
  using T = typename std::invoke_result_t<F, ValueRef>::value_type;
  if (v.is_null()) return std::optional<T>{};
  auto r = f(v);
  if (!r) return fail(std::move(r.error()));
  return std::optional<T>(std::move(*r));
}

// A list: an array whose elements each go through f; "a sequence" otherwise.
template <class F>
auto read_list(ValueRef v, F&& f) -> Result<std::vector<typename std::invoke_result_t<F, ValueRef>::value_type>> {
  using T = typename std::invoke_result_t<F, ValueRef>::value_type;
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (ValueRef e : v.items()) {
    auto r = f(e);
    if (!r) return fail(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Records and tagged enumerations

template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
  FunctionRef(F&& f) : obj_(const_cast<void*>(static_cast<const void*>(&f))),
                       call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...); }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

enum class Presence : uint8_t {
  Required,         // must be present; null is whatever the field's type says of null
  Optional,         // absent or null: no value; array form: must still have its element
  Default,          // absent: the default; null is an invalid type
  OptionalDefault,  // absent or null: the default
};

struct FieldSpec {
  std::string_view name;
  Presence presence;
};

struct RecordShape {
  std::string_view description;  // "struct EnrollAck", "struct variant CommandKind::StopJob"
  std::span<const FieldSpec> fields;
  bool deny_unknown = false;  // configuration records: "unknown field `x`, expected ..."
};

// When positioned, the errors that read_record and read_tag raise themselves end with
// " at line L column C" where serde_json would have stood (missing field: the object's closing
// brace; duplicate/unknown field: the key's closing quote; wrong type: type_error_position;
// too many array elements: "trailing characters" at the first extra element). Errors returned by
// the callback pass through unchanged.
enum class Mode : uint8_t { Content, Positioned };

// The body of a tagged variant: the object's members other than the tag, or the array's
// elements after the first.
struct VariantBody {
  ValueRef value;
  std::string_view tag_key;  // object form: members with this name are skipped
  bool array_form = false;   // array form: element 0 is the tag and is skipped
};

using FieldFn = FunctionRef<Status(std::size_t field, ValueRef value)>;

// Reads a record in object or array form. For each recognised member (or element), in input
// order, calls on_field(field index, value); a callback error stops at once. Handles repeated
// members, unknown members (skipped, or refused when deny_unknown), missing fields (declaration
// order, after the members), array-form length rules, and a value that is neither object nor
// array (invalid type, expectation = description).
Status read_record(ValueRef v, const RecordShape& shape, FieldFn on_field, Mode mode = Mode::Content);
Status read_record(const VariantBody& body, const RecordShape& shape, FieldFn on_field, Mode mode = Mode::Content);

struct TaggedShape {
  std::string_view description;  // "internally tagged enum CommandKind"
  std::string_view tag_key;      // "kind"
  std::span<const std::string_view> variants;  // tag texts in declaration order
  bool string_tag_only = false;  // outermost / read-from-text tags: no variant index
};

struct Tagged {
  std::size_t variant;
  VariantBody body;
};

// Finds and resolves the tag of an internally tagged object (or the first element of the array
// form): missing field `tag` (also for an empty array), duplicate field `tag`, unknown variant,
// a non-negative integer as the variant index ("variant index 0 <= i < N"), any other type
// "variant identifier"; a value that is neither object nor array: invalid type with the
// description.
Result<Tagged> read_tag(ValueRef v, const TaggedShape& shape, Mode mode = Mode::Content);

}  // namespace pellox_channel::protocol::json

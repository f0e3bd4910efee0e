// The channel's JSON layer: a reader to a flat ordered tree (member order, repeated members and
// number text kept, byte offsets for positions), a one-pass writer (compact, or the two-space
// pretty form of the files the connector owns), an owned generic value, and the decode helpers
// that give every message the same error texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/expected.hpp"

namespace pellox_channel::protocol::json {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// ---------------------------------------------------------------------------------------------
// Positions

// 1-based line; column = number of characters of that line up to and including the one the
// reader stood on (0 before the first), as serde_json counts.
struct Position {
  uint32_t line = 1;
  uint32_t column = 0;
};

// "<text> at line L column C"
std::string with_position(std::string text, Position p);

// ---------------------------------------------------------------------------------------------
// Reader

enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

// A JSON number is a non-negative integer (<= u64 max, no fraction/exponent), a negative integer
// (>= i64 min, no fraction/exponent), or a floating-point number (everything else).
enum class NumberClass : uint8_t { PosInt, NegInt, Float };

inline constexpr uint32_t kMaxDepth = 127;

class Document;
class ValueRef;
struct Member;
struct TaggedShape;

// How Document::parse reads a top-level message straight from text.
struct ParseOptions {
  // Trailing characters do not fail the parse; Document::trailing() reports them, so a caller
  // can report an error inside the message first, as serde_json does.
  bool defer_trailing = false;
  // The root's tag (object member or first array element) is resolved when it is met, string
  // form only: its duplicate, type and unknown-variant errors win over later syntax errors.
  const TaggedShape* root_tag = nullptr;
};

struct Node;  // internal layout, defined in json.cpp

class ArrayRange {
 public:
  class iterator {
   public:
    using value_type = ValueRef;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const Document* d, uint32_t i) : doc_(d), idx_(i) {}
    ValueRef operator*() const;
    iterator& operator++();
    iterator operator++(int) { auto t = *this; ++*this; return t; }
    bool operator==(const iterator& o) const { return idx_ == o.idx_; }

   private:
    const Document* doc_ = nullptr;
    uint32_t idx_ = 0;
  };
  ArrayRange(const Document* d, uint32_t first, uint32_t last) : doc_(d), first_(first), last_(last) {}
  iterator begin() const { return {doc_, first_}; }
  iterator end() const { return {doc_, last_}; }

 private:
  const Document* doc_;
  uint32_t first_, last_;
};

struct Member {
  std::string_view key;  // unescaped
  ValueRef value() const;
  uint32_t key_end_offset() const;  // byte offset of the key's closing quote
  Position key_end() const;         // position of the key's closing quote
  const Document* doc;
  uint32_t idx;  // node index of the value
};

class ObjectRange {
 public:
  class iterator {
   public:
    using value_type = Member;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const Document* d, uint32_t i) : doc_(d), idx_(i) {}
    Member operator*() const;
    iterator& operator++();
    iterator operator++(int) { auto t = *this; ++*this; return t; }
    bool operator==(const iterator& o) const { return idx_ == o.idx_; }

   private:
    const Document* doc_ = nullptr;
    uint32_t idx_ = 0;
  };
  ObjectRange(const Document* d, uint32_t first, uint32_t last) : doc_(d), first_(first), last_(last) {}
  iterator begin() const { return {doc_, first_}; }
  iterator end() const { return {doc_, last_}; }

 private:
  const Document* doc_;
  uint32_t first_, last_;
};

// A cheap handle on one node of a Document; valid while the Document lives and is not re-parsed.
class ValueRef {
 public:
  ValueRef() = default;
  ValueRef(const Document* d, uint32_t i) : doc_(d), idx_(i) {}

  Kind kind() const;
  bool is_null() const { return kind() == Kind::Null; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_number() const { return kind() == Kind::Number; }

  bool as_bool() const;                 // Bool
  std::string_view as_string() const;   // String, unescaped
  NumberClass number_class() const;     // Number
  uint64_t as_u64() const;              // PosInt
  int64_t as_i64() const;               // NegInt (or PosInt <= i64 max)
  double as_f64() const;                // any Number, nearest double
  std::string_view number_text() const; // Number, exactly as written

  uint32_t size() const;  // elements of an Array, members of an Object (repeats counted)
  ArrayRange items() const;
  ObjectRange members() const;
  std::optional<ValueRef> find(std::string_view key) const;  // first member named key

  uint32_t begin_offset() const;  // byte offset of the value's first character
  uint32_t end_offset() const;    // byte offset of the value's last character
  Position begin() const;         // position of the first character
  Position end() const;           // position of the last character
  // Where serde_json stands when it refuses this value's type: after a scalar (its last
  // character), before an array or object (the character before its opening bracket).
  Position type_error_position() const;

  const Document* document() const { return doc_; }
  uint32_t index() const { return idx_; }

 private:
  const Document* doc_ = nullptr;
  uint32_t idx_ = 0;
};

// A parsed JSON text. Owns its text; nodes are stored flat in pre-order.
class Document {
 public:
  Document();
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Parses one complete document; whitespace may follow it. Syntax errors carry
  // " at line L column C" ("EOF while parsing a value at line 1 column 0", "trailing characters
  // at line 1 column 34", "recursion limit exceeded at ...").
  static Result<Document> parse(std::string text);
  static Result<Document> parse(std::string text, const ParseOptions& options);
  // Re-parses into an existing document, keeping its buffers (hot loops: one row at a time).
  Status reparse(std::string_view text);
  Status reparse(std::string_view text, const ParseOptions& options);
  // With defer_trailing: the "trailing characters at ..." error of the last parse, if any.
  Status trailing() const;

  ValueRef root() const { return ValueRef(this, 0); }
  std::string_view text() const;
  Position position_at(uint32_t offset) const;  // position of the character at offset

  // internal
  const Node& node(uint32_t i) const;
  std::string_view string_at(uint32_t i) const;  // unescaped text of a String node

 private:
  struct Impl;
  Impl* impl_;
};

// ---------------------------------------------------------------------------------------------
// Owned generic value (pushed configuration maps, probes). Objects keep insertion order with
// unique keys: a repeated name keeps its first position and its last value.

struct Value;
using Array = std::vector<Value>;
using Object = std::vector<std::pair<std::string, Value>>;

struct Value {
  std::variant<std::nullptr_t, bool, uint64_t, int64_t, double, std::string, Array, Object> v{nullptr};

  static Value from(ValueRef r);
  Kind kind() const;
  const Value* find(std::string_view key) const;  // objects only; nullptr when absent
  bool operator==(const Value&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Writer: one pass, straight into the caller's buffer.

class Writer {
 public:
  // pretty: two-space indent, "key": value, {} and [] when empty, no trailing line break.
  explicit Writer(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);  // member name; the value call follows
  void string(std::string_view s);
  void boolean(bool b);
  void null();
  void u64(uint64_t n);
  void i64(int64_t n);
  void f64(double d);                   // finite only; shortest round-trip text (".0", "1e+16")
  void raw_number(std::string_view t);  // number text that is already valid JSON
  void bytes(std::span<const uint8_t> b);  // byte string: [1,2,3]
  void value(ValueRef v);
  void value(const Value& v);

  std::string& out() { return out_; }

 private:
  void before_value();
  template <class F>
  void put(std::size_t max, F&& write);
  std::string& out_;
  bool pretty_;
  uint32_t depth_ = 0;
  bool after_key_ = false;
};

// Text helpers used by the writer, diagnostics and logs.
void append_escaped(std::string& out, std::string_view s);  // JSON string with quotes
void append_f64(std::string& out, double d);                // the float rule of the writer
std::string to_compact(ValueRef v);
std::string to_compact(const Value& v);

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

// ---------------------------------------------------------------------------------------------
// Diagnostic form helpers (Rust-Debug-like single line). Secret members show kMask.

inline constexpr std::string_view kMask = "\"<redacted>\"";
bool is_secret_name(std::string_view name);  // credential, token, password, dsn
void debug_str(std::string& out, std::string_view s);  // "text" with backslash escapes
// Null, Bool(true), Number(5), String("x"), Array [..], Object {"k": ..}; secret members masked.
void debug_value(std::string& out, const Value& v);

}  // namespace pellox_channel::protocol::json

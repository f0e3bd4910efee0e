// The channel's JSON layer: a reader to a flat ordered tree (member order, repeated members and
// number text kept, byte offsets for positions), a one-pass writer (compact, or the two-space
// pretty form of the files the connector owns), an owned generic value, and the decode helpers
// that give every message the same error texts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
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
// (>= i64 min, no fraction/exponent), or a floating-point number (everything else, "-0" too,
// as serde_json reads it).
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
  // With root_tag: a tag error does not stop the reading; Document::tag_error() reports it once
  // the text is read whole (a later syntax error fails the parse with the tag error), so the
  // tree can still be looked into.
  bool defer_tag_error = false;
  // At most this many values in the tree (member names count); past it the parse fails with
  // "more than N values in one document". 0: no bound.
  uint32_t max_values = 0;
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
  // With defer_tag_error: the root tag's error of the last parse, if any.
  Status tag_error() const;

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

  void begin_object() { open('{'); }
  void end_object() { close('{', '}'); }
  void begin_array() { open('['); }
  void end_array() { close('[', ']'); }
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
  // Compact output: whether the next value needs a comma (consumes the after-key state).
  bool comma_before_value() {
    if (after_key_) {
      after_key_ = false;
      return false;
    }
    return depth_ != 0 && out_.back() != '[';
  }
  void open(char c);
  void close(char open, char c);
  void before_value();  // pretty output's separator and indent
  void newline();
  void key_slow(std::string_view name);
  void string_slow(std::string_view s);
  template <class F>
  void put(std::size_t max, F&& write);
  std::string& out_;
  bool pretty_;
  uint32_t depth_ = 0;
  bool after_key_ = false;
};

// The compact writer's hot paths, inline so that a record's encoder folds its constant names.
namespace detail {

// The escape letter of each byte, or 0 when it is written as itself.
inline constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

// Longer strings are escaped in runs, not into a reservation of six times their size.
inline constexpr std::size_t kRawStringMax = 4096;

// The quoted, escaped string at d (at most 6 * n + 2 characters); returns the end.
char* escape_into(char* d, const char* s, std::size_t n);

inline bool word_needs_escape(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  uint64_t quote = w ^ (kOnes * '"');
  uint64_t slash = w ^ (kOnes * '\\');
  uint64_t hits = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w);
  return (hits & 0x8080808080808080ull) != 0;
}

// Copies 4 to 32 bytes with overlapping fixed-size moves (no library call, no read past the
// end) when none needs escaping; false (with d unspecified) otherwise.
inline bool copy_plain_small(char* d, const unsigned char* p, std::size_t n) {
  if (n >= 8) {
    const std::size_t last = n - 8;
    const std::size_t at[4] = {0, last < 8 ? last : 8, last < 16 ? last : 16, last};
    uint64_t w[4];
    for (int k = 0; k < 4; ++k) std::memcpy(&w[k], p + at[k], 8);
    if (word_needs_escape(w[0]) || word_needs_escape(w[1]) || word_needs_escape(w[2]) || word_needs_escape(w[3])) {
      return false;
    }
    for (int k = 0; k < 4; ++k) std::memcpy(d + at[k], &w[k], 8);
    return true;
  }
  uint32_t x, y;
  std::memcpy(&x, p, 4);
  std::memcpy(&y, p + n - 4, 4);
  constexpr uint64_t kFill = 0x4141414100000000ull;  // 'A's: harmless in the upper half
  if (word_needs_escape(kFill | x) || word_needs_escape(kFill | y)) return false;
  std::memcpy(d, &x, 4);
  std::memcpy(d + n - 4, &y, 4);
  return true;
}

// escape_into with the common case, a short text needing no escape, done inline.
inline char* quote_into(char* d, const char* s, std::size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  if (n < 4) {
    if ((n > 0 && kEscape[p[0]]) || (n > 1 && kEscape[p[1]]) || (n > 2 && kEscape[p[2]])) return escape_into(d, s, n);
    d[0] = '"';
    if (n > 0) d[1] = s[0];
    if (n > 1) d[2] = s[1];
    if (n > 2) d[3] = s[2];
    d[n + 1] = '"';
    return d + n + 2;
  }
  if (n <= 32 && copy_plain_small(d + 1, p, n)) {
    d[0] = '"';
    d[n + 1] = '"';
    return d + n + 2;
  }
  return escape_into(d, s, n);
}

// Appends at most `max` characters that f writes at the pointer it is given (returning the end),
// without first zero-filling the room.
template <class F>
[[gnu::always_inline]] inline void write_raw(std::string& out, std::size_t max, F&& f) {
  const std::size_t old = out.size();
#if defined(__cpp_lib_string_resize_and_overwrite)
  // The size before the call, not the count handed to the callback: libstdc++ 12 passes the
  // grown capacity there.
  out.resize_and_overwrite(old + max, [&](char* p, std::size_t) { return static_cast<std::size_t>(f(p + old) - p); });
#else
  out.resize(old + max);
  char* end = f(out.data() + old);
  out.resize(static_cast<std::size_t>(end - out.data()));
#endif
}

}  // namespace detail

[[gnu::flatten]] inline void Writer::open(char c) {
  if (pretty_) {
    before_value();
    out_ += c;
  } else {
    bool comma = comma_before_value();
    detail::write_raw(out_, 2, [&](char* d) {
      if (comma) *d++ = ',';
      *d++ = c;
      return d;
    });
  }
  ++depth_;
}

inline void Writer::close(char open, char c) {
  --depth_;
  if (pretty_ && out_.back() != open) newline();
  out_ += c;
}

[[gnu::flatten]] inline void Writer::key(std::string_view name) {
  if (pretty_ || name.size() > detail::kRawStringMax) return key_slow(name);
  bool comma = out_.back() != '{';
  detail::write_raw(out_, name.size() * 6 + 4, [&](char* d) {
    if (comma) *d++ = ',';
    d = detail::quote_into(d, name.data(), name.size());
    *d++ = ':';
    return d;
  });
  after_key_ = true;
}

[[gnu::flatten]] inline void Writer::string(std::string_view s) {
  if (pretty_ || s.size() > detail::kRawStringMax) return string_slow(s);
  bool comma = comma_before_value();
  detail::write_raw(out_, s.size() * 6 + 3, [&](char* d) {
    if (comma) *d++ = ',';
    return detail::quote_into(d, s.data(), s.size());
  });
}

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

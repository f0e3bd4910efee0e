// The reader's side of the channel's JSON: a parsed document as a flat ordered tree (member
// order, repeated members and number text kept, byte offsets for positions), and the result
// types every part of the JSON layer returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

struct Node;  // internal layout, defined in json/internal.hpp

struct Member {
  std::string_view key;  // unescaped
  ValueRef value() const;
  uint32_t key_end_offset() const;  // byte offset of the key's closing quote
  Position key_end() const;         // position of the key's closing quote
  const Document* doc;
  uint32_t idx;  // node index of the value
};

// The children of an array (as ValueRef) or an object (as Member), in document order.
template <class T>
class ChildRange {
 public:
  class iterator {
   public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const Document* d, uint32_t i) : doc_(d), idx_(i) {}
    T operator*() const;
    iterator& operator++();
    iterator operator++(int) { auto t = *this; ++*this; return t; }
    bool operator==(const iterator& o) const { return idx_ == o.idx_; }

   private:
    const Document* doc_ = nullptr;
    uint32_t idx_ = 0;
  };
  ChildRange(const Document* d, uint32_t first, uint32_t last) : doc_(d), first_(first), last_(last) {}
  iterator begin() const { return {doc_, first_}; }
  iterator end() const { return {doc_, last_}; }

 private:
  const Document* doc_;
  uint32_t first_, last_;
};

template <> ValueRef ChildRange<ValueRef>::iterator::operator*() const;
template <> ChildRange<ValueRef>::iterator& ChildRange<ValueRef>::iterator::operator++();
template <> Member ChildRange<Member>::iterator::operator*() const;
template <> ChildRange<Member>::iterator& ChildRange<Member>::iterator::operator++();

using ArrayRange = ChildRange<ValueRef>;
using ObjectRange = ChildRange<Member>;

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

}  // namespace pellox_channel::protocol::json

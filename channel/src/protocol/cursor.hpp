// The resumption point of an incremental extract: read from job specifications, written into
// reports (compact) and kept per job in the state file (pretty). Values are carried verbatim.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/json.hpp"

namespace pellox_channel::protocol {

// One key column's value. Variant order is the index order of the tag ("integer" first).
struct CursorScalar {
  struct Integer {
    int64_t value;
    bool operator==(const Integer&) const = default;
  };
  struct Timestamp {
    std::string value;
    bool operator==(const Timestamp&) const = default;
  };
  struct Text {
    std::string value;
    bool operator==(const Text&) const = default;
  };
  struct Bytes {
    std::vector<uint8_t> value;
    bool operator==(const Bytes&) const = default;
  };
  std::variant<Integer, Timestamp, Text, Bytes> kind;
  bool operator==(const CursorScalar&) const = default;
};

struct CursorKey {
  std::string column;
  CursorScalar value;
  bool operator==(const CursorKey&) const = default;
};

struct Cursor {
  struct Timestamp {
    std::string value;
    bool operator==(const Timestamp&) const = default;
  };
  struct Integer {
    int64_t value;
    bool operator==(const Integer&) const = default;
  };
  struct RowVersion {
    std::vector<uint8_t> value;
    bool operator==(const RowVersion&) const = default;
  };
  struct Keyset {
    std::vector<CursorKey> keys;
    bool operator==(const Keyset&) const = default;
  };
  std::variant<Timestamp, Integer, RowVersion, Keyset> kind;
  bool operator==(const Cursor&) const = default;
};

// Wire form, from an already parsed value (a command's job specification): the tag may be a
// string or the kind's index; errors carry no position.
json::Result<Cursor> deserialize_cursor(json::ValueRef v);
json::Result<CursorKey> deserialize_cursor_key(json::ValueRef v);
json::Result<CursorScalar> deserialize_cursor_scalar(json::ValueRef v);

// State-file form: one value of the "cursors" map, read straight from the file's text, so the
// cursor's own tag must be a JSON string (scalars inside keys still take an index) and the
// errors that the reader raises itself carry " at line L column C".
json::Result<Cursor> deserialize_cursor_json(json::ValueRef v);
inline json::Result<Cursor> read_state_cursor(json::ValueRef v) { return deserialize_cursor_json(v); }

// The cursor object, in the writer's layout: compact on the wire, two-space pretty in the
// state file. Cannot fail.
void encode(json::Writer& w, const Cursor& c);
inline void write_state_cursor(json::Writer& w, const Cursor& c) { encode(w, c); }
// The report member "cursor": the object, or null; always written.
void serialize_cursor_field(json::Writer& w, const std::optional<Cursor>& c);

// Diagnostic forms: `Integer { value: 42 }`, `CursorKey { column: "id", value: ... }`,
// `Some(...)`/`None` for an optional cursor.
void debug(std::string& out, const Cursor& c);
void debug(std::string& out, const CursorKey& k);
void debug(std::string& out, const CursorScalar& s);
void debug(std::string& out, const std::optional<Cursor>& c);
std::string fmt_cursor(const Cursor& c);
std::string fmt_cursor_key(const CursorKey& k);
std::string fmt_cursor_scalar(const CursorScalar& s);

}  // namespace pellox_channel::protocol

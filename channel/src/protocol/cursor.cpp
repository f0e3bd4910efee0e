/*
 * Converts cursors between JSON and the Cursor, CursorKey and CursorScalar types, and prints them
 * in diagnostic form. Decoding reads the tag first, picks a record shape by the tag's index, then
 * fills the one field of that kind; a keyset goes on through its list of keys to one tagged scalar
 * per key. Encoding walks the same structure and takes its tag strings from the same tables as
 * decoding. Tag, shape, switch case, diagnostic name and variant alternative are tied together by
 * position alone, so a new kind must take the same index in each of them.
 */
#include "protocol/cursor.hpp"

#include <array>
#include <type_traits>
#include <string_view>
#include <utility>

#include "protocol/debug_form.hpp"

namespace pellox_channel::protocol {
namespace {

using json::FieldSpec;
using json::Mode;
using json::Presence;
using json::RecordShape;
using json::Status;
using json::TaggedShape;
using json::ValueRef;

// Listed in the order of Cursor's alternatives, because encode() looks the tag up with
// kind.index(): RowVersion has index 2 and gets "row_version".
constexpr std::array<std::string_view, 4> kCursorTags{"timestamp", "integer", "row_version", "keyset"};
// Not the cursor order: "integer" is 0 and "timestamp" is 1 here, the reverse of kCursorTags, so
// an index from one table must not be used in the other.
constexpr std::array<std::string_view, 4> kScalarTags{"integer", "timestamp", "text", "bytes"};

constexpr std::array<FieldSpec, 1> kValueField{{{"value", Presence::Required}}};
constexpr std::array<FieldSpec, 1> kKeysField{{{"keys", Presence::Required}}};
constexpr std::array<FieldSpec, 2> kKeyFields{{{"column", Presence::Required}, {"value", Presence::Required}}};

constexpr std::array<RecordShape, 4> kCursorShapes{{
    {"struct variant Cursor::Timestamp", kValueField},
    {"struct variant Cursor::Integer", kValueField},
    {"struct variant Cursor::RowVersion", kValueField},
    {"struct variant Cursor::Keyset", kKeysField},
}};
constexpr std::array<RecordShape, 4> kScalarShapes{{
    {"struct variant CursorScalar::Integer", kValueField},
    {"struct variant CursorScalar::Timestamp", kValueField},
    {"struct variant CursorScalar::Text", kValueField},
    {"struct variant CursorScalar::Bytes", kValueField},
}};
// The order of kKeyFields gives the field numbers that deserialize_cursor_key tests: 0 for
// "column", 1 for "value".
constexpr RecordShape kKeyShape{"struct CursorKey", kKeyFields};

// Every kind has exactly one field: decode it into `out` with `read`.
template <class T, class F>
Status read_single_field(const json::VariantBody& body, const RecordShape& shape, T& out, F read) {
  // The field number is ignored because the shapes passed in hold one field each; a shape with two
  // would decode both into `out`.
  return json::read_record(body, shape, [&](std::size_t, ValueRef v) -> Status {
    auto r = read(v);
    if (!r) return json::fail(std::move(r.error()));
    out = std::move(*r);
    return {};
  });
}

// Covers the kinds whose member is called `value`. Keyset stores `keys` instead, which is why
// read_body decodes it by hand.
template <class Variant, class Kind, class F>
json::Result<Variant> read_kind(const json::Tagged& t, const RecordShape& shape, F read) {
  Kind kind{};
  auto st = read_single_field(t.body, shape, kind.value, read);
  if (!st) return json::fail(std::move(st.error()));
  return Variant{std::move(kind)};
}

json::Result<Cursor> read_body(const json::Tagged& t) {
  // Indexed without a check, so this relies on read_tag giving an index within kCursorTags.
  const RecordShape& rs = kCursorShapes[t.variant];
  switch (t.variant) {
    case 0:
      return read_kind<Cursor, Cursor::Timestamp>(t, rs, json::read_string);
    case 1:
      return read_kind<Cursor, Cursor::Integer>(t, rs, json::read_i64);
    case 2:
      return read_kind<Cursor, Cursor::RowVersion>(t, rs, json::read_bytes);
    default: {
      Cursor::Keyset ks;
      auto st = read_single_field(t.body, rs, ks.keys,
                                  [](ValueRef keys) { return json::read_list(keys, deserialize_cursor_key); });
      if (!st) return json::fail(std::move(st.error()));
      return Cursor{std::move(ks)};
    }
  }
}

// Read from text, only the tag is met while the text is read; the fields are decoded from the
// members set aside, so their errors take the position at the end of the cursor's value.
json::Result<Cursor> read_cursor(ValueRef v, bool from_text) {
  const TaggedShape shape{"internally tagged enum Cursor", "kind", kCursorTags, from_text};
  auto t = json::read_tag(v, shape, from_text ? Mode::Positioned : Mode::Content);
  if (!t) return json::fail(std::move(t.error()));
  auto c = read_body(*t);
  // Tag errors have already returned above, so the end position is added to field errors only.
  if (!c && from_text) return json::fail(json::with_position(std::move(c.error()), v.end()));
  return c;
}

}  // namespace

// Reached from wire and state-file cursors alike through deserialize_cursor_key, with no flag for
// the source, so a scalar's tag follows the same rules in both.
json::Result<CursorScalar> deserialize_cursor_scalar(ValueRef v) {
  const TaggedShape shape{"internally tagged enum CursorScalar", "type", kScalarTags};
  auto t = json::read_tag(v, shape);
  if (!t) return json::fail(std::move(t.error()));
  const RecordShape& rs = kScalarShapes[t->variant];
  switch (t->variant) {
    case 0:
      return read_kind<CursorScalar, CursorScalar::Integer>(*t, rs, json::read_i64);
    case 1:
      return read_kind<CursorScalar, CursorScalar::Timestamp>(*t, rs, json::read_string);
    case 2:
      return read_kind<CursorScalar, CursorScalar::Text>(*t, rs, json::read_string);
    default:
      return read_kind<CursorScalar, CursorScalar::Bytes>(*t, rs, json::read_bytes);
  }
}

json::Result<CursorKey> deserialize_cursor_key(ValueRef v) {
  CursorKey key;
  auto st = json::read_record(v, kKeyShape, [&](std::size_t field, ValueRef fv) -> Status {
    if (field == 0) {
      auto r = json::read_string(fv);
      if (!r) return json::fail(std::move(r.error()));
      key.column = std::move(*r);
    } else {
      auto r = deserialize_cursor_scalar(fv);
      if (!r) return json::fail(std::move(r.error()));
      key.value = std::move(*r);
    }
    return {};
  });
  if (!st) return json::fail(std::move(st.error()));
  return key;
}

json::Result<Cursor> deserialize_cursor(ValueRef v) { return read_cursor(v, false); }
json::Result<Cursor> deserialize_cursor_json(ValueRef v) { return read_cursor(v, true); }

namespace {

// The tag key is "type" here but "kind" on the cursor itself. Integer 42 gives
// {"type":"integer","value":42}.
void encode_scalar(json::Writer& w, const CursorScalar& s) {
  w.begin_object();
  w.key("type");
  w.string(kScalarTags[s.kind.index()]);
  w.key("value");
  std::visit([&](const auto& k) {
    using K = std::decay_t<decltype(k)>;
    if constexpr (std::is_same_v<K, CursorScalar::Integer>) {
      w.i64(k.value);
    } else if constexpr (std::is_same_v<K, CursorScalar::Bytes>) {
      w.bytes(k.value);
    } else {
      // Timestamp and Text both hold a string, so only the tag written above tells them apart when
      // the value is read back.
      w.string(k.value);
    }
  }, s.kind);
  w.end_object();
}

}  // namespace

// A keyset with column "id" at integer 7 becomes
// {"kind":"keyset","keys":[{"column":"id","value":{"type":"integer","value":7}}]}. With no keys
// the array is still written, empty, because decoding requires the field.
void encode(json::Writer& w, const Cursor& c) {
  w.begin_object();
  w.key("kind");
  w.string(kCursorTags[c.kind.index()]);
  std::visit([&](const auto& k) {
    using K = std::decay_t<decltype(k)>;
    if constexpr (std::is_same_v<K, Cursor::Keyset>) {
      w.key("keys");
      w.begin_array();
      for (const CursorKey& key : k.keys) {
        w.begin_object();
        w.key("column");
        w.string(key.column);
        w.key("value");
        encode_scalar(w, key.value);
        w.end_object();
      }
      w.end_array();
    } else {
      w.key("value");
      if constexpr (std::is_same_v<K, Cursor::Integer>) {
        w.i64(k.value);
      } else if constexpr (std::is_same_v<K, Cursor::RowVersion>) {
        w.bytes(k.value);
      } else {
        w.string(k.value);
      }
    }
  }, c.kind);
  w.end_object();
}

// Starts with a key, so the caller must have an object open in `w`.
void serialize_cursor_field(json::Writer& w, const std::optional<Cursor>& c) {
  w.key("cursor");
  if (c) {
    encode(w, *c);
  } else {
    w.null();
  }
}

void debug(std::string& out, const CursorScalar& s) {
  // Same order as CursorScalar's alternatives, since the name is picked by kind.index().
  static constexpr std::array<std::string_view, 4> kNames{"Integer", "Timestamp", "Text", "Bytes"};
  std::visit([&](const auto& k) { RecordForm(out, kNames[s.kind.index()]).field("value", k.value).done(); }, s.kind);
}

void debug(std::string& out, const CursorKey& k) {
  RecordForm(out, "CursorKey").field("column", k.column).field("value", k.value).done();
}

void debug(std::string& out, const Cursor& c) {
  static constexpr std::array<std::string_view, 4> kNames{"Timestamp", "Integer", "RowVersion", "Keyset"};
  std::visit([&](const auto& k) {
    using K = std::decay_t<decltype(k)>;
    RecordForm form(out, kNames[c.kind.index()]);
    if constexpr (std::is_same_v<K, Cursor::Keyset>) {
      form.field("keys", k.keys);
    } else {
      // A row version prints as a list of decimal bytes, so the bytes 1 and 255 show as
      // `RowVersion { value: [1, 255] }`.
      form.field("value", k.value);
    }
    form.done();
  }, c.kind);
}

// debug_value_of writes None or the Some( ) wrapper and calls back into the Cursor overload for
// the content.
void debug(std::string& out, const std::optional<Cursor>& c) { debug_value_of(out, c); }

std::string fmt_cursor(const Cursor& c) { return debug_text(c); }

std::string fmt_cursor_key(const CursorKey& k) { return debug_text(k); }

std::string fmt_cursor_scalar(const CursorScalar& s) { return debug_text(s); }

}  // namespace pellox_channel::protocol

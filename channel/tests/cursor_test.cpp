/*
 * Exercises the cursor codec from both ends: JSON text is decoded through either the wire or the
 * state entry point, and cursors are encoded compactly, indented, or as debug text. The two read
 * paths differ in what they accept as the cursor's own tag and in whether errors carry a position,
 * so each has its own helper and its own tests. Most read tests are tables of input and expected
 * text, looped over with the input attached to each failure message. Error strings are largely
 * compared in full, which makes wording, quoting and order of the variant lists part of the
 * contract.
 */
#include "protocol/cursor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "protocol/json.hpp"
#include "protocol/uuid.hpp"

namespace pellox_channel::protocol {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A malformed literal records a test failure and yields a document holding null, so the caller
// still has something to decode. A typo in a test input therefore shows up twice: once here with
// the parser's message, and usually again as an unexpected decode result about null.
json::Document parse(const std::string& text) {
  auto doc = json::Document::parse(text);
  if (!doc) {
    ADD_FAILURE() << text << ": " << doc.error();
    // The fallback is dereferenced unchecked because null is valid JSON on its own. The move
    // builds the return value before the temporary result is destroyed.
    return std::move(*json::Document::parse("null"));
  }
  return std::move(*doc);
}

// Decodes by the wire rules, where tags may be names or indexes and errors have no position. The
// document dies when this returns, while tests go on to use the result, so a decoded cursor must
// own its strings and bytes and not point into the parsed text.
json::Result<Cursor> wire(const std::string& text) {
  json::Document doc = parse(text);
  return deserialize_cursor(doc.root());
}

// Same shape as the wire helper, but goes through the entry point whose errors end in a line and
// column, and which refuses a numeric tag on the cursor itself. The result must likewise outlive
// the document.
json::Result<Cursor> state(const std::string& text) {
  json::Document doc = parse(text);
  return deserialize_cursor_json(doc.root());
}

// Encodes without indentation, so two cursors can be compared as a single line of text. The writer
// appends into the local string, which is complete once encode returns.
std::string compact(const Cursor& c) {
  std::string out;
  json::Writer w(out);
  encode(w, c);
  return out;
}

// One accepted input paired with the single form it must be written back in. The two often differ,
// since reading is more lenient than writing.
struct ReadCase {
  const char* input;
  const char* written;  // compact encoding of what was read
};

TEST(CursorRead, AcceptedFormsWriteBackCanonically) {
  // The rows cover four freedoms of the reader: members in any order, arrays in place of objects,
  // unknown members dropped even when nested, and tags given by index. Index meaning depends on
  // the enum: 0 is timestamp for a cursor but integer for a keyset value. Other rows fix the
  // limits: both ends of the signed 64-bit range survive, row_version takes any length from empty
  // up to the 12 bytes tried here, and timestamp text is not checked for being a date.
  const ReadCase cases[] = {
      {R"({"value":42,"kind":"integer"})", R"({"kind":"integer","value":42})"},
      {R"(["integer",42])", R"({"kind":"integer","value":42})"},
      {R"({"kind":"integer","value":42,"note":"x"})", R"({"kind":"integer","value":42})"},
      {R"({"kind":"integer","value":9223372036854775807})", R"({"kind":"integer","value":9223372036854775807})"},
      {R"({"kind":"integer","value":-9223372036854775808})", R"({"kind":"integer","value":-9223372036854775808})"},
      {R"({"kind":"timestamp","value":"no date at all"})", R"({"kind":"timestamp","value":"no date at all"})"},
      {R"({"kind":"row_version","value":[]})", R"({"kind":"row_version","value":[]})"},
      {R"({"kind":"row_version","value":[0,7,209]})", R"({"kind":"row_version","value":[0,7,209]})"},
      {R"({"kind":"row_version","value":[1,2,3,4,5,6,7,8,9,10,11,255]})",
       R"({"kind":"row_version","value":[1,2,3,4,5,6,7,8,9,10,11,255]})"},
      {R"({"kind":"keyset","keys":[]})", R"({"kind":"keyset","keys":[]})"},
      {R"(["keyset",[]])", R"({"kind":"keyset","keys":[]})"},
      {R"({"kind":"keyset","keys":[["id",["integer",5]]]})",
       R"({"kind":"keyset","keys":[{"column":"id","value":{"type":"integer","value":5}}]})"},
      {R"({"kind":"keyset","keys":[{"value":{"type":0,"value":5},"column":"id","x":[1,{"y":2}]}]})",
       R"({"kind":"keyset","keys":[{"column":"id","value":{"type":"integer","value":5}}]})"},
      {R"({"kind":"keyset","keys":[{"column":"a","value":{"type":"timestamp","value":"2024-05-01 12:00:00"}},)"
       R"({"column":"b","value":{"type":"text","value":"x\"y"}},{"column":"c","value":["bytes",[1,2]]}]})",
       R"({"kind":"keyset","keys":[{"column":"a","value":{"type":"timestamp","value":"2024-05-01 12:00:00"}},)"
       R"({"column":"b","value":{"type":"text","value":"x\"y"}},{"column":"c","value":{"type":"bytes","value":[1,2]}}]})"},
      // The index form of the tag, from a command frame.
      {R"({"kind":1,"value":5})", R"({"kind":"integer","value":5})"},
      {R"({"kind":2,"value":[1]})", R"({"kind":"row_version","value":[1]})"},
      {R"([0,"t"])", R"({"kind":"timestamp","value":"t"})"},
  };
  for (const auto& c : cases) {
    auto r = wire(c.input);
    // Stops the whole test at the first row that fails to decode, because the next line
    // dereferences the result. A mere text mismatch there lets the remaining rows run.
    ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error();
    EXPECT_EQ(compact(*r), c.written) << c.input;
  }
}

// Compares decoded structures instead of re-encoded text, so a reader and writer that were wrong
// in matching ways could not cancel out. It also checks that key order is kept.
TEST(CursorRead, ValuesAreKeptExactly) {
  auto r = wire(R"({"kind":"keyset","keys":[{"column":"id","value":{"type":"integer","value":-17}},)"
                R"({"column":"ts","value":{"type":"timestamp","value":"2024-05-01"}}]})");
  ASSERT_TRUE(r.has_value()) << r.error();
  // The outer braces after Keyset initialise the struct and the inner ones its list of keys.
  Cursor want{Cursor::Keyset{{
      CursorKey{"id", CursorScalar{CursorScalar::Integer{-17}}},
      CursorKey{"ts", CursorScalar{CursorScalar::Timestamp{"2024-05-01"}}},
  }}};
  EXPECT_EQ(*r, want);
}

// One rejected input paired with the complete error text expected from the wire reader.
struct ErrorCase {
  const char* input;
  const char* error;
};

TEST(CursorRead, ErrorTexts) {
  // Lengths are counted differently at the two levels. For a tagged array the tag is excluded, so
  // ["integer",42,43] reports length 2 against 1 expected; a key in array form has no tag, so
  // ["id"] reports length 1 against 2. Tag numbers also fail in two ways: 4 is a legal index type
  // but out of range, an invalid value, whereas -1 is an invalid type. Byte fields accept only
  // arrays of 0 to 255, never a string, whatever its encoding.
  const ErrorCase cases[] = {
      {R"(["integer"])", "invalid length 0, expected struct variant Cursor::Integer with 1 element"},
      {R"(["timestamp"])", "invalid length 0, expected struct variant Cursor::Timestamp with 1 element"},
      {R"(["row_version"])", "invalid length 0, expected struct variant Cursor::RowVersion with 1 element"},
      {R"(["keyset"])", "invalid length 0, expected struct variant Cursor::Keyset with 1 element"},
      {R"(["integer",42,43])", "invalid length 2, expected 1 element in sequence"},
      {R"([])", "missing field `kind`"},
      {R"({"value":1})", "missing field `kind`"},
      {R"({"kind":"integer"})", "missing field `value`"},
      {R"({"kind":"keyset"})", "missing field `keys`"},
      {R"({"kind":"integer","value":1,"value":2})", "duplicate field `value`"},
      {R"({"kind":"integer","kind":"integer","value":1})", "duplicate field `kind`"},
      {R"({"kind":"Integer","value":1})",
       "unknown variant `Integer`, expected one of `timestamp`, `integer`, `row_version`, `keyset`"},
      {R"({"kind":4,"value":1})", "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"kind":-1,"value":1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"kind":true,"value":1})", "invalid type: boolean `true`, expected variant identifier"},
      {R"(null)", "invalid type: null, expected internally tagged enum Cursor"},
      {R"("integer")", "invalid type: string \"integer\", expected internally tagged enum Cursor"},
      {R"({"kind":"integer","value":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"kind":"integer","value":"1"})", "invalid type: string \"1\", expected i64"},
      {R"({"kind":"timestamp","value":5})", "invalid type: integer `5`, expected a string"},
      {R"({"kind":"row_version","value":"AAc="})", "invalid type: string \"AAc=\", expected a sequence"},
      {R"({"kind":"row_version","value":"0007"})", "invalid type: string \"0007\", expected a sequence"},
      {R"({"kind":"row_version","value":null})", "invalid type: null, expected a sequence"},
      {R"({"kind":"row_version","value":[1,256]})", "invalid value: integer `256`, expected u8"},
      {R"({"kind":"row_version","value":[-1]})", "invalid value: integer `-1`, expected u8"},
      {R"({"kind":"keyset","keys":{}})", "invalid type: map, expected a sequence"},
      {R"({"kind":"keyset","keys":[["id"]]})", "invalid length 1, expected struct CursorKey with 2 elements"},
      {R"({"kind":"keyset","keys":[["id",["integer",1],3]]})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"kind":"keyset","keys":[5]})", "invalid type: integer `5`, expected struct CursorKey"},
      {R"({"kind":"keyset","keys":[{"column":"id"}]})", "missing field `value`"},
      {R"({"kind":"keyset","keys":[{"value":["integer",1]}]})", "missing field `column`"},
      {R"({"kind":"keyset","keys":[{"column":"a","column":"b","value":["integer",1]}]})", "duplicate field `column`"},
      {R"({"kind":"keyset","keys":[{"column":1,"value":["integer",1]}]})", "invalid type: integer `1`, expected a string"},
      {R"({"kind":"keyset","keys":[["id",{"type":4,"value":5}]]})",
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"kind":"keyset","keys":[["id",{"type":"int","value":5}]]})",
       "unknown variant `int`, expected one of `integer`, `timestamp`, `text`, `bytes`"},
      {R"({"kind":"keyset","keys":[["id",["integer"]]]})",
       "invalid length 0, expected struct variant CursorScalar::Integer with 1 element"},
      {R"({"kind":"keyset","keys":[["id",["bytes"]]]})",
       "invalid length 0, expected struct variant CursorScalar::Bytes with 1 element"},
      {R"({"kind":"keyset","keys":[["id",{"value":1}]]})", "missing field `type`"},
      {R"({"kind":"keyset","keys":[["id",null]]})", "invalid type: null, expected internally tagged enum CursorScalar"},
      {R"({"kind":"keyset","keys":[["id",{"type":"bytes","value":"AQ=="}]]})",
       "invalid type: string \"AQ==\", expected a sequence"},
  };
  for (const auto& c : cases) {
    auto r = wire(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
}

// Both inputs are whole numbers in value, yet a fraction or exponent makes them floating point in
// JSON, and the reader does not convert them back. Only the start and end of the message are
// checked, leaving the printed form of the number open.
TEST(CursorRead, FloatsAreNotIntegers) {
  for (const char* input : {R"({"kind":"integer","value":1.0})", R"({"kind":"integer","value":1e3})"}) {
    auto r = wire(input);
    ASSERT_FALSE(r.has_value()) << input;
    EXPECT_THAT(r.error(), StartsWith("invalid type: floating point `")) << input;
    EXPECT_THAT(r.error(), EndsWith("`, expected i64")) << input;
  }
}

// The state reader refuses indexes that the wire reader accepts: kind 1 with value 5 decodes as an
// integer there and fails here, in object and array form alike. Substring and prefix matches leave
// room for the position that follows the message.
TEST(CursorStateForm, OwnTagMustBeAString) {
  for (const char* input : {R"({"kind":1,"value":5})", R"({"kind":2,"value":[1]})", R"([1,5])"}) {
    auto r = state(input);
    ASSERT_FALSE(r.has_value()) << input;
    EXPECT_THAT(r.error(), HasSubstr("expected variant identifier")) << input;
  }
  auto null_value = state("null");
  ASSERT_FALSE(null_value.has_value());
  EXPECT_THAT(null_value.error(), StartsWith("invalid type: null, expected internally tagged enum Cursor"));
}

// The string-only rule stops at the cursor's own tag. A keyset value nested inside may still use
// an index, here type 0 for integer.
TEST(CursorStateForm, ReadsStringTagsAndScalarIndexes) {
  auto r = state("{\n  \"kind\": \"keyset\",\n  \"keys\": [{\"column\": \"id\", \"value\": {\"type\": 0, \"value\": 5}}]\n}");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(compact(*r), R"({"kind":"keyset","keys":[{"column":"id","value":{"type":"integer","value":5}}]})");

  // The temporary document lives until the end of this full expression, which covers the read; the
  // result is used only afterwards.
  auto plain = read_state_cursor(parse(R"({"value":1024,"kind":"integer"})").root());
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(*plain, (Cursor{Cursor::Integer{1024}}));
}

TEST(CursorStateForm, ErrorsCarryAPosition) {
  auto r = state("{\"kind\":\"Integer\",\"value\":1}");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), StartsWith("unknown variant `Integer`, expected one of"));
  EXPECT_THAT(r.error(), HasSubstr(" at line 1 column "));

  // The fields are decoded after the whole value has been read: the position is its end.
  const struct {
    const char* input;
    const char* error;
  } cases[] = {
      {R"({"kind":"integer"})", "missing field `value` at line 1 column 18"},
      {R"(["integer",42,43])", "invalid length 2, expected 1 element in sequence at line 1 column 17"},
      {"{\n  \"kind\": \"integer\",\n  \"value\": 1.5\n}", "invalid type: floating point `1.5`, expected i64 at line 4 column 1"},
      {R"({"kind":"keyset","keys":[["id",{"type":4,"value":5}]]})",
       "invalid value: integer `4`, expected variant index 0 <= i < 4 at line 1 column 54"},
  };
  for (const auto& c : cases) {
    auto e = state(c.input);
    ASSERT_FALSE(e.has_value()) << c.input;
    EXPECT_EQ(e.error(), c.error) << c.input;
  }
}

// An absent cursor must appear as an explicit null instead of being left out. The helper writes
// key and value together, so it has to be called inside an open object, after a complete member.
TEST(CursorWrite, ReportFieldIsAlwaysWritten) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("rows_emitted");
  w.u64(3);
  serialize_cursor_field(w, std::nullopt);
  w.end_object();
  EXPECT_EQ(out, R"({"rows_emitted":3,"cursor":null})");

  // The output string is shared by both halves, so it is emptied before a second writer starts a
  // new document in it.
  out.clear();
  json::Writer w2(out);
  w2.begin_object();
  w2.key("seq");
  w2.u64(0);
  serialize_cursor_field(w2, Cursor{Cursor::Integer{-17}});
  w2.end_object();
  EXPECT_EQ(out, R"({"seq":0,"cursor":{"kind":"integer","value":-17}})");
}

// Pins the indented layout byte for byte: two spaces per level, one array element per line, and
// members in the order they were written.
TEST(CursorWrite, PrettyStateMemberLayout) {
  auto job1 = Uuid::parse("8b0e5c4f-2a1d-4e7b-9f3a-6c5d2e1b0a9f");
  // Given in upper case on purpose: the expected key below is lower case, so this also shows that
  // to_string normalises the letters.
  auto job2 = Uuid::parse("3F6A9D2E-7C4B-4A8E-B1D5-0E9F8A7B6C5D");
  // Both results are dereferenced for their keys further down, so the test must stop here if
  // either failed to parse.
  ASSERT_TRUE(job1 && job2);
  std::string out;
  json::Writer w(out, true);
  w.begin_object();
  w.key("connector_id");
  w.null();
  w.key("credential");
  w.null();
  w.key("cursors");
  w.begin_object();
  w.key(job1->to_string());
  write_state_cursor(w, Cursor{Cursor::RowVersion{{0, 7, 209}}});
  w.key(job2->to_string());
  write_state_cursor(w, Cursor{Cursor::Keyset{{CursorKey{"id", CursorScalar{CursorScalar::Integer{42}}}}}});
  w.end_object();
  w.end_object();
  const char* want =
      "{\n"
      "  \"connector_id\": null,\n"
      "  \"credential\": null,\n"
      "  \"cursors\": {\n"
      "    \"8b0e5c4f-2a1d-4e7b-9f3a-6c5d2e1b0a9f\": {\n"
      "      \"kind\": \"row_version\",\n"
      "      \"value\": [\n"
      "        0,\n"
      "        7,\n"
      "        209\n"
      "      ]\n"
      "    },\n"
      "    \"3f6a9d2e-7c4b-4a8e-b1d5-0e9f8a7b6c5d\": {\n"
      "      \"kind\": \"keyset\",\n"
      "      \"keys\": [\n"
      "        {\n"
      "          \"column\": \"id\",\n"
      "          \"value\": {\n"
      "            \"type\": \"integer\",\n"
      "            \"value\": 42\n"
      "          }\n"
      "        }\n"
      "      ]\n"
      "    }\n"
      "  }\n"
      "}";
  EXPECT_EQ(out, want);

  // What is written reads back as the same cursors.
  json::Document doc = parse(out);
  auto cursors = doc.root().find("cursors");
  ASSERT_TRUE(cursors.has_value());
  // Takes the first member, which is the row_version entry because it was written first. Reading
  // it with the state reader closes the loop from writer to reader.
  auto first = deserialize_cursor_json((*cursors->members().begin()).value());
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, (Cursor{Cursor::RowVersion{{0, 7, 209}}}));
}

// An empty list stays on one line as [] even when indenting, and the keys member is still written.
TEST(CursorWrite, PrettyEmptyKeyset) {
  std::string out;
  json::Writer w(out, true);
  write_state_cursor(w, Cursor{Cursor::Keyset{}});
  EXPECT_EQ(out, "{\n  \"kind\": \"keyset\",\n  \"keys\": []\n}");
}

// Debug text differs from the JSON: variants are shown by type name, lists are joined with a comma
// and a space, and keys nest their value's own form. Quotes and backslashes in strings are
// escaped, so a"b\c prints as "a\"b\\c".
TEST(CursorDebug, Forms) {
  EXPECT_EQ(fmt_cursor(Cursor{Cursor::Integer{42}}), "Integer { value: 42 }");
  EXPECT_EQ(fmt_cursor(Cursor{Cursor::Integer{-5}}), "Integer { value: -5 }");
  EXPECT_EQ(fmt_cursor(Cursor{Cursor::RowVersion{{0, 7, 209}}}), "RowVersion { value: [0, 7, 209] }");
  EXPECT_EQ(fmt_cursor(Cursor{Cursor::RowVersion{}}), "RowVersion { value: [] }");
  EXPECT_EQ(fmt_cursor(Cursor{Cursor::Timestamp{"a\"b\\c"}}), "Timestamp { value: \"a\\\"b\\\\c\" }");
  EXPECT_EQ(fmt_cursor(Cursor{Cursor::Keyset{}}), "Keyset { keys: [] }");
  EXPECT_EQ(fmt_cursor(Cursor{Cursor::Keyset{{CursorKey{"id", CursorScalar{CursorScalar::Integer{42}}}}}}),
            "Keyset { keys: [CursorKey { column: \"id\", value: Integer { value: 42 } }] }");
  EXPECT_EQ(fmt_cursor_key(CursorKey{"b", CursorScalar{CursorScalar::Bytes{{1, 2}}}}),
            "CursorKey { column: \"b\", value: Bytes { value: [1, 2] } }");
  EXPECT_EQ(fmt_cursor_scalar(CursorScalar{CursorScalar::Text{"x"}}), "Text { value: \"x\" }");
  EXPECT_EQ(fmt_cursor_scalar(CursorScalar{CursorScalar::Timestamp{"t"}}), "Timestamp { value: \"t\" }");

  // The optional overload appends to a string instead of returning one, hence the clear between
  // the two cases. A present cursor is wrapped in Some(...), an absent one prints None.
  std::string out;
  debug(out, std::optional<Cursor>{Cursor{Cursor::Integer{42}}});
  EXPECT_EQ(out, "Some(Integer { value: 42 })");
  out.clear();
  debug(out, std::optional<Cursor>{});
  EXPECT_EQ(out, "None");
}

}  // namespace
}  // namespace pellox_channel::protocol

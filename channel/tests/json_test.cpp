/*
 * Pins the JSON layer from text to typed fields and back. Document::parse turns text into a tree
 * read through ValueRef; read_tag picks a variant, read_record hands fields to a callback, and the
 * scalar readers convert single values. Value is the owned copy of such a tree, and both can be
 * written out again, compactly, indented or in a masked diagnostic form. Error texts are compared
 * exactly, including the line and column, which appear for syntax errors and in Mode::Positioned
 * but not in Mode::Content. Small helpers reduce an outcome to a string so that tables of inputs
 * can drive the tests.
 */
#include "protocol/json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace json = pellox_channel::protocol::json;
using json::Document;
using json::FieldSpec;
using json::Mode;
using json::NumberClass;
using json::Presence;
using json::RecordShape;
using json::Status;
using json::TaggedShape;
using json::ValueRef;

namespace {

// For inputs that must parse. A failure is recorded without ending the test, and an empty Document
// is returned so the caller can go on. Calling error() in the message is fine because GoogleTest
// evaluates the streamed part just when the expectation fails.
Document parse_ok(std::string text) {
  auto d = Document::parse(std::move(text));
  EXPECT_TRUE(d.has_value()) << d.error();
  return d ? std::move(*d) : Document();
}

// A text that parses gives the marker "<parsed>", which matches no expected message, so input
// accepted by mistake shows up as a plain mismatch.
std::string parse_error(std::string text) {
  auto d = Document::parse(std::move(text));
  if (d) return "<parsed>";
  return d.error();
}

struct TextCase {
  std::string input;
  std::string expected;
};

TEST(JsonReader, SyntaxErrorsCarryReaderPosition) {
  const std::vector<TextCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"({"type":"heartbeat_ack","seq":1} x)", "trailing characters at line 1 column 34"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\":1,\n", "EOF while parsing a value at line 2 column 0"},
      {R"("ab)", "EOF while parsing a string at line 1 column 3"},
      {R"("ab\)", "EOF while parsing a string at line 1 column 4"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1}", "expected `,` or `]` at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {R"({"a":1,2})", "key must be a string at line 1 column 8"},
      {"x", "expected value at line 1 column 1"},
      {"[}", "expected value at line 1 column 2"},
      {"{\n  \"a\": x\n}", "expected value at line 2 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12g4")", "invalid escape at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {std::string("\"a\x01\""), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\x")", "unexpected end of hex escape at line 1 column 9"},
      {std::string("\"a\xff\"", 4), "invalid unicode code point at line 1 column 4"},
      {std::string("\"\xed\xa0\x80\""), "invalid unicode code point at line 1 column 5"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1] ]", "trailing characters at line 1 column 5"},
      {"1 2", "trailing characters at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.input), c.expected) << c.input;
}

// Space, tab, carriage return and newline may surround the document and its elements without
// making the parse fail.
TEST(JsonReader, AcceptsTrailingWhitespaceOnly) {
  for (std::string t : {"{}", "{} ", "{}\n", "{}\r\n\t ", " \n[1, 2 ,3]\n"}) {
    EXPECT_TRUE(Document::parse(t).has_value()) << t;
  }
}

// The limit is reported at the bracket that would open level 128. For arrays that is column 128.
// For objects each level takes the 5 bytes of {"a": so the 128th brace stands at 127 * 5 + 1 =
// 636. The object text is never closed, yet the limit is reported and not the missing end, because
// it is met first.
TEST(JsonReader, NestingLimitIs127Levels) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(Document::parse(ok).has_value());
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonReader, ClassifiesNumbersAndKeepsTheirText) {
  struct NumberCase {
    std::string text;
    NumberClass cls;
  };
  // A number without fraction or exponent is an integer as long as it fits: up to
  // 18446744073709551615 without a sign, down to -9223372036854775808 with one. One step past
  // either end makes it Float. So does -0, because an integer would lose the sign.
  const std::vector<NumberCase> cases = {
      {"0", NumberClass::PosInt},
      {"42", NumberClass::PosInt},
      {"18446744073709551615", NumberClass::PosInt},
      {"18446744073709551616", NumberClass::Float},
      {"-3", NumberClass::NegInt},
      {"-9223372036854775808", NumberClass::NegInt},
      {"-9223372036854775809", NumberClass::Float},
      {"-0", NumberClass::Float},
      {"5.0", NumberClass::Float},
      {"1e2", NumberClass::Float},
      {"1.50E+3", NumberClass::Float},
      // Beyond the double range: still floating point (an infinity), the text kept.
      {"1e400", NumberClass::Float},
      {"-1e400", NumberClass::Float},
      {"1e99999999999999999999", NumberClass::Float},
      {"0e99999999999999999999", NumberClass::Float},
  };
  for (const auto& c : cases) {
    Document d = parse_ok("[" + c.text + "]");
    ValueRef n = *d.root().items().begin();
    EXPECT_EQ(n.number_class(), c.cls) << c.text;
    EXPECT_EQ(n.number_text(), c.text);
  }
  // The converted values at the ends of each class. 1.50E+3 reads as 1500, -0 keeps its sign,
  // which takes signbit to see because -0.0 equals 0.0, and 1e-400 is too small for a double and
  // becomes zero.
  Document d = parse_ok("[18446744073709551615,-9223372036854775808,1.50E+3,-0,1e-400]");
  std::vector<ValueRef> v(d.root().items().begin(), d.root().items().end());
  EXPECT_EQ(v[0].as_u64(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(v[1].as_i64(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(v[2].as_f64(), 1500.0);
  EXPECT_TRUE(std::signbit(v[3].as_f64()));
  EXPECT_EQ(v[4].as_f64(), 0.0);
  EXPECT_EQ(parse_ok("1e-310").root().as_f64(), 1e-310);  // subnormal, not flushed
  // An exponent too long for a double gives an infinity with the sign of the number, but with a
  // zero mantissa the result is still 0. Written from the document, these numbers come out with
  // their original text.
  Document huge = parse_ok("[1e400,-1e400,1e99999999999999999999,0e99999999999999999999]");
  std::vector<ValueRef> h(huge.root().items().begin(), huge.root().items().end());
  EXPECT_EQ(h[0].as_f64(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(h[1].as_f64(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(h[2].as_f64(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(h[3].as_f64(), 0.0);
  EXPECT_EQ(json::to_compact(huge.root()), "[1e400,-1e400,1e99999999999999999999,0e99999999999999999999]");
  // The owned value holds the infinity; written again it reads back as the same value.
  json::Value owned = json::Value::from(huge.root());
  // A Value holds just the double and not the text, so an infinity is written as 1e999. That is
  // valid JSON, lies beyond the double range, and so reads back as the same infinity.
  EXPECT_EQ(json::to_compact(owned), "[1e999,-1e999,1e999,0.0]");
  EXPECT_EQ(json::Value::from(parse_ok(json::to_compact(owned)).root()), owned);
}

TEST(JsonReader, UnescapesStringsAndKeepsRawOnes) {
  Document d = parse_ok(R"(["plain", "a\"b\\c\/d\b\f\n\r\t", "\u00e9\u20ac\ud83d\ude00", "é€", ""])");
  std::vector<std::string_view> s;
  for (ValueRef e : d.root().items()) s.push_back(e.as_string());
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[0], "plain");
  EXPECT_EQ(s[1], "a\"b\\c/d\b\f\n\r\t");
  EXPECT_EQ(s[2], "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ(s[3], "é€");
  EXPECT_EQ(s[4], "");
}

// The document keeps repeated members, so size() is 4 here, and find returns the first match,
// giving 1 for "b". An owned Value resolves repeats the other way and keeps the last value. find
// looks at the object's own members and does not see the nested "y".
TEST(JsonReader, KeepsMemberOrderAndRepeatedMembers) {
  Document d = parse_ok(R"({"b":1,"a":{"x":[1,{"y":2}]},"b":3,"c":null})");
  std::vector<std::string_view> keys;
  for (json::Member m : d.root().members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string_view>{"b", "a", "b", "c"}));
  EXPECT_EQ(d.root().size(), 4u);
  EXPECT_EQ(d.root().find("b")->as_u64(), 1u);
  EXPECT_TRUE(d.root().find("c")->is_null());
  EXPECT_FALSE(d.root().find("y").has_value());
  EXPECT_EQ(d.root().find("a")->find("x")->size(), 2u);
}

// Offsets count from 0 and columns from 1, and both ends name a byte of the value itself. The
// string "xy" starts at offset 6 and ends at offset 9, its closing quote, which is column 10.
TEST(JsonReader, PositionsOfValuesAndKeys) {
  Document d = parse_ok("{\"a\": \"xy\",\n \"b\": [1, 2],\n \"c\": 15}");
  ValueRef a = *d.root().find("a");
  EXPECT_EQ(a.begin_offset(), 6u);
  EXPECT_EQ(a.end_offset(), 9u);
  EXPECT_EQ(a.type_error_position().column, 10u);  // after the closing quote
  ValueRef b = *d.root().find("b");
  EXPECT_EQ(b.type_error_position().line, 2u);  // before the bracket
  EXPECT_EQ(b.type_error_position().column, 6u);
  EXPECT_EQ(b.end().column, 12u);
  ValueRef c = *d.root().find("c");
  EXPECT_EQ(c.type_error_position().line, 3u);
  EXPECT_EQ(c.type_error_position().column, 8u);
  auto it = d.root().members().begin();
  ++it;
  EXPECT_EQ((*it).key_end().line, 2u);
  EXPECT_EQ((*it).key_end().column, 4u);
}

// A Document can be filled again after a good parse, after a failed one and after being moved
// from. Results of the earlier text must not show through, including strings that had to be
// unescaped.
TEST(JsonReader, ReparseReusesTheDocument) {
  Document d = parse_ok("{}");
  ASSERT_TRUE(d.reparse(R"({"k":"v\n"})").has_value());
  EXPECT_EQ(d.root().find("k")->as_string(), "v\n");
  auto bad = d.reparse("[1,");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "EOF while parsing a value at line 1 column 3");
  ASSERT_TRUE(d.reparse("[\"a\\tb\", 7]").has_value());
  EXPECT_EQ(d.root().size(), 2u);
  EXPECT_EQ((*d.root().items().begin()).as_string(), "a\tb");
  std::string own(d.text());
  // The input here is the document's own text, so reparse must cope with a source that lies in the
  // storage it is about to replace. The copy in own was taken beforehand to give the comparison
  // something independent.
  ASSERT_TRUE(d.reparse(d.text()).has_value());
  EXPECT_EQ(d.text(), own);
  Document moved(std::move(d));
  EXPECT_EQ(moved.root().size(), 2u);
  ASSERT_TRUE(d.reparse("[true]").has_value());  // a moved-from document can be used again
  EXPECT_TRUE((*d.root().items().begin()).as_bool());
}

const std::array<std::string_view, 3> kFrameTags = {"enroll_ack", "command", "heartbeat_ack"};
// The final true admits names alone as tags. A number such as 0 is then a type error and does not
// select the first variant by its index.
const TaggedShape kFrameShape{"internally tagged enum ServerFrame", "type", kFrameTags, true};

// With root_tag set, a wrong tag is reported as soon as it is read. That is why
// {"type":"nope","x": yields the unknown variant and not the missing end of the text. Only the
// outermost object is checked: a member named type inside "inner" may hold a number.
TEST(JsonReader, RootTagIsCheckedWhenMet) {
  json::ParseOptions o;
  o.root_tag = &kFrameShape;
  // Text after the root value no longer fails the parse; it is kept for trailing(). The last row
  // therefore counts as parsed although an x follows the object.
  o.defer_trailing = true;
  const std::vector<TextCase> cases = {
      {R"({"type":"nope","x":)", "unknown variant `nope`, expected one of `enroll_ack`, `command`, `heartbeat_ack` at line 1 column 14"},
      {R"({"seq":1,"type":"command","type":)", "duplicate field `type` at line 1 column 32"},
      {R"({"type":[1,)", "invalid type: sequence, expected variant identifier at line 1 column 8"},
      {R"({"type":{)", "invalid type: map, expected variant identifier at line 1 column 8"},
      {R"({"type":0,"seq":1})", "invalid type: integer `0`, expected variant identifier at line 1 column 9"},
      {R"(["heartbeat",)", "unknown variant `heartbeat`, expected one of `enroll_ack`, `command`, `heartbeat_ack` at line 1 column 12"},
      {R"({"type":"command",})", "trailing comma at line 1 column 19"},
      {R"({"inner":{"type":5}} x)", "<parsed>"},
  };
  for (const auto& c : cases) {
    auto d = Document::parse(c.input, o);
    EXPECT_EQ(d ? std::string("<parsed>") : d.error(), c.expected) << c.input;
  }
  auto d = Document::parse(R"({"type":"heartbeat_ack","seq":1} x)", o);
  ASSERT_TRUE(d.has_value());
  ASSERT_FALSE(d->trailing().has_value());
  EXPECT_EQ(d->trailing().error(), "trailing characters at line 1 column 34");
  // A newline after the value is not trailing text. It also shows that the trailing error of the
  // previous parse is cleared by reparse.
  ASSERT_TRUE(d->reparse("{\"type\":\"command\"}\n", o).has_value());
  EXPECT_TRUE(d->trailing().has_value());

  // Deferred, the same errors come once the text is read whole, and the tree is there; a later
  // syntax error does not replace them.
  o.defer_tag_error = true;
  for (const auto& c : cases) {
    auto deferred = Document::parse(c.input, o);
    // With deferral an error can arrive two ways. A text that breaks off after the bad tag fails
    // to parse, and error() still names the tag. A complete text such as {"type":0,"seq":1}
    // parses, and the tag problem waits in tag_error(). The latter has to be asked before the tree
    // is used as a valid frame.
    std::string got = !deferred ? deferred.error() : !deferred->tag_error() ? deferred->tag_error().error() : "<parsed>";
    EXPECT_EQ(got, c.expected) << c.input;
  }
  // Complete texts with an unknown, repeated or wrongly typed tag. The whole tree must be there
  // despite the tag error, including what lies inside a container used as the tag, so it is
  // written out and compared with the input.
  const std::vector<std::string> whole = {
      R"({"type":"nope","seq":1})", R"({"seq":1,"type":"command","type":"command"})",
      R"({"type":[1,{"a":2}],"seq":1})", R"({"type":{"a":[]},"b":0})", R"(["heartbeat",1])"};
  for (const auto& text : whole) {
    auto deferred = Document::parse(text, o);
    ASSERT_TRUE(deferred.has_value()) << text;
    EXPECT_FALSE(deferred->tag_error().has_value()) << text;
    EXPECT_EQ(json::to_compact(deferred->root()), text);
  }
}

// Containers and member names count as well as scalars. [1,2,3,4] is one array and four numbers,
// which is exactly 5, and {"a":1,"b":[]} is one object, two names and two values. The error stands
// where the sixth begins: the digit 5 at column 10, or the opening quote of "c" at column 15.
TEST(JsonReader, ValueBound) {
  json::ParseOptions o;
  o.max_values = 5;
  EXPECT_TRUE(Document::parse("[1,2,3,4]", o).has_value());
  EXPECT_TRUE(Document::parse(R"({"a":1,"b":[]})", o).has_value());  // member names count
  EXPECT_EQ(Document::parse("[1,2,3,4,5]", o).error(), "more than 5 values in one document at line 1 column 10");
  EXPECT_EQ(Document::parse(R"({"a":1,"b":[],"c":2})", o).error(),
            "more than 5 values in one document at line 1 column 15");
  EXPECT_TRUE(Document::parse("[1,2,3,4,5,6,7,8]").has_value());  // unbounded by default
}

// ---------------------------------------------------------------------------------------------
// Writer

TEST(JsonWriter, FloatText) {
  // Whole numbers get .0 so that they read back as floating point. Plain notation is used from
  // 0.00001 up to values below 1e16, and an exponent outside that range, with a plus sign for
  // positive ones. The digits are just enough to recover the same double, as 0.30000000000000004
  // shows.
  const std::vector<std::pair<double, std::string>> cases = {
      {3.0, "3.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.25, "0.25"},
      {-1.5, "-1.5"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e+16"},
      {1.25e16, "1.25e+16"},
      {-2.5e20, "-2.5e+20"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& [d, text] : cases) {
    std::string out;
    json::append_f64(out, d);
    EXPECT_EQ(out, text);
    auto back = Document::parse(out);
    ASSERT_TRUE(back.has_value());
    // Equality treats -0.0 and 0.0 as the same, so for negative zero it is the text comparison
    // above that checks the sign.
    EXPECT_EQ(back->root().as_f64(), d) << text;
  }
}

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  std::string out;
  // The length counts bytes, with é taking two, and has to be changed together with the text.
  json::append_escaped(out, std::string("line\nquote\"ctl\x01 back\\ \b\f\r\t\x1f\x7f é/", 32));
  // The byte 0x7F stays as it is, like é and the slash. It stands in an ordinary literal between
  // two raw ones because a raw literal would keep \x7f as four characters.
  EXPECT_EQ(out, R"("line\nquote\"ctl\u0001 back\\ \b\f\r\t\u001f)" "\x7f" R"( é/")");
}

// Escaping by the rule, one character at a time: the reference for the writer's fast paths.
std::string reference_escape(std::string_view s) {
  std::string out = "\"";
  // The bytes must be unsigned. Where char is signed, the bytes of é would be negative, fall under
  // 0x20 and be escaped as control characters.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

TEST(JsonWriter, StringsOfEveryLengthMatchTheEscapingRule) {
  // Lengths around every fast-path boundary (word sizes, the inline copy, the run limit).
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 40; ++n) lengths.push_back(n);
  for (std::size_t n : {63, 64, 65, 4094, 4095, 4096, 4097, 8191, 8192, 8193, 10000}) lengths.push_back(n);
  // The first part has 19 single bytes, and the length is given so that it is copied as counted.
  // The last two bytes are the two halves of é and are never used one at a time, because half a
  // character would be invalid UTF-8 and the parse at the end would refuse it.
  const std::string alphabet = std::string("abcXYZ019 /'\"\\\n\t\x01\x1f\x7f", 19) + "\xc3\xa9";
  uint32_t seed = 12345;
  for (std::size_t n : lengths) {
    for (int variant = 0; variant < 4; ++variant) {
      std::string s;
      while (s.size() < n) {
        // Unsigned arithmetic wraps, so the fixed seed gives the same strings on each run and a
        // failure can be repeated. The choice is made from the top 8 bits. Variant 0 takes the
        // remainder by 6 and so stays within abcXYZ, which need no escaping.
        seed = seed * 1664525u + 1013904223u;
        // variant 0: plain letters only; others: a mix with escapes at random places
        std::size_t pick = variant == 0 ? (seed >> 24) % 6 : (seed >> 24) % alphabet.size();
        if (pick >= alphabet.size() - 2) {
          // With one byte left the two-byte é would overshoot the wanted length, so another
          // character is drawn. The seed has already moved on, which keeps the loop from repeating
          // the same choice.
          if (s.size() + 2 > n) continue;
          s += "\xc3\xa9";
        } else {
          s += alphabet[pick];
        }
      }
      // The same string goes through three ways of writing it: as an array element, as a member
      // name and through append_escaped directly. They must agree with the slow reference, and
      // parsing the result must give the original back.
      std::string want = reference_escape(s);
      std::string out;
      json::Writer w(out);
      w.begin_array();
      w.string(s);
      w.end_array();
      ASSERT_EQ(out, "[" + want + "]") << "length " << n;
      std::string keyed;
      json::Writer k(keyed);
      k.begin_object();
      k.key(s);
      k.null();
      k.end_object();
      ASSERT_EQ(keyed, "{" + want + ":null}") << "length " << n;
      std::string direct;
      json::append_escaped(direct, s);
      ASSERT_EQ(direct, want);
      ASSERT_EQ(parse_ok(out).root().items().begin().operator*().as_string(), s);
    }
  }
}

// The calls never mention commas or colons: the Writer places them from the sequence of begin,
// key, value and end calls. In an object a key has to come before its value.
TEST(JsonWriter, CompactOutput) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("a");
  w.u64(std::numeric_limits<uint64_t>::max());
  w.key("b");
  w.begin_array();
  w.i64(-5);
  w.boolean(true);
  w.null();
  w.f64(2.0);
  w.begin_array();
  w.end_array();
  w.begin_object();
  w.end_object();
  w.end_array();
  w.key("c");
  const uint8_t raw[] = {0, 1, 255};
  // Bytes are written as an array of numbers and not as a string, and an empty span gives [].
  w.bytes(raw);
  w.key("d");
  w.bytes({});
  w.key("e");
  // The given text goes out unchanged, so 1.50 keeps its final zero. Writing it through f64 would
  // give 1.5.
  w.raw_number("1.50");
  w.end_object();
  EXPECT_EQ(out, R"({"a":18446744073709551615,"b":[-5,true,null,2.0,[],{}],"c":[0,1,255],"d":[],"e":1.50})");
}

// Empty arrays and objects stay on one line at any depth, with no line break or indent between
// their brackets. Byte arrays follow the same layout as other arrays, one number to a line.
TEST(JsonWriter, PrettyOutputUsesTwoSpaces) {
  Document d = parse_ok(R"({"a":1,"b":[true,{"c":"x"},[]],"d":{},"e":[[1]]})");
  std::string out;
  json::Writer w(out, true);
  w.value(d.root());
  EXPECT_EQ(out,
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    true,\n"
            "    {\n"
            "      \"c\": \"x\"\n"
            "    },\n"
            "    []\n"
            "  ],\n"
            "  \"d\": {},\n"
            "  \"e\": [\n"
            "    [\n"
            "      1\n"
            "    ]\n"
            "  ]\n"
            "}");
  std::string bytes;
  json::Writer pb(bytes, true);
  const uint8_t raw[] = {7, 8};
  pb.bytes(raw);
  EXPECT_EQ(bytes, "[\n  7,\n  8\n]");
  std::string empty;
  json::Writer pe(empty, true);
  pe.begin_object();
  pe.end_object();
  EXPECT_EQ(empty, "{}");
}

TEST(JsonWriter, RoundTripsThroughValue) {
  const std::string text = R"({"z":[1,-2,3.5,"s\u0000",null,true],"a":{"b":{}},"n":18446744073709551615,"f":1e300})";
  Document d = parse_ok(text);
  // Written from the document, numbers keep the text they had in the source, so 1e300 stays as it
  // is. The owned Value below has only the double and writes it in the writer's own form, 1e+300.
  // The two texts differ, yet both parse to equal values.
  EXPECT_EQ(json::to_compact(d.root()), R"({"z":[1,-2,3.5,"s\u0000",null,true],"a":{"b":{}},"n":18446744073709551615,"f":1e300})");
  json::Value v = json::Value::from(d.root());
  std::string again = json::to_compact(v);
  EXPECT_EQ(again, R"({"z":[1,-2,3.5,"s\u0000",null,true],"a":{"b":{}},"n":18446744073709551615,"f":1e+300})");
  EXPECT_EQ(json::Value::from(parse_ok(again).root()), v);
}

// Converting to a Value merges repeated names: the place of the first is kept and the value of the
// last wins, so a:1, b:2, a:3 becomes a:3, b:2. Code that uses find on the document instead gets
// the first value.
TEST(JsonValue, RepeatedNameKeepsFirstPositionAndLastValue) {
  json::Value v = json::Value::from(parse_ok(R"({"a":1,"b":2,"a":3})").root());
  EXPECT_EQ(json::to_compact(v), R"({"a":3,"b":2})");
  std::string many = "{";
  // Names k0 to k19 come round twice, so 40 members must shrink to 20. k0 is written with 0 and
  // again with 20, and 20 is what must remain. The last comma is then overwritten by the closing
  // brace.
  for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i % 20) + "\":" + std::to_string(i) + ",";
  many.back() = '}';
  json::Value m = json::Value::from(parse_ok(many).root());
  const auto& o = std::get<json::Object>(m.v);
  ASSERT_EQ(o.size(), 20u);
  EXPECT_EQ(o[0].first, "k0");
  EXPECT_EQ(*m.find("k0"), json::Value{uint64_t{20}});
  EXPECT_EQ(m.find("zz"), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Decode errors and scalar readers

TEST(JsonDecode, DescribesFoundValues) {
  const std::vector<TextCase> cases = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"42", "integer `42`"},
      {"-3", "integer `-3`"},
      {"1.5", "floating point `1.5`"},
      {"5.0", "floating point `5.0`"},
      {"1e20", "floating point `100000000000000000000.0`"},
      {"1e-7", "floating point `0.0000001`"},
      {"-0", "floating point `-0.0`"},
      {"1e400", "floating point `inf`"},
      {"-1e400", "floating point `-inf`"},
      {R"("a\"b")", R"(string "a\"b")"},
      {R"("tab\tnl\nnul\u0000x\u0001")", R"(string "tab\tnl\nnul\0x\u{1}")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) {
    Document d = parse_ok(c.input);
    EXPECT_EQ(json::describe(d.root()), c.expected) << c.input;
    // The owned Value must be described in the same words as the document it came from, so an
    // error text does not depend on which of the two was being decoded.
    EXPECT_EQ(json::describe(json::Value::from(d.root())), c.expected) << c.input;
  }
}

// The wording follows the number of names: one stands alone, two are joined by "or", and three are
// introduced by "one of". An unknown field with no names to offer has a sentence of its own.
TEST(JsonDecode, NamesLists) {
  const std::array<std::string_view, 3> three = {"a", "b", "c"};
  std::span<const std::string_view> s(three);
  EXPECT_EQ(json::unknown_variant("x", s.first(1)), "unknown variant `x`, expected `a`");
  EXPECT_EQ(json::unknown_variant("x", s.first(2)), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(json::unknown_variant("x", s), "unknown variant `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(json::unknown_field("x", s.first(2)), "unknown field `x`, expected `a` or `b`");
  EXPECT_EQ(json::unknown_field("x", {}), "unknown field `x`, there are no fields");
  EXPECT_EQ(json::missing_field("seq"), "missing field `seq`");
  EXPECT_EQ(json::duplicate_field("seq"), "duplicate field `seq`");
  EXPECT_EQ(json::invalid_length(4, "struct EnrollAck with 5 elements"),
            "invalid length 4, expected struct EnrollAck with 5 elements");
}

// Runs one reader on the parsed root and keeps just whether it succeeded or what it said. The
// template parameter lets it take the library's readers as well as a lambda.
template <class F>
std::string read_error(const std::string& text, F f) {
  Document d = parse_ok(text);
  auto r = f(d.root());
  return r ? std::string("<ok>") : r.error();
}

// An integer out of range is an invalid value, whereas another kind of value is an invalid type.
// 30.0 is therefore a type error for u32 even though it is whole. 18446744073709551616 no longer
// fits an integer, is classed as floating point when parsed, and so is a type error for u64.
TEST(JsonDecode, IntegerWidthsAndTypes) {
  EXPECT_EQ(read_error("4294967296", json::read_u32), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(read_error("4294967295", json::read_u32), "<ok>");
  EXPECT_EQ(read_error("30.0", json::read_u32), "invalid type: floating point `30.0`, expected u32");
  EXPECT_EQ(read_error("\"30\"", json::read_u32), "invalid type: string \"30\", expected u32");
  EXPECT_EQ(read_error("-1", json::read_u32), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(read_error("65536", json::read_u16), "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(read_error("18446744073709551616", json::read_u64),
            "invalid type: floating point `18446744073709552000.0`, expected u64");
  EXPECT_EQ(read_error("2147483648", json::read_i32), "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(read_error("-2147483649", json::read_i32), "invalid value: integer `-2147483649`, expected i32");
  EXPECT_EQ(read_error("-2147483648", json::read_i32), "<ok>");
  EXPECT_EQ(read_error("9223372036854775808", json::read_i64),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(read_error("null", json::read_i64), "invalid type: null, expected i64");
  EXPECT_EQ(read_error("true", json::read_string), "invalid type: boolean `true`, expected a string");
  EXPECT_EQ(read_error("1", json::read_bool), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(read_error("\"x\"", json::read_f64), "invalid type: string \"x\", expected f64");
  EXPECT_EQ(read_error("[1,256]", json::read_bytes), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(read_error("[1,-1]", json::read_bytes), "invalid value: integer `-1`, expected u8");
  EXPECT_EQ(read_error("5", json::read_bytes), "invalid type: integer `5`, expected a sequence");
  Document d = parse_ok("[0,7,255]");
  EXPECT_EQ(*json::read_bytes(d.root()), (std::vector<uint8_t>{0, 7, 255}));
  // The reverse conversion is allowed: an integer in the text is accepted where a double is
  // wanted.
  EXPECT_EQ(*json::read_f64(parse_ok("7").root()), 7.0);
  // read_optional turns null into an empty optional and hands other values to the inner reader,
  // whose error comes through unchanged.
  auto opt = [](ValueRef v) { return json::read_optional(v, json::read_string); };
  EXPECT_EQ(read_error("5", opt), "invalid type: integer `5`, expected a string");
  // Two layers are involved: the arrow reaches through the successful result to the optional, and
  // that is what must be empty.
  EXPECT_FALSE(opt(parse_ok("null").root())->has_value());
}

// ---------------------------------------------------------------------------------------------
// Records

const FieldSpec kEnrollFields[] = {
    {"accepted", Presence::Required},
    {"connector_id", Presence::Required},
    {"credential", Presence::Optional},
    {"heartbeat_interval_secs", Presence::Required},
    {"reason", Presence::Optional},
};
// The order of the fields matters. It gives the position of each one in the array form, the index
// passed to the callback, and which missing field is named first.
const RecordShape kEnroll{"struct EnrollAck", kEnrollFields};
const FieldSpec kSeqField[] = {{"seq", Presence::Required}};
const RecordShape kHeartbeat{"struct HeartbeatAck", kSeqField};
const FieldSpec kDefaults[] = {
    {"a", Presence::Default},
    {"b", Presence::Required},
    {"c", Presence::OptionalDefault},
};
// Mixes a field that may be left out, a required one and a last one that may be left out, to show
// how the array form deals with absence.
const RecordShape kWithDefaults{"struct Mixed", kDefaults};
const FieldSpec kConfigFields[] = {{"url", Presence::Default}, {"features", Presence::Default}};
// The final true makes members outside the list an error. The shapes above leave it off and skip
// such members.
const RecordShape kConfig{"struct ConfigFile", kConfigFields, true};

// Reads the record and lists "field=value" per callback, or the error.
std::string record(const std::string& text, const RecordShape& shape, Mode mode = Mode::Content) {
  Document d = parse_ok(text);
  std::string seen;
  auto st = json::read_record(d.root(), shape, [&](std::size_t f, ValueRef v) -> Status {
    // The string "fail" lets a table row make the callback refuse a value, which shows that
    // read_record stops and returns the callback's own error.
    if (v.is_string() && v.as_string() == "fail") return json::fail("callback failed");
    // Fields are listed in the order the callback received them. If the record fails afterwards,
    // this list is dropped and the error is returned instead.
    seen += std::string(shape.fields[f].name) + "=" + json::to_compact(v) + ";";
    return {};
  }, mode);
  return st ? seen : st.error();
}

TEST(JsonRecord, ObjectAndArrayForms) {
  // Unknown members are skipped with whatever they contain. The two length errors differ in
  // wording: an array that is too short names the record, one that is too long names the number of
  // elements.
  const std::vector<TextCase> cases = {
      {R"({"seq":3})", "seq=3;"},
      {R"({"x":{"deep":[1,[2,{"y":null}]]},"seq":3,"x":1})", "seq=3;"},
      {"[7]", "seq=7;"},
      {R"({"seq":3,"seq":4})", "duplicate field `seq`"},
      {R"({"other":1})", "missing field `seq`"},
      {"[]", "invalid length 0, expected struct HeartbeatAck with 1 element"},
      {"[1,2]", "invalid length 2, expected 1 element in sequence"},
      {"5", "invalid type: integer `5`, expected struct HeartbeatAck"},
      {R"("s")", "invalid type: string \"s\", expected struct HeartbeatAck"},
      {"null", "invalid type: null, expected struct HeartbeatAck"},
      {R"({"seq":"fail"})", "callback failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(record(c.input, kHeartbeat), c.expected) << c.input;

  // Missing fields are looked for after the members have been read. So a refused value is reported
  // although accepted is absent too, and among several missing fields the first in the shape is
  // named. In array form an Optional field still needs its place: four elements without reason are
  // an error, while null in that place is fine.
  const std::vector<TextCase> enroll = {
      {R"({"accepted":false,"heartbeat_interval_secs":0})", "missing field `connector_id`"},
      {R"({"heartbeat_interval_secs":"fail","x":1})", "callback failed"},
      {R"(["t",true,null,30])", "invalid length 4, expected struct EnrollAck with 5 elements"},
      {R"([true,"id",null,30,null,1])", "invalid length 6, expected 5 elements in sequence"},
      {R"([true,"id",null,30,null])", "accepted=true;connector_id=\"id\";credential=null;heartbeat_interval_secs=30;reason=null;"},
  };
  for (const auto& c : enroll) EXPECT_EQ(record(c.input, kEnroll), c.expected) << c.input;
}

// Fields with a default may be absent from the end of an array, so [1,2] is complete without c.
// For [] the reader passes over a, which has a default, and stops at b, which has none. b is at
// index 1, hence "invalid length 1" for an empty array.
TEST(JsonRecord, DefaultsInArrayForm) {
  EXPECT_EQ(record("[1,2]", kWithDefaults), "a=1;b=2;");
  EXPECT_EQ(record("[]", kWithDefaults), "invalid length 1, expected struct Mixed with 3 elements");
  EXPECT_EQ(record(R"({"b":1})", kWithDefaults), "b=1;");
  EXPECT_EQ(record("[1,2,3,4]", kWithDefaults), "invalid length 4, expected 3 elements in sequence");
}

TEST(JsonRecord, UnknownMembersRefusedWhenAsked) {
  EXPECT_EQ(record(R"({"url":"u","extra":1})", kConfig), "unknown field `extra`, expected `url` or `features`");
  EXPECT_EQ(record(R"({"url":"u"})", kConfig), "url=\"u\";");
}

// Mode::Positioned adds the place where the reader would have stopped: the closing quote of a
// repeated name, the closing brace for a missing field, the last digit of a number. The text of
// one error changes as well: a surplus array element is reported as trailing characters at that
// element, column 5 in [1, 2]. An error from the callback gets no position.
TEST(JsonRecord, PositionedErrorsStandWhereTheReaderStood) {
  const std::vector<TextCase> cases = {
      {R"({"seq":3,"seq":4})", "duplicate field `seq` at line 1 column 14"},
      {"{\n  \"other\": 1\n}", "missing field `seq` at line 3 column 1"},
      {"[1, 2]", "trailing characters at line 1 column 5"},
      {"[]", "invalid length 0, expected struct HeartbeatAck with 1 element at line 1 column 2"},
      {"  15", "invalid type: integer `15`, expected struct HeartbeatAck at line 1 column 4"},
      {R"({"seq":"fail"})", "callback failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(record(c.input, kHeartbeat, Mode::Positioned), c.expected) << c.input;
  EXPECT_EQ(record(R"({"url":1,"bad":2})", kConfig, Mode::Positioned),
            "unknown field `bad`, expected `url` or `features` at line 1 column 14");
}

// The VariantBody says where the tag was, so the record reader can leave it out. In an object the
// member of that name is ignored wherever it stands; in an array the fields begin at the second
// element.
TEST(JsonRecord, VariantBodySkipsTheTag) {
  Document d = parse_ok(R"({"seq":1,"type":"heartbeat_ack"})");
  std::string seen;
  auto cb = [&](std::size_t, ValueRef v) -> Status {
    seen += json::to_compact(v);
    return {};
  };
  ASSERT_TRUE(json::read_record(json::VariantBody{d.root(), "type", false}, kHeartbeat, cb).has_value());
  EXPECT_EQ(seen, "1");
  Document a = parse_ok(R"(["heartbeat_ack",7])");
  seen.clear();
  ASSERT_TRUE(json::read_record(json::VariantBody{a.root(), "type", true}, kHeartbeat, cb).has_value());
  EXPECT_EQ(seen, "7");
  // The array has seven elements, but the error speaks of 6 because the tag is not counted as part
  // of the record.
  Document e = parse_ok(R"(["enroll_ack",true,"id",null,30,null,1])");
  auto st = json::read_record(json::VariantBody{e.root(), "type", true}, kEnroll, [](std::size_t, ValueRef) -> Status { return {}; });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), "invalid length 6, expected 5 elements in sequence");
}

// ---------------------------------------------------------------------------------------------
// Tags

const std::array<std::string_view, 3> kKinds = {"a", "b", "c"};
// Accepts a variant by name or by its index in the list. kStringOnly below differs by its final
// true, which refuses the index.
const TaggedShape kKindShape{"internally tagged enum Kind", "kind", kKinds};
const TaggedShape kStringOnly{"internally tagged enum Kind", "kind", kKinds, true};

// Gives the index of the variant and whether the record came as an object or an array, or else the
// error text.
std::string tag(const std::string& text, const TaggedShape& shape, Mode mode = Mode::Content) {
  Document d = parse_ok(text);
  auto t = json::read_tag(d.root(), shape, mode);
  if (!t) return t.error();
  return std::to_string(t->variant) + (t->body.array_form ? " array" : " object");
}

TEST(JsonTag, ResolvesTagAnywhere) {
  // An index must be below 3: 2 selects c, 3 is an invalid value, and -1 or 1.0 is an invalid
  // type. The members are checked in order, so an unknown first tag is reported even when a second
  // tag follows; a repeat is reported once the first tag was good.
  const std::vector<TextCase> cases = {
      {R"({"x":1,"kind":"b"})", "1 object"},
      {R"({"kind":2})", "2 object"},
      {R"(["b",1])", "1 array"},
      {R"([0])", "0 array"},
      {R"({"kind":3})", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"kind":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"kind":1.0})", "invalid type: floating point `1.0`, expected variant identifier"},
      {R"({"kind":null})", "invalid type: null, expected variant identifier"},
      {R"({"kind":"z"})", "unknown variant `z`, expected one of `a`, `b`, `c`"},
      {R"({"kind":"a","kind":"b"})", "duplicate field `kind`"},
      {R"({"kind":"z","kind":"b"})", "unknown variant `z`, expected one of `a`, `b`, `c`"},
      {"{}", "missing field `kind`"},
      {"[]", "missing field `kind`"},
      {R"("a")", "invalid type: string \"a\", expected internally tagged enum Kind"},
  };
  for (const auto& c : cases) EXPECT_EQ(tag(c.input, kKindShape), c.expected) << c.input;
  EXPECT_EQ(tag(R"({"kind":1})", kStringOnly), "invalid type: integer `1`, expected variant identifier");
}

// read_tag works on a document that is already parsed, yet must name the same places as a reader
// that stops at the tag. For "heartbeat" that is its closing quote at column 19, and for a missing
// tag the closing brace or bracket.
TEST(JsonTag, PositionedForTopLevelText) {
  const std::array<std::string_view, 3> tags = {"enroll_ack", "command", "heartbeat_ack"};
  const TaggedShape frame{"internally tagged enum ServerFrame", "type", tags, true};
  const std::vector<TextCase> cases = {
      {R"({"type":"heartbeat"})", "unknown variant `heartbeat`, expected one of `enroll_ack`, `command`, `heartbeat_ack` at line 1 column 19"},
      {R"({"type":"heartbeat_ack","type":"command"})", "duplicate field `type` at line 1 column 30"},
      {R"({"type":0,"seq":1})", "invalid type: integer `0`, expected variant identifier at line 1 column 9"},
      {R"({"seq":1})", "missing field `type` at line 1 column 9"},
      {"[]", "missing field `type` at line 1 column 2"},
      {R"("x")", "invalid type: string \"x\", expected internally tagged enum ServerFrame at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(tag(c.input, frame, Mode::Positioned), c.expected) << c.input;
}

// ---------------------------------------------------------------------------------------------
// Diagnostic form

TEST(JsonDiagnostic, ValueDebugFormMasksSecrets) {
  Document d = parse_ok(
      R"({"n":null,"b":true,"i":5,"neg":-2,"f":1e16,"s":"x\"y","a":[1,{"password":"p"}],)"
      R"("conn":{"dsn":"postgres://u:pw@h/db","token":{"nested":1},"credential":"c","Password":"shown"}})");
  std::string out;
  json::debug_value(out, json::Value::from(d.root()));
  EXPECT_EQ(out,
            R"(Object {"n": Null, "b": Bool(true), "i": Number(5), "neg": Number(-2), "f": Number(1e16), )"
            R"("s": String("x\"y"), "a": Array [Number(1), Object {"password": "<redacted>"}], )"
            R"("conn": Object {"dsn": "<redacted>", "token": "<redacted>", "credential": "<redacted>", )"
            R"("Password": String("shown")}})");
  EXPECT_EQ(out.find("pw@h"), std::string::npos);
  std::string e;
  json::debug_value(e, json::Value{json::Array{}});
  EXPECT_EQ(e, "Array []");
}

TEST(JsonDiagnostic, DebugStrEscapes) {
  std::string out;
  // The explicit length is needed because the text contains a zero byte, at which a plain C string
  // would end. The last two bytes encode U+0085, a control character, which must be escaped, while
  // é and the apostrophe are printed as they are.
  json::debug_str(out, std::string("a\"b\\c\n\r\t\0\x1b\x7f'é\xc2\x85", 16));
  EXPECT_EQ(out, R"("a\"b\\c\n\r\t\0\u{1b}\u{7f}'é\u{85}")");
  EXPECT_TRUE(json::is_secret_name("dsn"));
  // The whole name has to match; one that merely begins with a sensitive word is not masked.
  EXPECT_FALSE(json::is_secret_name("dsn_name"));
}

}  // namespace

/*
 * Feeds JSON text to the node request decoder and compares the outcome as text: the debug form of
 * the decoded verb, or the exact error message. Most cases are table rows that go through
 * decode_verb, which wraps a verb in a request object, then decode_kind, which parses and decodes
 * it, and form_of, which turns either outcome into one string. Together the tables fix which
 * spellings are accepted, which defaults apply, and which error is reported when several are
 * possible.
 */
#include "protocol/requests.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace pellox_channel::protocol;

// Decodes the kind object of a "request" command, as the command-kind decoder hands it over:
// an object without its "kind" member, or an array after its "request" tag.
json::Result<NodeRequest> decode_kind(const std::string& kind_json) {
  auto doc = json::Document::parse(kind_json);
  // The "parse: " prefix separates a malformed literal in a test from an error raised by the
  // decoder itself.
  if (!doc) return json::fail("parse: " + doc.error());
  // The root value is taken from doc, so doc stays in scope until decoding has finished.
  const json::ValueRef root = doc->root();
  // The last argument is true for the array form, where the tag is the first element and has to be
  // skipped. Lengths in error messages therefore leave the tag out: ["request"] has length 0.
  return deserialize_node_request(json::VariantBody{root, "kind", root.is_array()});
}

// Decodes a verb as the `verb` member of an object-form kind.
json::Result<NodeRequest> decode_verb(const std::string& verb_json) {
  // The verb text is pasted in unchecked, so a test can put any JSON value here, including null, a
  // number or a bare string.
  return decode_kind(R"({"kind":"request","verb":)" + verb_json + "}");
}

// Folds success and failure into one string, so a table row can be checked with a single
// comparison and an unexpected error shows its message in the test output.
std::string form_of(const json::Result<NodeRequest>& r) {
  if (!r) return "error: " + r.error();
  return fmt_request_verb(r->verb);
}

// The JSON text of a verb and the debug form it must decode to.
struct FormCase {
  const char* verb;
  const char* form;
};

TEST(NodeRequestDecode, AcceptedFormsAndDefaults) {
  // Object members may come in any order and unknown ones are ignored, while array elements follow
  // declaration order. Names are case-sensitive, so "Path" counts as unknown and path keeps its
  // default. A number as tag is a zero-based index into the verbs, so 4 selects query. An enum
  // value may be a string or a map with that single key whose content is null or {}. The largest
  // u32 and u64 values must survive unchanged.
  const FormCase cases[] = {
      {R"({"verb":"list_connections"})", "ListConnections"},
      {R"({"verb":"list_connections","connection_ref":"x","extra":{"a":[1,{"b":null}]}})", "ListConnections"},
      {R"(["list_connections"])", "ListConnections"},
      {R"({"verb":"list_filesystems"})", "ListFilesystems"},
      {R"({"verb":"list_tables","connection_ref":"pg"})", R"(ListTables { connection_ref: "pg" })"},
      {R"({"connection_ref":"pg","verb":"list_tables"})", R"(ListTables { connection_ref: "pg" })"},
      {R"({"verb":"list_columns","table":"t","schema":"s","connection_ref":"pg"})",
       R"(ListColumns { connection_ref: "pg", schema: "s", table: "t" })"},
      {R"(["describe_table","pg","s","t"])", R"(DescribeTable { connection_ref: "pg", schema: "s", table: "t" })"},
      {R"({"verb":"query","connection_ref":"pg","sql":"select \"a\"\n","mode":"read","max_rows":10,"timeout_ms":5000})",
       R"(Query { connection_ref: "pg", sql: "select \"a\"\n", mode: Read, max_rows: 10, timeout_ms: 5000 })"},
      // The tag as a variant index.
      {R"([4,"pg","select 1","write",4294967295,18446744073709551615])",
       R"(Query { connection_ref: "pg", sql: "select 1", mode: Write, max_rows: 4294967295, timeout_ms: 18446744073709551615 })"},
      {R"({"verb":0})", "ListConnections"},
      {R"({"verb":"query","connection_ref":"pg","sql":"x","mode":{"write":null},"max_rows":0,"timeout_ms":0})",
       R"(Query { connection_ref: "pg", sql: "x", mode: Write, max_rows: 0, timeout_ms: 0 })"},
      {R"({"verb":"query","connection_ref":"pg","sql":"x","mode":{"read":{}},"max_rows":0,"timeout_ms":0})",
       R"(Query { connection_ref: "pg", sql: "x", mode: Read, max_rows: 0, timeout_ms: 0 })"},
      // Absent fields of a listing take their defaults, in either form.
      {R"({"verb":"fs_ls","filesystem_ref":"docs"})",
       R"(FsLs { filesystem_ref: "docs", path: "", all: false, sort: Name, glob: None, depth: 0, limit: 0, timeout_ms: 0 })"},
      {R"(["fs_ls","docs"])",
       R"(FsLs { filesystem_ref: "docs", path: "", all: false, sort: Name, glob: None, depth: 0, limit: 0, timeout_ms: 0 })"},
      {R"({"verb":"fs_ls","filesystem_ref":"docs","path":"","glob":null})",
       R"(FsLs { filesystem_ref: "docs", path: "", all: false, sort: Name, glob: None, depth: 0, limit: 0, timeout_ms: 0 })"},
      {R"({"verb":"fs_ls","filesystem_ref":"docs","path":"a/b","all":true,"sort":"mtime","glob":"","depth":3,"limit":7,"timeout_ms":9})",
       R"(FsLs { filesystem_ref: "docs", path: "a/b", all: true, sort: Mtime, glob: Some(""), depth: 3, limit: 7, timeout_ms: 9 })"},
      {R"(["fs_ls","docs","p",false,{"size":null},"*.csv"])",
       R"(FsLs { filesystem_ref: "docs", path: "p", all: false, sort: Size, glob: Some("*.csv"), depth: 0, limit: 0, timeout_ms: 0 })"},
      {R"({"verb":"fs_du","filesystem_ref":"docs","Path":"ignored"})",
       R"(FsDu { filesystem_ref: "docs", path: "", timeout_ms: 0 })"},
      {R"(["fs_grep","docs","sub","TODO"])",
       R"(FsGrep { filesystem_ref: "docs", path: "sub", pattern: "TODO", glob: None, max_matches: 0, timeout_ms: 0 })"},
      {R"({"verb":"fs_grep","filesystem_ref":"docs","pattern":"x","glob":"*.md","max_matches":5,"timeout_ms":100})",
       R"(FsGrep { filesystem_ref: "docs", path: "", pattern: "x", glob: Some("*.md"), max_matches: 5, timeout_ms: 100 })"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_of(decode_verb(c.verb)), c.form) << c.verb;
}

TEST(NodeRequestDecode, AbsentAndEmptyPathAreOneValue) {
  auto absent = decode_verb(R"({"verb":"fs_du","filesystem_ref":"r"})");
  auto empty = decode_verb(R"({"verb":"fs_du","filesystem_ref":"r","path":""})");
  // Both results are dereferenced next, so the test has to stop here if either failed to decode.
  ASSERT_TRUE(absent && empty);
  EXPECT_EQ(*absent, *empty);

  auto no_glob = decode_verb(R"({"verb":"fs_ls","filesystem_ref":"r"})");
  auto empty_glob = decode_verb(R"({"verb":"fs_ls","filesystem_ref":"r","glob":""})");
  ASSERT_TRUE(no_glob && empty_glob);
  // Unlike path, glob is optional: leaving it out gives None, while "" gives a present but empty
  // pattern, and the two requests must not compare equal.
  EXPECT_NE(*no_glob, *empty_glob);
  EXPECT_EQ(std::get<FsLs>(empty_glob->verb).glob, std::optional<std::string>(""));
}

// The expected error leaves out the "error: " prefix, which the loops add. In the RequestRecord
// test the verb member holds a whole kind value instead of a verb.
struct ErrorCase {
  const char* verb;
  const char* error;
};

TEST(NodeRequestDecode, VerbErrors) {
  // The value must first be an object or array, then its tag must be present, then the tag must be
  // valid. An index past the end, such as 9 with nine verbs, is an invalid value, whereas -1 and
  // 1.0 are refused as the wrong type. The array form of list_connections rejects an extra
  // element, although the object form ignores extra members.
  const ErrorCase cases[] = {
      {R"("list_connections")", R"(invalid type: string "list_connections", expected internally tagged enum RequestVerb)"},
      {"null", "invalid type: null, expected internally tagged enum RequestVerb"},
      {"4", "invalid type: integer `4`, expected internally tagged enum RequestVerb"},
      {"{}", "missing field `verb`"},
      {"[]", "missing field `verb`"},
      {R"({"verb":"list_connections","verb":"list_tables"})", "duplicate field `verb`"},
      {R"(["list_connections",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"verb":9})", "invalid value: integer `9`, expected variant index 0 <= i < 9"},
      {R"({"verb":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"verb":1.0})", "invalid type: floating point `1.0`, expected variant identifier"},
      {R"({"verb":null})", "invalid type: null, expected variant identifier"},
      {R"({"verb":"List_Tables"})",
       "unknown variant `List_Tables`, expected one of `list_connections`, `list_tables`, `list_columns`, "
       "`describe_table`, `query`, `list_filesystems`, `fs_ls`, `fs_du`, `fs_grep`"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_of(decode_verb(c.verb)), std::string("error: ") + c.error) << c.verb;
}

TEST(NodeRequestDecode, FieldErrors) {
  // Values are checked as they are read, so max_rows -1 is reported even though connection_ref is
  // absent too. Defaults cover absent fields, not null ones: a null path or depth is a type error.
  // For an array that is too short, the length given is the position of the first required field
  // without a value: ["fs_grep","r"] reports 2, since path at position 1 has a default and pattern
  // at position 2 has none. Surplus elements are counted after the fields have decoded, so -5 wins
  // over an extra null.
  const ErrorCase cases[] = {
      // Required fields, first absent in declaration order.
      {R"({"verb":"query","connection_ref":"pg","sql":"x","mode":"read","max_rows":1})", "missing field `timeout_ms`"},
      {R"({"verb":"query","connection_ref":"pg","max_rows":1,"timeout_ms":1})", "missing field `sql`"},
      {R"({"verb":"list_tables","Connection_ref":"pg"})", "missing field `connection_ref`"},
      {R"({"verb":"fs_grep","filesystem_ref":"r"})", "missing field `pattern`"},
      // An error inside a value comes before a missing field.
      {R"({"verb":"query","max_rows":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"verb":"query","connection_ref":"pg","sql":"a","sql":"b"})", "duplicate field `sql`"},
      // Value rules.
      {R"({"verb":"fs_ls","filesystem_ref":"r","path":null})", "invalid type: null, expected a string"},
      {R"({"verb":"list_tables","connection_ref":5})", "invalid type: integer `5`, expected a string"},
      {R"({"verb":"fs_ls","filesystem_ref":"r","glob":5})", "invalid type: integer `5`, expected a string"},
      {R"({"verb":"fs_ls","filesystem_ref":"r","all":null})", "invalid type: null, expected a boolean"},
      {R"({"verb":"fs_ls","filesystem_ref":"r","all":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {R"(["query","pg","x","read",4294967296,1])", "invalid value: integer `4294967296`, expected u32"},
      {R"(["query","pg","x","read",100.0,1])", "invalid type: floating point `100.0`, expected u32"},
      {R"(["query","pg","x","read",1e2,1])", "invalid type: floating point `100.0`, expected u32"},
      {R"(["query","pg","x","read","10",1])", R"(invalid type: string "10", expected u32)"},
      {R"(["query","pg","x","read",1,-1])", "invalid value: integer `-1`, expected u64"},
      {R"({"verb":"fs_ls","filesystem_ref":"r","depth":null})", "invalid type: null, expected u32"},
      // QueryMode and FsSort.
      {R"(["query","pg","x","WRITE",1,1])", "unknown variant `WRITE`, expected `read` or `write`"},
      {R"(["query","pg","x",1,1,1])", "invalid type: integer `1`, expected string or map"},
      {R"(["query","pg","x",{},1,1])", "invalid value: map, expected map with a single key"},
      {R"(["query","pg","x",{"read":null,"write":null},1,1])", "invalid value: map, expected map with a single key"},
      {R"(["query","pg","x",{"write":5},1,1])", "invalid type: integer `5`, expected unit"},
      {R"(["query","pg","x",{"Write":null},1,1])", "unknown variant `Write`, expected `read` or `write`"},
      {R"(["query","pg","x",null,1,1])", "invalid type: null, expected string or map"},
      {R"({"verb":"fs_ls","filesystem_ref":"r","sort":null})", "invalid type: null, expected string or map"},
      {R"({"verb":"fs_ls","filesystem_ref":"r","sort":"date"})",
       "unknown variant `date`, expected one of `name`, `size`, `mtime`"},
      // Array-form lengths.
      {R"(["fs_grep","r","p"])", "invalid length 2, expected struct variant RequestVerb::FsGrep with 6 elements"},
      {R"(["fs_grep","r"])", "invalid length 2, expected struct variant RequestVerb::FsGrep with 6 elements"},
      {R"(["list_tables"])", "invalid length 0, expected struct variant RequestVerb::ListTables with 1 element"},
      {R"(["list_columns","pg","s"])", "invalid length 2, expected struct variant RequestVerb::ListColumns with 3 elements"},
      {R"(["describe_table"])", "invalid length 0, expected struct variant RequestVerb::DescribeTable with 3 elements"},
      {R"(["query","pg","x","read",1])", "invalid length 4, expected struct variant RequestVerb::Query with 5 elements"},
      {R"(["query","pg","x","read",1,1,null])", "invalid length 6, expected 5 elements in sequence"},
      {R"(["query","pg","x","read",1,-5,null])", "invalid value: integer `-5`, expected u64"},
      {R"(["fs_ls","r","",false,"name",null,0,0,0,0])", "invalid length 9, expected 8 elements in sequence"},
      {R"(["fs_du","r","",0,0])", "invalid length 4, expected 3 elements in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_of(decode_verb(c.verb)), std::string("error: ") + c.error) << c.verb;
}

TEST(NodeRequestDecode, RequestRecord) {
  // The same rules one level up, for the record that holds the verb. A bad verb is reported before
  // a surplus element. An unknown member is skipped without being decoded as a verb, so the
  // content of "other" causes no error and what remains is the missing field.
  const ErrorCase cases[] = {
      {R"(["request"])", "invalid length 0, expected struct NodeRequest with 1 element"},
      {R"(["request",{"verb":"list_connections"},1])", "invalid length 2, expected 1 element in sequence"},
      {R"(["request",{"verb":"nope"},1])",
       "unknown variant `nope`, expected one of `list_connections`, `list_tables`, `list_columns`, "
       "`describe_table`, `query`, `list_filesystems`, `fs_ls`, `fs_du`, `fs_grep`"},
      {R"({"kind":"request"})", "missing field `verb`"},
      {R"({"kind":"request","verb":{"verb":"list_connections"},"verb":{"verb":"list_filesystems"}})",
       "duplicate field `verb`"},
      {R"({"kind":"request","other":{"verb":"bad"}})", "missing field `verb`"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_of(decode_kind(c.verb)), std::string("error: ") + c.error) << c.verb;

  // Array forms nest: the outer array carries the "request" tag and the inner one the verb's own
  // tag and fields.
  auto ok = decode_kind(R"(["request",["list_tables","pg"]])");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(fmt_node_request(*ok), R"(NodeRequest { verb: ListTables { connection_ref: "pg" } })");
  // Both tags come last here, so the decoder has to find a tag wherever it stands in the object.
  // The result must equal the one from the array form.
  auto tag_last = decode_kind(R"({"verb":{"connection_ref":"pg","verb":"list_tables"},"kind":"request"})");
  ASSERT_TRUE(tag_last) << tag_last.error();
  EXPECT_EQ(*tag_last, *ok);
}

TEST(NodeRequestForms, EnumsAndEscapes) {
  // Debug forms use the capitalised enumerator names, not the lower-case words accepted on the
  // wire.
  EXPECT_EQ(fmt_query_mode(QueryMode::Read), "Read");
  EXPECT_EQ(fmt_query_mode(QueryMode::Write), "Write");
  EXPECT_EQ(fmt_fs_sort(FsSort::Name), "Name");
  EXPECT_EQ(fmt_fs_sort(FsSort::Size), "Size");
  EXPECT_EQ(fmt_fs_sort(FsSort::Mtime), "Mtime");
  // Initialised in declaration order: filesystem_ref, path, pattern, glob, max_matches,
  // timeout_ms.
  FsGrep g{"r", "a\\b", "x\ty", std::string("\x01"), 1, 2};
  EXPECT_EQ(fmt_request_verb(g),
            R"(FsGrep { filesystem_ref: "r", path: "a\\b", pattern: "x\ty", glob: Some("\u{1}"), max_matches: 1, timeout_ms: 2 })");
}

}  // namespace

/*
 * Feeds JSON to the configuration decoders and compares the results and the exact error texts,
 * since these are what an operator sees. The first part calls the decoders directly, from text,
 * where an error ends in a line and column, and from a parsed value, where it has none. The
 * ConfigLoad tests then go through config::load: the fixture clears the program's variables and
 * points the data folder into a temporary one, and a test sets variables and writes files before
 * it loads. Loads are repeated within a test, and each one sees the files and variables as they
 * then stand.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "env_dir.hpp"
#include "file_checks.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "runtime/log.hpp"

namespace config = pellox_connect::config;
namespace json = pellox_channel::protocol::json;
namespace fs = std::filesystem;
namespace platform = pellox_connect::platform;
using config::Engine;
using config::QueryAccess;
using config::SqlServerAuth;
using pellox_testing::has_os_error;
using pellox_testing::ScopedEnv;
using pellox_testing::TempDir;
using pellox_testing::write_file;

namespace {

// Paths go into variables and into expected messages through this same conversion, so the two
// sides agree on every platform.
std::string text(const fs::path& p) { return platform::path_text(p); }

// Unknown-field errors list the keys in this order, which is also the order of the array form. A
// new key of the configuration has to be added here too.
const std::string kConfigKeys =
    "one of `url`, `enrollment_token`, `state_path`, `connections_path`, `connections`, `filesystems`, "
    "`features`, `j4`";

// 1-based column of the first occurrence of `needle` (+ offset) on a single-line text.
std::string col(const std::string& text, const std::string& needle, std::size_t offset = 0) {
  // find counts from 0 and columns from 1, hence the + 1. For the needle 'null' with offset 3 the
  // result is the column of the last 'l'. A needle that is absent gives npos, whose + 1 wraps to
  // 0, so the column comes out as the bare offset.
  return " at line 1 column " + std::to_string(text.find(needle) + 1 + offset);
}

// Builds the input for the decoders that take a parsed value. The text must be valid JSON. It uses
// EXPECT because gtest's ASSERT macros work only in functions returning void.
json::Value value_of(const std::string& text) {
  auto doc = json::Document::parse(text);
  EXPECT_TRUE(doc) << text;
  return json::Value::from(doc->root());
}

// Success becomes "<ok>", so an input that decodes unexpectedly shows up as a plain text mismatch.
std::string parse_error(const std::string& text) {
  auto r = config::parse_config_file(text);
  return r ? std::string("<ok>") : r.error();
}

// Columns are part of the contract. A wrong scalar is reported at its last character, an unknown
// or repeated key at its closing quote, and a container of the wrong type just before its opening
// bracket.
TEST(ConfigFile, DecodeErrorsCarryPositions) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The needle below starts at the closing quote of the second key, character 16 of this text, so
  // that is the expected column.
  const std::string dup = R"({"url":"a","url":"b"})";
  // The offset 9 is the length of `recursive`, which moves the column from its first letter to the
  // quote that closes it.
  const std::string fs_extra = R"({"filesystems":{"s":{"path":"/x","recursive":true}}})";
  // The address is judged once its string has been read whole, so the column is that of the
  // closing quote, five past the 'd'.
  const std::string listen = R"({"j4":{"listen":"db:80","token":"t"}})";
  // Unlike the optional keys at the top level, `tunnel` takes no null.
  const std::string tunnel = R"({"j4":{"tunnel":null}})";
  const std::string feature = R"({"features":["a",5]})";
  // The bracket is column 16, but it is not consumed before the type is refused, so the error
  // names column 15.
  const std::string map_type = R"({"connections":[]})";
  // For the nine nulls the arithmetic is 1 bracket, 8 times 4 letters and 8 commas, 41 characters;
  // the ninth null starts at 42 and is one element too many. Empty input has no character to point
  // at and gives column 0.
  const Case cases[] = {
      {R"({"URL":"x"})", "unknown field `URL`, expected " + kConfigKeys + " at line 1 column 6"},
      {dup, "duplicate field `url`" + col(dup, "\":\"b", 0)},
      {R"({"url":5})", "invalid type: integer `5`, expected a string at line 1 column 8"},
      {R"({"state_path":true})", "invalid type: boolean `true`, expected path string at line 1 column 18"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"\"x\"", "invalid type: string \"x\", expected struct ConfigFile at line 1 column 3"},
      {R"([null,null,null,null,null,null,null,null,null])", "trailing characters at line 1 column 42"},
      {fs_extra, "unknown field `recursive`, expected `path`" + col(fs_extra, "recursive\"", 9)},
      {R"({"filesystems":{"s":{"path":5}}})", "invalid type: integer `5`, expected path string at line 1 column 29"},
      {listen, "invalid socket address syntax" + col(listen, "db:80\"", 5)},
      {tunnel, "invalid type: null, expected a boolean" + col(tunnel, "null", 3)},
      {R"({"j4":{"extra":1}})",
       "unknown field `extra`, expected one of `base_path`, `engine_bin`, `listen`, `token`, `tunnel`, `env` at line 1 "
       "column 14"},
      {R"({"j4":{"env":null}})", "invalid type: null, expected a map at line 1 column 17"},
      {R"({"j4":{"env":{"A":1}}})", "invalid type: integer `1`, expected a string at line 1 column 19"},
      {R"({"j4":{"listen":5}})", "invalid type: integer `5`, expected socket address at line 1 column 17"},
      {feature, "invalid type: integer `5`, expected a string" + col(feature, "5")},
      {map_type, "invalid type: sequence, expected a map at line 1 column 15"},
      // The value is decoded before the text after it is looked at.
      {R"({"URL":"x"} x)", "unknown field `URL`, expected " + kConfigKeys + " at line 1 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
  // The same rule for a connections file: the bad kind is reported and the trailing x is not
  // reached. Column 32 is the closing brace of the connection, because its value is read to the
  // end before the kind is judged.
  auto connections = config::parse_connections(R"({"a":{"kind":"oracle","dsn":"x"}} x)");
  ASSERT_FALSE(connections);
  EXPECT_EQ(connections.error(),
            "unknown variant `oracle`, expected one of `postgres`, `sql_server`, `mysql` at line 1 column 32");
  EXPECT_EQ(config::parse_connections("{} x").error(), "trailing characters at line 1 column 4");
}

// The top level also decodes from an array, by position. No element may be left out; null stands
// for an absent one.
TEST(ConfigFile, ArrayFormNeedsAllEightElements) {
  auto empty = config::parse_config_file("[]");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().starts_with("invalid length 0, expected struct ConfigFile with 8 elements at line 1 column "))
      << empty.error();
  // Positions follow the key list: element 0 is the url, element 2 the state path and element 6
  // the features.
  auto full = config::parse_config_file(R"(["wss://x",null,"/s",null,null,null,["f"],null])");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->url, "wss://x");
  EXPECT_EQ(full->state_path, fs::path("/s"));
  EXPECT_EQ(full->features, std::vector<std::string>{"f"});
}

// An explicit null means the same as a missing key, and white space around the object is allowed,
// line ends included.
TEST(ConfigFile, EmptyObjectAndNullsGiveNothing) {
  for (const char* text : {"{}", R"({"url":null,"connections":null,"j4":null,"features":null})", " {}\n\t\r "}) {
    auto f = config::parse_config_file(text);
    ASSERT_TRUE(f) << f.error();
    // Names all eight keys of the file, so a new optional key should join this condition.
    EXPECT_FALSE(f->url || f->enrollment_token || f->state_path || f->connections_path || f->connections ||
                 f->filesystems || f->features || f->j4)
        << text;
  }
}

TEST(ConfigFile, ConnectionsDecode) {
  auto f = config::parse_config_file(R"({"connections":{
    "ss": {"kind":"sql_server","dsn":"Server=db"},
    "pg": {"dsn":"host=x","comment":"skipped","auth":{"mode":"windows"},"kind":"postgres"},
    "arr": ["sql_server","d",{"mode":"integrated"},"none"],
    "int": {"kind":"sql_server","dsn":"d","auth":{"mode":"integrated","user":"u"}},
    "win": {"kind":"sql_server","dsn":"d","auth":{"mode":2,"user":"u","password":"p"},"query":"write"},
    "my": ["mysql","mysql://x",{"write":null}],
    "dup": {"kind":"postgres","dsn":"first"},
    "dup": {"kind":"mysql","dsn":"second"},
    "": ["postgres","empty name"]
  }})");
  ASSERT_TRUE(f) << f.error();
  const auto& c = *f->connections;
  // Nine members are written, but "dup" appears twice and counts once.
  ASSERT_EQ(c.size(), 8u);
  // Without `query` a connection gets read access; that default holds for the other kinds below
  // too.
  EXPECT_EQ(c.at("ss"), (config::Connection{Engine::SqlServer, "Server=db", QueryAccess::Read, {}}));
  // The kind may come last, after members that depend on it. `auth` means nothing to postgres, so
  // its windows mode leaves the field at its default.
  EXPECT_EQ(c.at("pg"), (config::Connection{Engine::Postgres, "host=x", QueryAccess::Read, {}}));
  // By position a sql_server connection is kind, dsn, auth, query. The kinds without `auth` have
  // `query` in third place, as "my" shows.
  EXPECT_EQ(c.at("arr"),
            (config::Connection{Engine::SqlServer, "d", QueryAccess::None, {SqlServerAuth::Mode::Integrated, "", ""}}));
  // `user` is no part of integrated mode and does not make the decode fail.
  EXPECT_EQ(c.at("int").auth.mode, SqlServerAuth::Mode::Integrated);
  // A mode may be given as its index among sql, integrated and windows, counted from 0, so 2 is
  // windows.
  EXPECT_EQ(c.at("win"),
            (config::Connection{Engine::SqlServer, "d", QueryAccess::Write, {SqlServerAuth::Mode::Windows, "u", "p"}}));
  // An access level may also be written as a map with that level as its single key and null as its
  // value.
  EXPECT_EQ(c.at("my"), (config::Connection{Engine::MySql, "mysql://x", QueryAccess::Write, {}}));
  // The later entry replaces the earlier one whole: the engine changes along with the dsn, nothing
  // is merged.
  EXPECT_EQ(c.at("dup"), (config::Connection{Engine::MySql, "second", QueryAccess::Read, {}}));
  // The empty string is a valid connection name.
  EXPECT_EQ(c.at("").dsn, "empty name");
}

// The same cases through both entry points: from a file (positioned past the connection's
// value) and from a parsed value (no position).
TEST(Connection, ErrorsFromTextAndFromValue) {
  struct Case {
    std::string connection;
    std::string error;
  };
  // The lengths in the array errors do not count the tag in front: ["postgres"] has length 0, and
  // four elements are reported as 3. The expected texts carry no position, as the loop adds one
  // for the text decoder.
  const Case cases[] = {
      {R"({"dsn":"x"})", "missing field `kind`"},
      {R"({"kind":"oracle","dsn":"x"})", "unknown variant `oracle`, expected one of `postgres`, `sql_server`, `mysql`"},
      {R"({"kind":0,"dsn":"x"})", "invalid type: integer `0`, expected variant identifier"},
      {R"({"kind":"mysql"})", "missing field `dsn`"},
      {R"({"kind":"mysql","dsn":null})", "invalid type: null, expected a string"},
      {R"({"kind":"postgres","dsn":"x","query":null})", "invalid type: null, expected string or map"},
      {R"({"kind":"postgres","dsn":"x","query":"admin"})", "unknown variant `admin`, expected one of `none`, `read`, `write`"},
      {R"({"kind":"postgres","dsn":"x","query":{"read":null,"write":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"kind":"postgres","dsn":"x","query":5})", "invalid type: integer `5`, expected string or map"},
      {R"({"kind":"sql_server","dsn":"x","auth":null})", "invalid type: null, expected internally tagged enum SqlServerAuth"},
      {R"({"kind":"sql_server","dsn":"x","auth":{"mode":"windows","user":"u"}})", "missing field `password`"},
      {R"({"kind":"sql_server","dsn":"x","auth":{"user":"u"}})", "missing field `mode`"},
      {R"({"kind":"sql_server","dsn":"x","auth":{"mode":3}})",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"kind":"sql_server","dsn":"x","auth":{"mode":"kerberos"}})",
       "unknown variant `kerberos`, expected one of `sql`, `integrated`, `windows`"},
      {R"({"kind":"sql_server","dsn":"x","auth":["sql",1]})", "invalid length 1, expected 0 elements in sequence"},
      {R"(["postgres"])", "invalid length 0, expected struct variant Connection::Postgres with 2 elements"},
      {R"(["postgres","d","read","x"])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["sql_server","d",["windows","u"]])",
       "invalid length 1, expected struct variant SqlServerAuth::Windows with 2 elements"},
      {R"("postgres")", "invalid type: string \"postgres\", expected internally tagged enum Connection"},
  };
  for (const auto& c : cases) {
    const std::string file = R"({"connections":{"a":)" + c.connection + "}}";
    // The column of the last character of the connection's value. The prefix is 20 characters
    // long, so the 11 characters of the first case end at column 31.
    const std::size_t end = std::string(R"({"connections":{"a":)").size() + c.connection.size();
    EXPECT_EQ(parse_error(file), c.error + " at line 1 column " + std::to_string(end)) << file;

    // The same input without a text behind it must give the same message with nothing appended. A
    // change to one decoder's wording has to be made in both.
    auto from_value = config::connection_from_value(value_of(c.connection));
    ASSERT_FALSE(from_value) << c.connection;
    EXPECT_EQ(from_value.error(), c.error) << c.connection;
  }
  // Only text can repeat a member; a parsed value keeps the last one.
  const std::string twice = R"({"connections":{"a":{"kind":"postgres","kind":"postgres","dsn":"x"}}})";
  // Two closing braces follow the one that ends the connection, so its column is the text's length
  // minus 2.
  EXPECT_EQ(parse_error(twice), "duplicate field `kind` at line 1 column " + std::to_string(twice.size() - 2));
}

// A member spelt like a key but for case, '-' or '_' would be skipped and change what the
// connection allows ("Query": "none" read as read access): refused, naming the key, from text and
// from a parsed value (a push) alike.
TEST(Connection, MembersSpeltLikeAKeyAreRefused) {
  // Each pair is a connection and the part of the message that names the wrong member and the key
  // it resembles.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"kind":"postgres","dsn":"x","Query":"none"})", "`Query`, did you mean `query`?"},
      {R"({"kind":"postgres","DSN":"x"})", "`DSN`, did you mean `dsn`?"},
      {R"({"Kind":"postgres","dsn":"x"})", "`Kind`, did you mean `kind`?"},
      {R"({"kind":"sql_server","dsn":"x","_auth":{"mode":"sql"}})", "`_auth`, did you mean `auth`?"},
      {R"({"kind":"mysql","dsn":"x","query-":"write"})", "`query-`, did you mean `query`?"},
      // On a kind that has no such key, too: it is a key of connections.
      {R"({"kind":"postgres","dsn":"x","AUTH":{}})", "`AUTH`, did you mean `auth`?"},
  };
  for (const auto& [connection, named] : cases) {
    const std::string error =
        "unknown field " + named + " (keys are matched exactly; this one would be skipped)";
    const std::string file = R"({"connections":{"a":)" + connection + "}}";
    // The position is again the end of the connection's value, not the member itself, as the two
    // braces after it show.
    EXPECT_EQ(parse_error(file), error + " at line 1 column " + std::to_string(file.size() - 2)) << file;
    auto from_value = config::connection_from_value(value_of(connection));
    ASSERT_FALSE(from_value) << connection;
    EXPECT_EQ(from_value.error(), error);
  }
}

// Other members no key of the connection's kind reads are skipped and named, per connection.
TEST(Connection, SkippedMembersAreNamed) {
  // The list is an optional second argument; other tests call the same function without it.
  std::vector<config::SkippedMember> skipped;
  auto map = config::parse_connections(R"({
    "pg": {"kind":"postgres","dsn":"x","comment":"c","auth":{"mode":"sql"},"comment":"again"},
    "ss": {"kind":"sql_server","dsn":"x","auth":{"mode":"sql"},"query":"none"},
    "arr": ["mysql","m"],
    "dup": {"kind":"postgres","dsn":"first","old":1},
    "dup": {"kind":"postgres","dsn":"second","new":1}
  })", &skipped);
  ASSERT_TRUE(map) << map.error();
  // "dup" comes before "pg" although the text has them the other way round, which is the order of
  // their names; within "pg" the members keep the order of the text. A repeated member is named
  // once, and "old" is gone together with the first "dup" it stood in. The `auth` of "ss" is read,
  // so it is not listed.
  EXPECT_EQ(skipped, (std::vector<config::SkippedMember>{{"dup", "new"}, {"pg", "comment"}, {"pg", "auth"}}));

  std::vector<std::string> members;
  // Here the list holds bare member names, since a single value comes without its connection's
  // name.
  ASSERT_TRUE(config::connection_from_value(value_of(R"({"kind":"mysql","dsn":"x","ssl":true})"), &members));
  EXPECT_EQ(members, std::vector<std::string>{"ssl"});

  auto file = config::parse_config_file(R"({"connections":{"a":{"kind":"postgres","dsn":"x","tls":1}}})");
  ASSERT_TRUE(file) << file.error();
  // The whole-file decoder has no list argument; it returns the skipped members inside its result.
  EXPECT_EQ(file->skipped_members, (std::vector<config::SkippedMember>{{"a", "tls"}}));
}

// PowerShell 5.1 and older Notepad start a UTF-8 file with a byte order mark: skipped, and error
// positions count from after it.
TEST(ConfigFile, ByteOrderMarkIsSkipped) {
  const std::string bom = "\xEF\xBB\xBF";
  auto f = config::parse_config_file(bom + R"({"url":"u"})");
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->url, "u");
  // Both texts must report column 8. Counting the mark's three bytes would send an operator to the
  // wrong place.
  EXPECT_EQ(parse_error(bom + R"({"url":1})"), parse_error(R"({"url":1})"));
  auto c = config::parse_connections(bom + R"({"a":["postgres","d"]})");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->at("a").dsn, "d");
  // Only at the start.
  EXPECT_NE(parse_error(" " + bom + "{}"), "<ok>");
}

// With just kind and dsn given, the trailing elements take the same defaults as absent members of
// an object.
TEST(Connection, ArrayFormDefaults) {
  auto c = config::connection_from_value(value_of(R"(["postgres","host=db"])"));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(*c, (config::Connection{Engine::Postgres, "host=db", QueryAccess::Read, {}}));
  auto s = config::connection_from_value(value_of(R"(["sql_server","d"])"));
  ASSERT_TRUE(s) << s.error();
  // Sql Server with no `auth` means sql mode, which is also what a default-made SqlServerAuth
  // holds.
  EXPECT_EQ(s->auth.mode, SqlServerAuth::Mode::Sql);
}

TEST(FilesystemRoot, FromValue) {
  struct Case {
    std::string value;
    std::string error;  // empty: decodes to /x
  };
  // When two things are wrong the first element decides: [5,"/y"] is refused for the type of the
  // 5, not for its length.
  const Case cases[] = {
      {R"({"path":"/x"})", ""},
      {R"(["/x"])", ""},
      {R"({"path":"/x","recursive":true})", "unknown field `recursive`, expected `path`"},
      {R"({})", "missing field `path`"},
      {R"({"path":5})", "invalid type: integer `5`, expected path string"},
      {R"({"path":null})", "invalid type: null, expected path string"},
      {R"([])", "invalid length 0, expected struct FilesystemRoot with 1 element"},
      {R"(["/x","/y"])", "invalid length 2, expected fewer elements in array"},
      {R"([5,"/y"])", "invalid type: integer `5`, expected path string"},
      {R"("x")", "invalid type: string \"x\", expected struct FilesystemRoot"},
  };
  for (const auto& c : cases) {
    // Decoding does not look at the disk, so /x need not exist on the machine that runs this.
    auto r = config::filesystem_root_from_value(value_of(c.value));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.value << ": " << r.error();
      EXPECT_EQ(r->path, fs::path("/x"));
    } else {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error(), c.error) << c.value;
    }
  }
  // The text decoder words the extra element differently from the value decoder above: it stops
  // after the path it wants and reports what follows. Column 27 is the quote that opens "/y".
  EXPECT_EQ(parse_error(R"({"filesystems":{"s":["/x","/y"]}})"), "trailing characters at line 1 column 27");
}

TEST(J4Config, DefaultsAndSocketAddresses) {
  auto empty = config::parse_config_file(R"({"j4":{}})");
  ASSERT_TRUE(empty) << empty.error();
  ASSERT_TRUE(empty->j4);
  // An empty section must equal a default-made one, so the defaults live in the struct and the
  // decoder adds none of its own. The tunnel is on by default.
  EXPECT_EQ(*empty->j4, config::J4Config{});
  EXPECT_TRUE(empty->j4->tunnel);

  // Unlike the top level, this array may stop early; elements 0 to 2 are base_path, engine_bin and
  // listen.
  auto arr = config::parse_config_file(R"({"j4":["/b",null,"[::1]:8080"]})");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->j4->base_path, fs::path("/b"));
  // The address is checked while decoding but kept as the text that was written.
  EXPECT_EQ(arr->j4->listen, "[::1]:8080");

  auto env = config::parse_config_file(R"({"j4":{"env":{"A":"1","A":"2"},"tunnel":false}})");
  ASSERT_TRUE(env) << env.error();
  // Inside a map a repeated key takes the last value, whereas a repeated key of the configuration
  // itself is an error.
  EXPECT_EQ(env->j4->env.at("A"), "2");
  EXPECT_FALSE(env->j4->tunnel);

  // The accepted forms include the highest port, an IPv6 zone index and an IPv4-mapped address.
  for (const char* good : {"127.0.0.1:80", "0.0.0.0:65535", "[::]:1", "[fe80::1]:443", "[fe80::1%3]:443",
                           "[::ffff:1.2.3.4]:80"}) {
    EXPECT_TRUE(config::parse_config_file(std::string(R"({"j4":{"listen":")") + good + "\"}}")) << good;
  }
  // Whatever the system's own parser would also take: a short or octal IPv4 form, a port inside
  // the brackets.
  for (const char* bad : {"localhost:80", "127.0.0.1", "127.0.0.1:65536", "::1:80", "1.2.3:80", "[::1]", "1.2.3.4:",
                          "127.1:80", "010.0.0.1:80", "0x7f.0.0.1:80", "[[::1]:80]:80", "[::ffff:01.2.3.4]:80"}) {
    auto r = config::parse_config_file(std::string(R"({"j4":{"listen":")") + bad + "\"}}");
    ASSERT_FALSE(r) << bad;
    // The column depends on the length of the address, so the comparison stops after the line
    // number.
    EXPECT_TRUE(r.error().starts_with("invalid socket address syntax at line 1")) << r.error();
  }
}

TEST(ParseFeatures, SplitsAndTrimsUnicodeSpace) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
  };
  // The first text splits at its commas into " fs:extra ", " beta " and an empty piece; the first
  // two are trimmed and the last is dropped. Duplicates and order are kept, and a semicolon is an
  // ordinary character. Trimming goes by whole characters, so the two-byte accented letter
  // survives while the two-byte no-break space goes.
  const Case cases[] = {
      {" fs:extra , beta ,", {"fs:extra", "beta"}},
      {"", {}},
      {",,, ,", {}},
      {"a,a", {"a", "a"}},
      {"\xE3\x80\x80x\xC2\xA0,\t\ny\xE2\x80\xA8", {"x", "y"}},  // ideographic space, no-break space, line separator
      {"a;b", {"a;b"}},
      {"caf\xC3\xA9 ", {"caf\xC3\xA9"}},
  };
  for (const auto& c : cases) EXPECT_EQ(config::parse_features(c.text), c.names) << c.text;
}

// ----- config::load ---------------------------------------------------------------------------

class ConfigLoad : public ::testing::Test {
 protected:
  // Whatever the shell that runs the tests has set must not leak in, as a variable beats the file.
  // A new variable read by config::load belongs in this list.
  void SetUp() override {
    for (const char* v : {"PELLOX_CONNECT_CONFIG", "PELLOX_CONNECT_URL", "PELLOX_CONNECT_ENROLLMENT_TOKEN",
                          "PELLOX_CONNECT_STATE_PATH", "PELLOX_CONNECT_CONNECTIONS_PATH", "PELLOX_CONNECT_FEATURES"}) {
      env.unset(v);
    }
    // The data folder is derived from this variable, which keeps the machine's real configuration
    // out of the tests.
    env.set("ProgramData", text(dir / "data"));
  }
  // Where the loader looks for its files by default, below the ProgramData value set above.
  fs::path data(const std::string& name) const { return dir / "data" / "PelloxConnect" / name; }
  void config_json(const std::string& text) const { write_file(data("config.json"), text); }
  // Runs a new load per call, so it reflects the files and variables at that moment. "<ok>" again
  // stands for success.
  std::string load_error() const {
    auto r = config::load();
    return r ? std::string("<ok>") : r.error();
  }

  // Members are destroyed in reverse order, so the environment goes before the folder its
  // variables point into.
  TempDir dir;
  ScopedEnv env;
};

TEST_F(ConfigLoad, EnvironmentAloneWithoutConfigFile) {
  // The url is the one setting without a default; with it given, a missing config.json is no
  // error.
  env.set("PELLOX_CONNECT_URL", "wss://cp.example/ws");
  auto c = config::load();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->url, "wss://cp.example/ws");
  EXPECT_FALSE(c->enrollment_token);
  // With no state path from either source, the state file lands in the data folder.
  EXPECT_EQ(c->state_path, data("state.json"));
  EXPECT_TRUE(c->connections.empty());
  EXPECT_TRUE(c->filesystems.empty());
  EXPECT_TRUE(c->features.empty());
  EXPECT_FALSE(c->j4);

  // The data folder's connections.json is picked up when present.
  write_file(data("connections.json"), R"({"pg":["postgres","host=db"]})");
  auto with = config::load();
  ASSERT_TRUE(with) << with.error();
  EXPECT_EQ(with->connections.at("pg").dsn, "host=db");
}

TEST_F(ConfigLoad, EnvironmentBeatsFile) {
  // First the file alone, to prove that its values arrive; otherwise the override below would show
  // nothing.
  config_json(R"({"url":"wss://file","enrollment_token":"file-token","state_path":"file-state",
                  "features":["from-file"]})");
  auto file_only = config::load();
  ASSERT_TRUE(file_only) << file_only.error();
  EXPECT_EQ(file_only->url, "wss://file");
  EXPECT_EQ(file_only->enrollment_token, "file-token");
  EXPECT_EQ(file_only->state_path, fs::path("file-state"));  // relative stays relative
  EXPECT_EQ(file_only->features, std::vector<std::string>{"from-file"});

  env.set("PELLOX_CONNECT_URL", "");
  env.set("PELLOX_CONNECT_ENROLLMENT_TOKEN", "env-token");
  env.set("PELLOX_CONNECT_STATE_PATH", "");
  env.set("PELLOX_CONNECT_FEATURES", "");
  auto c = config::load();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->url, "");
  EXPECT_EQ(c->enrollment_token, "env-token");
  EXPECT_EQ(c->state_path, fs::path(""));
  // The empty variable parses to no features and so switches off those of the file.
  EXPECT_TRUE(c->features.empty());

  env.set("PELLOX_CONNECT_FEATURES", " a , b ,");
  // The variable replaces the file's list and is split by the rules of parse_features; "from-file"
  // does not reappear.
  EXPECT_EQ(config::load()->features, (std::vector<std::string>{"a", "b"}));
}

TEST_F(ConfigLoad, EmptyStatePathInFileIsKept) {
  config_json(R"({"url":"u","state_path":""})");
  // An empty path is a value, not an absent one, so the default state.json in the data folder does
  // not step in.
  EXPECT_EQ(config::load()->state_path, fs::path(""));
}

TEST_F(ConfigLoad, ConfigFileErrors) {
  // No config.json exists at this point. A missing default file is passed over, and the load fails
  // at the url instead.
  EXPECT_EQ(load_error(), "PELLOX_CONNECT_URL not set and no `url` in config file");

  const auto missing = dir / "nowhere.json";
  env.set("PELLOX_CONNECT_CONFIG", text(missing));
  // A file named by the variable must exist, unlike the default one.
  EXPECT_EQ(load_error(), "config file not found: " + text(missing));
  env.set("PELLOX_CONNECT_CONFIG", "");
  // Set but empty is still a named file, with an empty path; the loader does not return to the
  // default place.
  EXPECT_EQ(load_error(), "config file not found: ");
  env.set("PELLOX_CONNECT_CONFIG", text(dir.path()));
  // The system's own error text differs between platforms, so the helper is given the fixed prefix
  // and the expected kind of error.
  EXPECT_TRUE(has_os_error(load_error(), "read config file '" + text(dir.path()) + "': ", pellox_testing::kFolderInTheWay));

  const auto latin1 = dir / "latin1.json";
  // 0xE9 is an accented e in Latin-1, but in UTF-8 it begins a three-byte sequence and the quote
  // after it cannot continue one. The failure counts as one of reading, before any JSON is parsed.
  write_file(latin1, "{\"url\":\"caf\xe9\"}");
  env.set("PELLOX_CONNECT_CONFIG", text(latin1));
  EXPECT_EQ(load_error(), "read config file '" + text(latin1) + "': stream did not contain valid UTF-8");

  const auto trailing = dir / "trailing.json";
  write_file(trailing, "{} x");
  env.set("PELLOX_CONNECT_CONFIG", text(trailing));
  // Decoder errors keep their position and gain the file's path in front, so the operator knows
  // which file to open.
  EXPECT_EQ(load_error(), "parse config file '" + text(trailing) + "': trailing characters at line 1 column 4");
}

// A FIFO (on Windows a named pipe), a device, or a file past the read cap where a configuration
// file belongs fails the load with that file's read error; it never waits on the FIFO nor reads
// without end.
TEST_F(ConfigLoad, FilesThatAreNotRegularFailTheirRead) {
  // With the url supplied, its absence cannot be what makes a load fail below.
  env.set("PELLOX_CONNECT_URL", "u");
  struct Bad {
    fs::path path;
    std::string why;
  };
  const auto big = dir / "big.json";
  // One byte over the cap, the closest size that must be refused. A sparse file gives that size
  // without 64 MiB of data being written.
  pellox_testing::write_sparse_file(big, platform::kMaxReadBytes + 1);
  std::vector<Bad> bad{{big, "larger than the 64 MiB limit"}};
#ifdef _WIN32
  pellox_testing::NamedPipe pipe;
  bad.push_back({pipe.path(), "not a regular file"});
  bad.push_back({"NUL", "not a regular file"});
  // A load can only wait on the pipe.
  auto load = [&](const fs::path&) { return pellox_testing::without_blocking_on(pipe, [&] { return load_error(); }); };
  // No pipe or device can stand at a file's name in a folder: the default places get the large file.
  auto place_bad = [&](const fs::path& at) { fs::rename(big, at); };
  const std::string place_why = "larger than the 64 MiB limit";
#else
  const auto fifo = dir / "fifo";
  pellox_testing::make_fifo(fifo);
  // The device is reached through a link, so the check has to judge what the link leads to and not
  // the link itself. Reading /dev/zero has no end.
  fs::create_symlink("/dev/zero", dir / "zero");
  bad.push_back({fifo, "not a regular file"});
  bad.push_back({dir / "zero", "not a regular file"});
  // A load can only wait on a FIFO at `path`.
  auto load = [&](const fs::path& path) {
    return pellox_testing::without_blocking_on(path, [&] { return load_error(); });
  };
  // Here a FIFO can stand at the default names, so the expected reason differs from the Windows
  // branch.
  auto place_bad = [&](const fs::path& at) { pellox_testing::make_fifo(at); };
  const std::string place_why = "not a regular file";
#endif
  // Each bad file is tried in both roles, first as the configuration and then as the connections
  // file.
  for (const auto& b : bad) {
    env.set("PELLOX_CONNECT_CONFIG", text(b.path));
    EXPECT_EQ(load(b.path), "read config file '" + text(b.path) + "': " + b.why);
    // Dropped before the second role, or the load would stop at the configuration file again and
    // not get to the connections.
    env.unset("PELLOX_CONNECT_CONFIG");
    env.set("PELLOX_CONNECT_CONNECTIONS_PATH", text(b.path));
    EXPECT_EQ(load(b.path), "read connections file '" + text(b.path) + "': " + b.why);
    env.unset("PELLOX_CONNECT_CONNECTIONS_PATH");
  }
  // The default places too.
  fs::create_directories(data("config.json").parent_path());
  // Has to follow the loop: on Windows this moves the large file away, and the loop still needs it
  // under its first name.
  place_bad(data("config.json"));
  EXPECT_EQ(load(data("config.json")), "read config file '" + text(data("config.json")) + "': " + place_why);
  // The same file changes roles. A rename does not open it, so nothing waits on the FIFO, and the
  // now missing config.json is no error, which lets the load get as far as the connections.
  fs::rename(data("config.json"), data("connections.json"));
  EXPECT_EQ(load(data("connections.json")),
            "read connections file '" + text(data("connections.json")) + "': " + place_why);
}

TEST_F(ConfigLoad, ConnectionSources) {
  const std::string both_text =
      "config file sets both `connections` (inline) and `connections_path`; keep exactly one \xE2\x80\x94 move the "
      "map into config.json and drop `connections_path`";
  // The inline map is empty and the named file does not exist, yet the conflict is what gets
  // reported: it depends on the keys being there, not on their content.
  config_json(R"({"url":"u","connections":{},"connections_path":"x.json"})");
  EXPECT_EQ(load_error(), both_text);
  env.set("PELLOX_CONNECT_CONNECTIONS_PATH", text(dir / "env.json"));
  // The variable would win over either source, but it does not excuse a file that sets both.
  EXPECT_EQ(load_error(), both_text);

  // The variable wins over the inline map; a missing named file is an error.
  config_json(R"({"url":"u","connections":{"inline":["postgres","i"]}})");
  EXPECT_TRUE(has_os_error(load_error(), "read connections file '" + text(dir / "env.json") + "': ",
                           pellox_testing::kNoSuchFile));
  write_file(dir / "env.json", R"({"env":["mysql","m"]})");
  auto c = config::load();
  ASSERT_TRUE(c) << c.error();
  // One entry, so the inline map was replaced and not merged with the file's.
  EXPECT_EQ(c->connections.size(), 1u);
  EXPECT_TRUE(c->connections.count("env"));
  env.unset("PELLOX_CONNECT_CONNECTIONS_PATH");
  // The inline map was left in config.json all along and applies again once the variable is gone.
  EXPECT_TRUE(config::load()->connections.count("inline"));

  // connections_path is used as given (relative to the working directory).
  const auto cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is changed just for the one load.
  fs::current_path(dir.path());
  config_json(R"({"url":"u","connections_path":"env.json"})");
  auto relative = config::load();
  // Restored before the ASSERT, which returns from the test on failure and would leave later tests
  // in a temporary folder.
  fs::current_path(cwd);
  ASSERT_TRUE(relative) << relative.error();
  EXPECT_TRUE(relative->connections.count("env"));

  // A broken default connections.json fails the load.
  config_json(R"({"url":"u"})");
  // The default file may be absent, but once it is there it has to decode. Column 0 is expected
  // because the opening bracket is refused before it is consumed.
  write_file(data("connections.json"), "[]");
  EXPECT_EQ(load_error(), "parse connections file '" + text(data("connections.json")) +
                              "': invalid type: sequence, expected a map at line 1 column 0");
}

TEST_F(ConfigLoad, OverrideReplacesWholeMaps) {
  config_json(R"({"url":"u","connections":{"op":["postgres","x"]},"filesystems":{"share":{"path":"/srv"}}})");
  // An empty map is still a map: it takes away the operator's connections. `filesystems` is absent
  // here, so the operator's share stays.
  write_file(data("config.override.json"), R"({"connections":{}})");
  // Must exist before the load, since the log event is written during it.
  pellox_channel::log::Capture capture;
  auto c = config::load();
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(c->connections.empty());
  EXPECT_EQ(c->filesystems.at("share").path, fs::path("/srv"));
  const auto events = capture.events();
  // One event in all; a second log line during a load like this would break the test.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, pellox_channel::log::Level::Info);
  EXPECT_EQ(events[0].target, "pellox_connect::config");
  EXPECT_EQ(events[0].message,
            "remote local-config override is active (state-dir config.override.json wins over /etc; "
            "`pellox-connect local-config clear` reverts)");
  // The fields tell which maps the override supplies, as text and not as booleans.
  EXPECT_EQ(events[0].fields, (std::vector<std::pair<std::string, std::string>>{{"connections", "true"},
                                                                                {"filesystems", "false"}}));

  // The operator's maps are still read, and their errors still count.
  config_json(R"({"url":"u"})");
  write_file(data("connections.json"), "{");
  // The override is still in place and its connections would win, yet the broken operator file
  // fails the load.
  EXPECT_TRUE(load_error().starts_with("parse connections file '")) << load_error();
}

// Each skipped member is named at load by one WARN; those of a map the override replaced are not.
TEST_F(ConfigLoad, SkippedMembersAreLoggedForTheMapInUse) {
  config_json(R"({"url":"u","connections":{"main":{"kind":"postgres","dsn":"x","comment":"c"}}})");
  {
    pellox_channel::log::Capture capture;
    auto c = config::load();
    ASSERT_TRUE(c) << c.error();
    // The loaded configuration carries the same list that is logged, for callers that want it
    // later.
    EXPECT_EQ(c->skipped_members, (std::vector<config::SkippedMember>{{"main", "comment"}}));
    const auto events = capture.events();
    // Nothing else may be logged in this load: no override file exists yet, so its notice is
    // absent.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, pellox_channel::log::Level::Warn);
    EXPECT_EQ(events[0].target, "pellox_connect::config");
    EXPECT_EQ(events[0].message, "connection member is no key of its kind; skipped");
    EXPECT_EQ(events[0].fields,
              (std::vector<std::pair<std::string, std::string>>{{"connection", "main"}, {"member", "comment"}}));
  }
  // The override brings its own connections with a skipped member of their own. "main" still has
  // its `comment` in config.json, but that map is not in use, so the list names just "pushed".
  write_file(data("config.override.json"), R"({"connections":{"pushed":{"kind":"mysql","dsn":"m","note":1}}})");
  auto c = config::load();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->skipped_members, (std::vector<config::SkippedMember>{{"pushed", "note"}}));
  // Without this the override's connections would hide the file that is written next.
  fs::remove(data("config.override.json"));

  // A connections file with a byte order mark, and with a member spelt like a key.
  config_json(R"({"url":"u"})");
  write_file(data("connections.json"), "\xEF\xBB\xBF" R"({"main":{"kind":"postgres","dsn":"x","junk":0}})");
  auto from_file = config::load();
  ASSERT_TRUE(from_file) << from_file.error();
  EXPECT_EQ(from_file->skipped_members, (std::vector<config::SkippedMember>{{"main", "junk"}}));
  write_file(data("connections.json"), R"({"main":{"kind":"postgres","dsn":"x","Query":"none"}})");
  // Column 52 is the brace that closes "main". The mistake is an error here and not a warning,
  // because skipping it would turn "none" into read access.
  EXPECT_TRUE(load_error().ends_with("unknown field `Query`, did you mean `query`? (keys are matched exactly; this one "
                                     "would be skipped) at line 1 column 52"))
      << load_error();
}

TEST_F(ConfigLoad, J4Checks) {
  struct Case {
    std::string j4;
    std::string error;  // empty: passes
  };
  // A token of white space counts as empty, the ideographic space included; the raw string leaves
  // its escape for the JSON decoder to resolve. With a listener and a token, the tunnel may be
  // off.
  const Case cases[] = {
      {"{}", ""},
      {R"({"tunnel":false})", "config `j4` disables the tunnel and sets no `listen`; the node would be unreachable"},
      {R"({"listen":"127.0.0.1:9000","token":" \u3000\t"})",
       "config `j4.listen` is set but `j4.token` is empty; the plain listener must be bearer-gated"},
      {R"({"listen":"127.0.0.1:9000"})",
       "config `j4.listen` is set but `j4.token` is empty; the plain listener must be bearer-gated"},
      {R"({"listen":"127.0.0.1:9000","token":"s3cret","tunnel":false})", ""},
  };
  for (const auto& c : cases) {
    config_json(R"({"url":"u","j4":)" + c.j4 + "}");
    // An empty expected error stands for a load that succeeds, which load_error reports as "<ok>".
    EXPECT_EQ(load_error(), c.error.empty() ? "<ok>" : c.error) << c.j4;
  }
  // Steps fail in order: the missing url is reported before the j4 section.
  config_json(R"({"j4":{"tunnel":false}})");
  // This section would fail by itself, as the second case above shows.
  EXPECT_EQ(load_error(), "PELLOX_CONNECT_URL not set and no `url` in config file");
}

}  // namespace

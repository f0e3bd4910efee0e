/*
 * Runs the stored local-config override against a real file: a push is validated and written, a
 * load parses the file and converts its entries, a summary counts them, and a clear deletes the
 * file. The fixture points ProgramData at a temporary folder, so the guard functions share no
 * state but that one file. A refused push leaves the file as it was, while a load that finds text
 * it cannot parse or convert logs one warning and deletes it. Tests that count log events start
 * their capture before the load they judge.
 */
#include "config/local_config_guard.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "env_dir.hpp"
#include "file_checks.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "runtime/log.hpp"

namespace guard = pellox_connect::local_config_guard;
namespace json = pellox_channel::protocol::json;
namespace fs = std::filesystem;
namespace platform = pellox_connect::platform;
using pellox_testing::has_os_error;
using pellox_testing::read_file;
using pellox_testing::ScopedEnv;
using pellox_testing::TempDir;
using pellox_testing::write_file;

namespace {

std::string text(const fs::path& p) { return platform::path_text(p); }

// The text must be a JSON object: std::get throws for any other kind of value.
json::Object object_of(const std::string& text) {
  auto doc = json::Document::parse(text);
  EXPECT_TRUE(doc) << text;
  return std::get<json::Object>(json::Value::from(doc->root()).v);
}

class LocalConfig : public ::testing::Test {
 protected:
  // The guard derives its path from ProgramData, so this has to be set before a test calls it.
  void SetUp() override { env.set("ProgramData", text(dir / "data")); }
  fs::path file() const { return dir / "data" / "PelloxConnect" / "config.override.json"; }

  // Members are destroyed in reverse order, so env goes first and the folder it points into goes
  // last.
  TempDir dir;
  ScopedEnv env;
};

TEST_F(LocalConfig, NothingStored) {
  pellox_channel::log::Capture capture;
  EXPECT_EQ(guard::override_path(), file());
  EXPECT_FALSE(guard::load());
  EXPECT_FALSE(guard::summary());
  // The result has two levels: the outer one tells whether clear failed, the inner one whether
  // there was a file to remove. A missing file is therefore a success holding false.
  auto cleared = guard::clear();
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(*cleared);
  EXPECT_TRUE(capture.events().empty());
}

// An override that cannot be read (a folder, a file past the read cap; on POSIX a FIFO or a
// device) is no override: nothing logged, nothing deleted, and the load does not wait on it.
TEST_F(LocalConfig, AFileThatIsNotRegularIsNoOverride) {
  pellox_channel::log::Capture capture;
  auto none = [] { return !guard::load() && !guard::summary(); };
  // This creates the parent folders too. The remove below takes away only the last level, so the
  // later cases find the parent in place.
  fs::create_directories(file());
  EXPECT_TRUE(none());
  EXPECT_TRUE(fs::is_directory(file()));
  fs::remove(file());
  pellox_testing::write_sparse_file(file(), platform::kMaxReadBytes + 1);
  EXPECT_TRUE(none());
  // The unchanged size shows that the file was neither truncated nor replaced.
  EXPECT_EQ(fs::file_size(file()), platform::kMaxReadBytes + 1);
  fs::remove(file());
#ifndef _WIN32
  pellox_testing::make_fifo(file());
  // Opening a FIFO for reading normally blocks until a writer comes. The outer result is empty if
  // the call waited, and the inner bool tells whether an override was found.
  auto loaded = pellox_testing::without_blocking_on(file(), [] { return guard::load().has_value(); });
  ASSERT_TRUE(loaded) << "load waited on the FIFO";
  EXPECT_FALSE(*loaded);
  auto summarised = pellox_testing::without_blocking_on(file(), [] { return guard::summary().has_value(); });
  ASSERT_TRUE(summarised) << "summary waited on the FIFO";
  EXPECT_FALSE(*summarised);
  EXPECT_TRUE(fs::is_fifo(file()));
  fs::remove(file());
  // The link leads to a device that never reaches end of file, so reading it to the end would not
  // finish. The check after the load looks at the link itself, which must survive.
  fs::create_symlink("/dev/zero", file());
  EXPECT_FALSE(guard::load());
  EXPECT_TRUE(fs::is_symlink(file()));
#endif
  EXPECT_TRUE(capture.events().empty());
}

TEST_F(LocalConfig, PushCreatesFolderAndWritesExactBytes) {
  // The JSON text holds two backslashes, which decode to one in the value. Encoding doubles it
  // again in the file, hence the four in the C++ literal below, and the loaded path has one.
  ASSERT_TRUE(guard::apply_push(std::nullopt, object_of(R"({"shares":{"path":"D:\\exports"}})")));
  EXPECT_EQ(read_file(file()),
            "{\n"
            "  \"filesystems\": {\n"
            "    \"shares\": {\n"
            "      \"path\": \"D:\\\\exports\"\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_TRUE(pellox_testing::only_connector_accounts_may_open(file()));  // entries may hold passwords
  // The bytes go to a sibling file that is renamed over the target, so no sibling may be left
  // after a successful push.
  EXPECT_FALSE(fs::exists(platform::temp_sibling(file())));

  auto loaded = guard::load();
  ASSERT_TRUE(loaded);
  // A section the push did not carry stays absent after the round trip, which is not the same as
  // being present and empty.
  EXPECT_FALSE(loaded->connections);
  ASSERT_TRUE(loaded->filesystems);
  EXPECT_EQ(loaded->filesystems->at("shares").path, fs::path("D:\\exports"));
}

TEST_F(LocalConfig, FileKeepsOrderAndValuesAsReceived) {
  const std::string connections =
      R"({"b":{"kind":"postgres","dsn":"x\"y\n\u0001/é","n":1.5,"m":-3,"big":1e16,"l":[],"o":{}},"a":["mysql","m"]})";
  // Keys stay in the order received, so b comes before a. The number 1e16 is written as 1e+16, the
  // control character stays escaped, the slash and é are written raw, and empty containers take
  // one line. The empty filesystems object is written as {}, whereas a nullopt section would have
  // no key at all.
  ASSERT_TRUE(guard::apply_push(object_of(connections), json::Object{}));
  EXPECT_EQ(read_file(file()),
            "{\n"
            "  \"connections\": {\n"
            "    \"b\": {\n"
            "      \"kind\": \"postgres\",\n"
            "      \"dsn\": \"x\\\"y\\n\\u0001/é\",\n"
            "      \"n\": 1.5,\n"
            "      \"m\": -3,\n"
            "      \"big\": 1e+16,\n"
            "      \"l\": [],\n"
            "      \"o\": {}\n"
            "    },\n"
            "    \"a\": [\n"
            "      \"mysql\",\n"
            "      \"m\"\n"
            "    ]\n"
            "  },\n"
            "  \"filesystems\": {}\n"
            "}");
  // The file reads back to the same override, and writes again to the same bytes.
  auto parsed = guard::parse_override(read_file(file()));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, (guard::LocalConfigOverride{object_of(connections), json::Object{}}));
  EXPECT_EQ(guard::encode_override(*parsed), read_file(file()));

  auto loaded = guard::load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->connections->size(), 2u);
  ASSERT_TRUE(loaded->filesystems);
  EXPECT_TRUE(loaded->filesystems->empty());
  // The counts are entries per section: b and a make 2, and the empty filesystems object makes 0.
  EXPECT_EQ(guard::summary(), (guard::OverrideSummary{2, 0}));
}

TEST_F(LocalConfig, PushReplacesEarlierOverrideWhole) {
  ASSERT_TRUE(guard::apply_push(object_of(R"({"pg":["postgres","x"]})"), object_of(R"({"s":{"path":"/a"}})")));
  // Neither section is merged: the absent connections drop pg, and the new filesystems map drops s
  // although t has another name.
  ASSERT_TRUE(guard::apply_push(std::nullopt, object_of(R"({"t":{"path":"/b"}})")));
  auto loaded = guard::load();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->connections);
  EXPECT_EQ(loaded->filesystems->count("t"), 1u);
  EXPECT_EQ(loaded->filesystems->count("s"), 0u);
}

TEST_F(LocalConfig, RefusedPushesWriteNothing) {
  // A good override is stored first, so that a refused push has something it could damage.
  ASSERT_TRUE(guard::apply_push(object_of(R"({"pg":["postgres","x"]})"), std::nullopt));
  const std::string before = read_file(file());

  auto neither = guard::apply_push(std::nullopt, std::nullopt);
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error(), "push carries neither connections nor filesystems");

  // One bad entry refuses the whole push, even with a good one beside it, and the error gives the
  // path to the bad one.
  auto bad_fs = guard::apply_push(std::nullopt, object_of(R"({"ok":{"path":"/a"},"bad":{"pth":"/b"}})"));
  ASSERT_FALSE(bad_fs);
  EXPECT_EQ(bad_fs.error(), "filesystems.bad: unknown field `pth`, expected `path`");
  auto missing = guard::validate_push(std::nullopt, object_of(R"({"ok":{"path":"/a"},"bad":{}})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "filesystems.bad: missing field `path`");
  // Both sections are wrong here, and the error is the connection's: connections are checked
  // before filesystems.
  auto bad_conn = guard::validate_push(object_of(R"({"c":{"kind":"postgres"}})"), object_of(R"({"bad":{}})"));
  ASSERT_FALSE(bad_conn);
  EXPECT_EQ(bad_conn.error(), "connections.c: missing field `dsn`");
  // A member spelt like a key would be skipped and leave the connection's default access.
  auto misspelt = guard::apply_push(object_of(R"({"c":{"kind":"postgres","dsn":"x","Query":"none"}})"), std::nullopt);
  ASSERT_FALSE(misspelt);
  EXPECT_EQ(misspelt.error(),
            "connections.c: unknown field `Query`, did you mean `query`? (keys are matched exactly; this one would be "
            "skipped)");

  EXPECT_EQ(read_file(file()), before);
  // Validation alone accepts a push with neither section. It is apply_push that refuses that pair,
  // as seen above.
  EXPECT_TRUE(guard::validate_push(std::nullopt, std::nullopt));
  EXPECT_TRUE(guard::validate_push(json::Object{}, json::Object{}));
}

// A pushed connection keeps its other unknown members skipped, each named with its connection.
TEST_F(LocalConfig, SkippedMembersOfPushedConnectionsAreNamed) {
  ASSERT_TRUE(guard::apply_push(object_of(R"({"b":{"kind":"mysql","dsn":"m","x":1},"a":["postgres","p"],)"
                                          R"("c":{"kind":"postgres","dsn":"p","y":1,"z":2}})"),
                                std::nullopt));
  auto loaded = guard::load();
  ASSERT_TRUE(loaded);
  // The list runs b, then c with y before z. The array form of a is positional, so it has no
  // member names to skip.
  EXPECT_EQ(loaded->skipped_members,
            (std::vector<pellox_connect::config::SkippedMember>{{"b", "x"}, {"c", "y"}, {"c", "z"}}));
}

TEST_F(LocalConfig, ReadsObjectAndArrayForms) {
  struct Case {
    std::string text;
    bool connections;
    bool filesystems;
  };
  // In the array form the first element is connections and the second filesystems, and missing
  // trailing elements are absent. A null section counts as absent, an empty object as present, and
  // an unknown top-level key is skipped. So [null,{}] gives no connections but a present, empty
  // filesystems.
  const Case cases[] = {
      {"{}", false, false},
      {"[]", false, false},
      {R"({"connections":null,"filesystems":{"s":{"path":"/a"}}})", false, true},
      {R"({"other":[1,{"x":2}],"connections":{}})", true, false},
      {R"([{}])", true, false},
      {R"([null,{}])", false, true},
      {" {} \r\n", false, false},
  };
  for (const auto& c : cases) {
    write_file(file(), c.text);
    auto loaded = guard::load();
    // Even {} and [] load as an override, one that replaces neither section.
    ASSERT_TRUE(loaded) << c.text;
    EXPECT_EQ(loaded->connections.has_value(), c.connections) << c.text;
    EXPECT_EQ(loaded->filesystems.has_value(), c.filesystems) << c.text;
    EXPECT_TRUE(fs::exists(file()));
  }
}

TEST_F(LocalConfig, CorruptFileIsLoggedAndDeleted) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count bytes from 1, and the reported one depends on how far the parser had read. In
  // {"connections":[]} the bracket is byte 16 but the error says 15, the colon before it. The
  // duplicate key is reported at 31, its closing quote, and the bad byte 21 at 22, the quote that
  // ends the string. A byte order mark is not skipped in this file.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {R"({"connections":[]})", "invalid type: sequence, expected a map at line 1 column 15"},
      {R"({"connections":{},"connections":{}})", "duplicate field `connections` at line 1 column 31"},
      {"5", "invalid type: integer `5`, expected struct Marker at line 1 column 1"},
      {"[null,null,null]", "trailing characters at line 1 column 12"},
      {"{\"connections\":{\"caf\xe9\":{}}}", "invalid unicode code point at line 1 column 22"},
  };
  for (const auto& c : cases) {
    write_file(file(), c.text);
    // The summary has to be asked before the load, because the load deletes the file.
    EXPECT_FALSE(guard::summary()) << c.text;  // summary neither logs nor deletes
    ASSERT_TRUE(fs::exists(file()));
    pellox_channel::log::Capture capture;
    EXPECT_FALSE(guard::load()) << c.text;
    EXPECT_FALSE(fs::exists(file())) << c.text;
    const auto events = capture.events();
    // This must stop the test on a mismatch, since the lines below index the first event.
    ASSERT_EQ(events.size(), 1u) << c.text;
    EXPECT_EQ(events[0].level, pellox_channel::log::Level::Warn);
    EXPECT_EQ(events[0].target, "pellox_connect::local_config_guard");
    EXPECT_EQ(events[0].message, "ignoring corrupt local-config override");
    EXPECT_EQ(events[0].fields, (std::vector<std::pair<std::string, std::string>>{{"path", text(file())},
                                                                                  {"error", c.error}}))
        << c.text;
  }
}

TEST_F(LocalConfig, EntriesThatNoLongerConvertAreDropped) {
  // The text is well-formed JSON with the right sections, so it passes the parse and fails only
  // when the entries are converted.
  const std::string text =
      R"({"connections":{"ok":["postgres","x"],"ora":{"kind":"oracle","dsn":"x"},"more":{}},)"
      R"("filesystems":{"s":{"path":"/a"}}})";
  write_file(file(), text);
  // The summary counts entries without converting them: ok, ora and more make 3, although the load
  // below refuses them.
  EXPECT_EQ(guard::summary(), (guard::OverrideSummary{3, 1}));

  pellox_channel::log::Capture capture;
  // One entry that does not convert drops the whole override, so the good connection and the good
  // filesystem go with it.
  EXPECT_FALSE(guard::load());
  EXPECT_FALSE(fs::exists(file()));
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "local-config override no longer parses; deleting and falling back to operator config");
  // The fields are the path and then the error, so index 1 is the error text. It names the entry
  // that failed.
  EXPECT_EQ(events[0].fields[1].second, "ora: unknown variant `oracle`, expected one of `postgres`, `sql_server`, `mysql`");

  write_file(file(), R"({"filesystems":{"s":{"path":"/a","deep":true}}})");
  // A fresh capture, so that the event of the first load is not counted again.
  pellox_channel::log::Capture second;
  EXPECT_FALSE(guard::load());
  ASSERT_EQ(second.events().size(), 1u);
  EXPECT_EQ(second.events()[0].fields[1].second, "s: unknown field `deep`, expected `path`");
}

TEST_F(LocalConfig, ClearRemovesTheFile) {
  // An empty map still counts as a section that is present, so the push is accepted and there is a
  // file to clear.
  ASSERT_TRUE(guard::apply_push(json::Object{}, std::nullopt));
  auto cleared = guard::clear();
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(*cleared);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(*guard::clear());
}

#ifdef _WIN32
TEST_F(LocalConfig, ClearReportsAFileThatCannotBeDeleted) {
  ASSERT_TRUE(guard::apply_push(json::Object{}, std::nullopt));
  // Open elsewhere without leave to delete it (a backup, a scanner).
  HANDLE held = ::CreateFileW(file().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  // The handle was opened without FILE_SHARE_DELETE, and that is what makes the deletion fail with
  // a sharing violation.
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // The result is taken while the handle is open and judged after it is closed, so a failed
  // assertion cannot leave the file held.
  auto r = guard::clear();
  ::CloseHandle(held);
  ASSERT_FALSE(r);
  EXPECT_TRUE(has_os_error(r.error(), "remove " + text(file()) + ": ", {.windows = ERROR_SHARING_VIOLATION}));
  EXPECT_TRUE(fs::exists(file()));
}
#else
TEST_F(LocalConfig, ClearReportsAFileThatCannotBeDeleted) {
  ASSERT_TRUE(guard::apply_push(json::Object{}, std::nullopt));
  // A folder nobody may write in: an unprivileged user cannot delete inside it.
  const auto folder = file().parent_path();
  // On POSIX, deleting a file needs write permission on its folder, not on the file. The execute
  // bits still let another user reach the file, so the failure comes from the removal itself.
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
  // Root ignores these permission bits, so the call has to run as another user. Its result is
  // flattened to a string: true, false or the error text.
  auto out = pellox_testing::run_unprivileged([]() -> std::string {
    auto r = guard::clear();
    return r ? (*r ? "true" : "false") : r.error();
  });
  // Write permission comes back before any assertion can end the test, so that the temporary
  // folder can be emptied.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "remove " + text(file()) + ": Permission denied (os error 13)");
  EXPECT_TRUE(fs::exists(file()));
}
#endif

TEST_F(LocalConfig, PushFailsWhenTheFileCannotBeReplaced) {
  // The parent folder exists after this, so the push gets as far as writing its .tmp file and
  // fails at the rename, which is the step the error names.
  fs::create_directories(file() / "occupied");  // a folder where the file belongs
  auto r = guard::apply_push(json::Object{}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(has_os_error(r.error(), "rename " + text(file()) + ".tmp -> " + text(file()) + ": ",
                           pellox_testing::kFolderInTheWay));
}

}  // namespace

// The operator's mistakes, through the executable: keys spelt almost right, unknown members, a
// log filter that names nothing, a `.env` link someone else owns, byte order marks, a closed
// standard output, an empty `--name=` and `service` on a system without the service manager.
// None of these needs a database: what a command reports shows what it read.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/connector_env.hpp"
#include "env_dir.hpp"
#include "process/process.hpp"

using pellox_testing::ConnectorEnv;
using pellox_testing::json_text;
using pellox_testing::write_file;

namespace {

// The build passes in the path of the executable under test.
const std::string kExe = PELLOX_CONNECT_EXE;
const std::string kBom = "\xEF\xBB\xBF";
// Refused at once: nothing listens on port 1.
const std::string kUrl = "wss://127.0.0.1:1/v1/connect/channel";
// Port 1 again, so no database answers. The timeout bounds an attempt that is not refused
// outright.
const std::string kDsn = "host=127.0.0.1 port=1 connect_timeout=5";

// Each test writes configuration into the folders of env, runs the executable as a child process
// and judges it by exit status, standard output and standard error.
class OperatorConfig : public ::testing::Test {
 protected:
  void SetUp() override { env.env()["PELLOX_SERVICE_STANDIN"] = std::nullopt; }
  // The members are spliced in right after the dsn value, so they must be empty or start with a
  // comma. kDsn goes into the JSON unescaped, which works because it holds no quote or backslash.
  void connections(const std::string& members) {
    env.write_config(kUrl, "", R"("connections": {"main": {"kind": "postgres", "dsn": ")" + kDsn + R"(")" + members +
                                   "}}");
  }
  // Asks for a connection that is not configured. The error lists the names that were loaded, so
  // it shows which files were read without contacting a server.
  ConnectorEnv::Finished lookup() { return env.run(kExe, {"query", "--connection", "nope", "SELECT 1"}); }
  std::string config_text() const { return env.config_path().string(); }

  ConnectorEnv env;
};

TEST_F(OperatorConfig, KeySpeltAlmostRightIsRefusedNamingTheKey) {
  connections(R"(, "Query": "none")");
  auto r = env.run(kExe, {"query", "--connection", "main", "SELECT current_user"});
  EXPECT_EQ(r.status, 1);
  // The refusal comes while the configuration is parsed, before the query could print anything.
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("error: parse config file '" + config_text() +
                                "': unknown field `Query`, did you mean `query`? (keys are matched exactly; this one "
                                "would be skipped) at line 1 column "))
      << r.err;

  // In a connections file, and for the tag.
  const auto file = env.root() / "connections.json";
  // With the tag misspelt there is no kind at all, yet the error names the misspelling and not a
  // missing field.
  write_file(file, R"({"main": {"Kind": "postgres", "dsn": "x"}})");
  env.write_config(kUrl, "", R"("connections_path": )" + json_text(file.string()));
  auto doctor = env.run(kExe, {"doctor"});
  EXPECT_EQ(doctor.status, 1);
  // The doctor loads the configuration before it prints its first line, so a refused file leaves
  // the report empty.
  EXPECT_EQ(doctor.out, "");
  EXPECT_NE(doctor.err.find("parse connections file '" + file.string() + "': unknown field `Kind`, did you mean `kind`?"),
            std::string::npos)
      << doctor.err;
}

TEST_F(OperatorConfig, UnknownMemberIsSkippedAndNamedAtLoadAndByTheDoctor) {
  // The name comment is close to no key of a connection, so it is skipped with a warning. Query in
  // the test above differs from a key only in case and is refused.
  connections(R"(, "comment": "the sales replica")");
  auto run = env.run(kExe, {"run"});  // no token: it ends once the configuration is loaded
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find(" WARN pellox_connect::config: connection member is no key of its kind; skipped "
                         "connection=main member=comment\n"),
            std::string::npos)
      << run.out;
  // One skipped member gives one warning, not one for each time the configuration is used.
  EXPECT_EQ(pellox_testing::count_of(run.out, "member=comment"), 1);

  auto doctor = env.run(kExe, {"doctor"});
  // The two lines are matched as one string, so the warning has to follow directly under the list
  // of connections.
  EXPECT_NE(doctor.out.find("  [ ok ] connections: main\n"
                            "  [warn] connection 'main': member `comment` is no key of a postgres connection and is "
                            "skipped\n"),
            std::string::npos)
      << doctor.out;
}

// Names in the report come from the configuration (or a push), server texts from the servers:
// a control character in any of them reaches the terminal escaped, never as itself.
TEST_F(OperatorConfig, DoctorShowsControlCharactersEscaped) {
  env.write_config(kUrl, "",
                   R"("connections": {"ma\u001b[2Jin": {"kind": "postgres", "dsn": ")" + kDsn +
                       R"(", "no\u009bte": 1}}, "filesystems": {"do\u0007cs": {"path": "/nonexistent\u001b[0m"}})");
  auto doctor = env.run(kExe, {"doctor"});
  EXPECT_EQ(doctor.status, 1);
  EXPECT_EQ(doctor.out.find('\x1b'), std::string::npos) << doctor.out;
  EXPECT_EQ(doctor.out.find('\x07'), std::string::npos) << doctor.out;
  // U+009B lies above ASCII and is two bytes in UTF-8, so both are searched for together.
  EXPECT_EQ(doctor.out.find("\xC2\x9B"), std::string::npos) << doctor.out;
  for (const char* shown : {"[connection: ma\\x1b[2Jin]", "member `no\\u{9b}te`", "[filesystem: do\\x07cs]",
                            "/nonexistent\\x1b[0m"})
    EXPECT_NE(doctor.out.find(shown), std::string::npos) << shown << "\n" << doctor.out;
}

TEST_F(OperatorConfig, LogFilterThatNamesNothingFallsBackToInfoAndSaysSo) {
  // A token is given, so the daemon gets past its configuration and keeps retrying the refused URL
  // until it is signalled.
  env.write_config(kUrl, "tok-1");
  // Runs the daemon under one filter and returns its standard error, where a complaint about the
  // filter appears. The flag says whether the INFO line of the start should have been let through.
  const auto starts_with_filter = [&](const std::string& filter, bool info_expected) {
    env.env()["PELLOX_LOG"] = filter;
    auto p = env.start(kExe, {"run"});
    // The first WARN comes after the INFO line of the start, whatever the filter lets through.
    EXPECT_TRUE(p->wait_for_out("channel down; reconnecting")) << p->out() << p->err();
    // The daemon ends with status 0 on SIGTERM. The output is compared after the wait, when the
    // process can add nothing more.
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0);
    EXPECT_EQ(p->out().find("INFO pellox_connect::daemon: pellox-connect starting") != std::string::npos, info_expected)
        << filter << ": " << p->out();
    return p->err();
  };
  EXPECT_EQ(starts_with_filter("warning", true),
            "PELLOX_LOG: \"warning\" is no level and names no target of this program; using the default \"info\"\n");
  // One part that names nothing discards the whole filter: warn is a level, but the INFO line
  // still appears because the default is used.
  EXPECT_EQ(starts_with_filter("warn,pellox_conect=debug", true),
            "PELLOX_LOG: \"pellox_conect\" is no level and names no target of this program; using the default "
            "\"info\"\n");
  // A good filter gives no complaint. Plain warn hides the INFO line, and the filter after it lets
  // that line through for the daemon's target alone.
  EXPECT_EQ(starts_with_filter("warn", false), "");
  EXPECT_EQ(starts_with_filter("warn,pellox_connect::daemon=info", true), "");
}

TEST_F(OperatorConfig, DotenvLinkIsTrustedOnlyWhenItsOwnerIs) {
  // The config file has no url, so the URL can come only from the .env link.
  write_file(env.config_path(), "{}");
  write_file(env.root() / "trusted.env", "PELLOX_CONNECT_URL=" + kUrl + "\n");
  std::filesystem::create_symlink(env.root() / "trusted.env", env.root() / ".env");
  auto ours = lookup();
  // This error comes after the URL check, so reaching it proves that the link was followed.
  EXPECT_EQ(ours.err, "error: connection 'nope' is not in connections.json (have: none)\n");

  const auto nobody = pellox_testing::nobody();
  if (::geteuid() != 0 || !nobody) GTEST_SKIP() << "giving a link to another user needs root";
  // lchown changes the owner of the link itself. The file it points to keeps its owner, so the
  // link's owner is the only thing that differs from the first lookup.
  ASSERT_EQ(::lchown((env.root() / ".env").c_str(), nobody->first, nobody->second), 0);
  auto theirs = lookup();
  EXPECT_EQ(theirs.status, 1);
  // The link is ignored as a whole, which leaves the URL unset.
  EXPECT_EQ(theirs.err, "error: PELLOX_CONNECT_URL not set and no `url` in config file\n");
}

TEST_F(OperatorConfig, ByteOrderMarksAreSkipped) {
  const auto file = env.root() / "connections.json";
  write_file(file, kBom + R"({"main": {"kind": "postgres", "dsn": "x"}})");
  write_file(env.config_path(), kBom + R"({"connections_path": )" + json_text(file.string()) + "}");
  write_file(env.root() / ".env", kBom + "PELLOX_CONNECT_URL=" + kUrl + "\n");
  auto r = lookup();
  EXPECT_EQ(r.status, 1);
  // All three files had to be read for this message: the URL comes from .env, the path of the
  // connections file from the config, and the name main from the connections file.
  EXPECT_EQ(r.err, "error: connection 'nope' is not in connections.json (have: main)\n");

  // Positions count from after the mark.
  write_file(env.config_path(), kBom + R"({"url": 1})");
  // In {"url": 1} the number is the ninth byte. Counted with the three bytes of the mark it would
  // be at 12.
  EXPECT_EQ(lookup().err, "error: parse config file '" + config_text() +
                              "': invalid type: integer `1`, expected a string at line 1 column 9\n");
}

TEST_F(OperatorConfig, ClosedStandardOutputIsAnError) {
  connections("");
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"query", "--connection", "main", "SELECT 1"}, std::vector<std::string>{"doctor"}}) {
    // The shell takes the word after the script as $0, here the executable, and the rest as its
    // arguments. The script closes descriptor 1, and exec replaces the shell, so the status and
    // standard error are the program's own.
    std::vector<std::string> args{"-c", "exec \"$0\" \"$@\" >&-", kExe};
    args.insert(args.end(), words.begin(), words.end());
    auto r = env.run("/bin/sh", args);
    EXPECT_EQ(r.status, 1) << words[0];
    // This is the whole of standard error: the closed output is reported before a failed database
    // connection could add a line.
    EXPECT_EQ(r.err, "error: standard output is closed\n") << words[0];
  }
}

TEST_F(OperatorConfig, EmptyValueAfterEqualsIsTheEmptyValue) {
  connections("");
  auto empty = env.run(kExe, {"query", "--connection=", "SELECT 1"});
  EXPECT_EQ(empty.status, 1);
  // The empty name is looked up like any other and fails as unknown, not as a missing value.
  EXPECT_EQ(empty.err, "error: connection '' is not in connections.json (have: main)\n");
  // Never the next argument: `main` is the SQL, and the statement is one argument too many.
  auto shifted = env.run(kExe, {"query", "--connection=", "main", "SELECT 1"});
  // Status 2 marks a command line that cannot be parsed. Status 1 is for a command that was
  // understood and failed.
  EXPECT_EQ(shifted.status, 2);
  EXPECT_TRUE(shifted.err.starts_with("error: unexpected argument 'SELECT 1' found\n")) << shifted.err;
}

TEST_F(OperatorConfig, ServiceCommandsWithoutTheServiceManagerTouchNothing) {
  // The arguments are complete and valid, so each command is refused for the system it runs on and
  // not for its syntax.
  const std::vector<std::vector<std::string>> commands = {
      {"service", "install", "--url", kUrl, "--token", "t"}, {"service", "uninstall", "--purge"}, {"service", "status"}};
  for (const auto& words : commands) {
    auto r = env.run(kExe, words);
    EXPECT_EQ(r.status, 1) << words[1];
    EXPECT_EQ(r.out, "") << words[1];
    EXPECT_EQ(r.err,
              "error: the Windows service manager is not on this system: `service` install, uninstall and status "
              "run on Windows\n")
        << words[1];
  }
  // An install that had begun would have left a releases folder, a current entry or a config file
  // behind.
  EXPECT_FALSE(std::filesystem::exists(env.install_root() / "releases"));
  EXPECT_FALSE(std::filesystem::exists(env.install_root() / "current"));
  EXPECT_FALSE(std::filesystem::exists(env.program_data() / "PelloxConnect" / "config.json"));
  // The data folder is still there, so uninstall with --purge did not get as far as deleting it.
  EXPECT_TRUE(std::filesystem::exists(env.program_data() / "PelloxConnect"));
}

}  // namespace

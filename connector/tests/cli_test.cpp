/*
 * Runs argument vectors through the command-line parser and compares what comes back. The parser
 * yields one of two things: a command record, or an Answer with an exit status and the texts for
 * standard output and standard error. command_of and answer_of each unwrap one of the two and
 * record a failure on the other; both put a program path in front of the words first. Outside
 * Windows a last test reads the source tree and checks the log targets it finds there against
 * kLogTargets.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.hpp"
#include "fixture_script.hpp"
#include "log_targets.hpp"

using namespace pellox_connect::cli;

namespace {

// The parser expects the program path as element 0. Its last component becomes the name in the
// usage lines, which is why the expected texts below say "pellox-connect".
Parsed parse_words(std::vector<std::string> words) {
  words.insert(words.begin(), "/opt/PelloxConnect/current/pellox-connect");
  return parse(words);
}

CliCommand command_of(std::vector<std::string> words) {
  auto p = parse_words(std::move(words));
  if (auto* a = std::get_if<Answer>(&p)) {
    ADD_FAILURE() << "status " << a->status << ": " << a->err;
    return RunArgs{};
  }
  return std::get<Cli>(p).command;
}

// The mirror of command_of: an input that parses is the failure here, and the empty Answer lets
// the caller's comparisons run on.
Answer answer_of(std::vector<std::string> words) {
  auto p = parse_words(std::move(words));
  if (auto* a = std::get_if<Answer>(&p)) return *a;
  ADD_FAILURE() << "parsed";
  return {};
}

}  // namespace

TEST(CommandLine, Records) {
  // The flag is accepted here although the help of `run` does not list it.
  EXPECT_FALSE(std::get<RunArgs>(command_of({"run"})).service);
  EXPECT_TRUE(std::get<RunArgs>(command_of({"run", "--service"})).service);

  auto q = std::get<QueryArgs>(command_of({"query", "--connection", "pg", "SELECT 1"}));
  EXPECT_EQ(q.connection, "pg");
  EXPECT_EQ(q.sql, "SELECT 1");
  // Neither option was given, so these are the parser's defaults; the help text repeats the 100.
  EXPECT_EQ(q.max_rows, 100u);
  EXPECT_EQ(q.timeout_secs, 30u);
  EXPECT_FALSE(q.write);

  // Mixes both spellings, "--name=value" and "--name value". Zero rows is a valid value, and the
  // timeout is 2^64 - 1, the largest that fits 64 bits; one more is refused in the error table.
  q = std::get<QueryArgs>(command_of({"query", "--max-rows=0", "--timeout-secs", "18446744073709551615", "--write",
                                      "--connection=a b", " SELECT  2 "}));
  EXPECT_EQ(q.connection, "a b");
  EXPECT_EQ(q.sql, " SELECT  2 ");  // as typed: no trimming
  EXPECT_EQ(q.max_rows, 0u);
  EXPECT_EQ(q.timeout_secs, 18446744073709551615ull);
  EXPECT_TRUE(q.write);
  // Strict decimal: a leading zero is still decimal, not octal.
  EXPECT_EQ(std::get<QueryArgs>(command_of({"query", "--connection", "c", "--max-rows", "010", "x"})).max_rows, 10u);
  // 2^32 - 1 is the upper bound of the row count. The error table holds its neighbour, 4294967296.
  EXPECT_EQ(std::get<QueryArgs>(command_of({"query", "--connection", "c", "--max-rows", "4294967295", "x"})).max_rows,
            4294967295u);

  // Service commands are a variant inside the command variant, hence the two nested std::get
  // calls.
  auto install = std::get<InstallArgs>(std::get<ServiceCommand>(command_of({"service", "install", "--token", "t"})));
  EXPECT_FALSE(install.url);
  EXPECT_EQ(install.token, "t");
  EXPECT_TRUE(std::get<UninstallArgs>(std::get<ServiceCommand>(command_of({"service", "uninstall", "--purge"}))).purge);
  EXPECT_TRUE(std::holds_alternative<StatusArgs>(std::get<ServiceCommand>(command_of({"service", "status"}))));
  // The doctor refuses --table without --connection itself.
  auto d = std::get<DoctorArgs>(command_of({"doctor", "--table", "public.t"}));
  EXPECT_FALSE(d.connection);
  EXPECT_EQ(d.table, "public.t");
  EXPECT_TRUE(std::holds_alternative<LocalConfigCommand>(command_of({"local-config", "clear"})));

  // "--name=" is the empty value, never the next argument.
  q = std::get<QueryArgs>(command_of({"query", "--connection=", "main"}));
  EXPECT_EQ(q.connection, "");
  // The connection was already given as empty, so "main" is free to fill the SQL position. With a
  // third word after it, as in the error table, that word is the unexpected one.
  EXPECT_EQ(q.sql, "main");
  d = std::get<DoctorArgs>(command_of({"doctor", "--connection=", "--table="}));
  EXPECT_EQ(d.connection, "");
  EXPECT_EQ(d.table, "");
  install = std::get<InstallArgs>(std::get<ServiceCommand>(command_of({"service", "install", "--url=", "--token", "t"})));
  EXPECT_EQ(install.url, "");
  EXPECT_EQ(install.token, "t");
  // After "--" every argument is positional.
  EXPECT_EQ(std::get<QueryArgs>(command_of({"query", "--connection", "c", "--", "--connection="})).sql, "--connection=");
}

// A table of bad inputs, each with the message and the usage line of the deepest command level
// reached: "service bogus" shows the usage of `service`, "bogus" alone that of the program.
TEST(CommandLine, ParseErrorsAreStatusTwoWithTheUsageLine) {
  struct Case {
    std::vector<std::string> words;
    std::string message;
    std::string usage;
  };
  // Both required arguments appear here whichever one is missing, so all failures of `query` share
  // this line.
  const std::string query_usage = "Usage: pellox-connect query [OPTIONS] --connection <CONNECTION> <SQL>";
  const Case cases[] = {
      {{"query", "x"}, "the following required argument was not provided: connection", query_usage},
      {{"query", "--connection", "c"}, "the following required argument was not provided: sql", query_usage},
      {{"query", "--connection", "c", "--max-rows", "-1", "x"},
       "invalid value '-1' for '--max-rows <MAX_ROWS>': invalid digit found in string", query_usage},
      {{"query", "--connection", "c", "--max-rows", "4294967296", "x"},
       "invalid value '4294967296' for '--max-rows <MAX_ROWS>': number too large to fit in target type", query_usage},
      {{"query", "--connection", "c", "--max-rows", "0x10", "x"},
       "invalid value '0x10' for '--max-rows <MAX_ROWS>': invalid digit found in string", query_usage},
      {{"query", "--connection", "c", "--timeout-secs", "18446744073709551616", "x"},
       "invalid value '18446744073709551616' for '--timeout-secs <TIMEOUT_SECS>': number too large to fit in target "
       "type",
       query_usage},
      {{"query", "--connection", "c", "--write=false", "x"},
       "unexpected value 'false' for '--write' found; no more were expected", query_usage},
      {{"query", "--connection", "c", "--write=true", "x"},
       "unexpected value 'true' for '--write' found; no more were expected", query_usage},
      {{"query", "--connection"}, "a value is required for '--connection <CONNECTION>' but none was supplied",
       query_usage},
      {{"query", "--connection", "a", "--connection", "b", "x"},
       "the argument '--connection <CONNECTION>' cannot be used multiple times", query_usage},
      {{"query", "--connection", "c", "x", "y"}, "unexpected argument 'y' found", query_usage},
      {{"query", "--connection=", "main", "SELECT 1"}, "unexpected argument 'SELECT 1' found", query_usage},
      {{"query", "--connection", "c", "--max-rows=", "x"},
       "invalid value '' for '--max-rows <MAX_ROWS>': cannot parse integer from empty string", query_usage},
      {{"query", "--conn", "c", "x"}, "unexpected argument '--conn' found", query_usage},
      {{"bogus"}, "the subcommand 'bogus' wasn't recognized", "Usage: pellox-connect <COMMAND>"},
      {{"service", "bogus"}, "the subcommand 'bogus' wasn't recognized", "Usage: pellox-connect service <COMMAND>"},
      {{"service", "status", "now"}, "unexpected argument 'now' found", "Usage: pellox-connect service status"},
      {{"run", "--version"}, "unexpected argument '--version' found", "Usage: pellox-connect run"},
      {{"run", "--service=true"}, "unexpected value 'true' for '--service' found; no more were expected",
       "Usage: pellox-connect run"},
      {{"service", "uninstall", "--purge=false"}, "unexpected value 'false' for '--purge' found; no more were expected",
       "Usage: pellox-connect service uninstall [OPTIONS]"},
      {{"--bogus", "run"}, "unexpected argument '--bogus' found", "Usage: pellox-connect <COMMAND>"},
      {{"help", "service", "bogus"}, "the subcommand 'bogus' wasn't recognized",
       "Usage: pellox-connect service <COMMAND>"},
  };
  // The complete text is compared, not a part of it. For "bogus" it is "error: the subcommand
  // 'bogus' wasn't recognized", a blank line, the usage line, a blank line and the closing hint.
  for (const auto& c : cases) {
    const auto a = answer_of(c.words);
    EXPECT_EQ(a.status, 2) << c.message;
    // Errors must leave standard output empty, so that a script reading it gets no stray text.
    EXPECT_EQ(a.out, "");
    EXPECT_EQ(a.err, "error: " + c.message + "\n\n" + c.usage + "\n\nFor more information, try '--help'.\n");
  }
}

TEST(CommandLine, HelpVersionAndMissingSubcommands) {
  const auto version = answer_of({"--version"});
  EXPECT_EQ(version.status, 0);
  // The literal has to match the version text linked into this test build; raising the version
  // means changing it here and in the next check.
  EXPECT_EQ(version.out, "pellox-connect 0.1.31\n");
  EXPECT_EQ(answer_of({"-V"}).out, "pellox-connect 0.1.31\n");

  // This answer is the reference for the other ways to ask for the root help below.
  const auto root = answer_of({"--help"});
  EXPECT_EQ(root.status, 0);
  EXPECT_EQ(root.err, "");
  // The start and the end are pinned; the command lines between `service` and `help` are not
  // compared here.
  EXPECT_TRUE(root.out.starts_with(
      "Pellox Connect \u2014 data-plane connector daemon\n\nUsage: pellox-connect <COMMAND>\n\nCommands:\n"
      "  run           Run the connector daemon in the foreground\n"
      "  service       Manage the OS service (systemd on Linux, SCM on Windows)\n"))
      << root.out;
  EXPECT_TRUE(root.out.ends_with(
      "  help          Print this message or the help of the given subcommand(s)\n\n"
      "Options:\n  -h, --help     Print help\n  -V, --version  Print version\n"))
      << root.out;
  EXPECT_EQ(answer_of({"-h"}).out, root.out);
  EXPECT_EQ(answer_of({"help"}).out, root.out);

  // No argument at all after a level that needs a subcommand: its help, on standard error, 2.
  const auto bare = parse(std::vector<std::string>{"/usr/bin/pellox-connect"});
  // Checked before std::get, which would throw on a parsed command. The path differs from the one
  // parse_words adds, yet the help is the same, since just the last component is used.
  ASSERT_TRUE(std::holds_alternative<Answer>(bare));
  EXPECT_EQ(std::get<Answer>(bare).status, 2);
  EXPECT_EQ(std::get<Answer>(bare).err, root.out);
  const auto service = answer_of({"service"});
  EXPECT_EQ(service.status, 2);
  EXPECT_TRUE(service.err.starts_with("Manage the OS service (systemd on Linux, SCM on Windows)\n\n"
                                      "Usage: pellox-connect service <COMMAND>\n"));
  EXPECT_EQ(answer_of({"local-config"}).status, 2);
  // Asking for help and leaving out the subcommand give the same text; they differ in stream and
  // status.
  EXPECT_EQ(answer_of({"service", "--help"}).out, service.err);

  // The hidden flag is listed nowhere; --purge is listed without a text.
  EXPECT_EQ(answer_of({"run", "--help"}).out,
            "Run the connector daemon in the foreground\n\nUsage: pellox-connect run\n\n"
            "Options:\n  -h, --help  Print help\n");
  EXPECT_EQ(answer_of({"service", "uninstall", "-h"}).out,
            "Stop and remove the service. Keeps config + state unless --purge\n\n"
            "Usage: pellox-connect service uninstall [OPTIONS]\n\n"
            "Options:\n      --purge\n  -h, --help   Print help\n");
  // `help` on every level with subcommands, before or after the words.
  const auto install = answer_of({"service", "install", "--help"});
  // The full help of `service install` is the reference; both positions of `help` must reproduce
  // it byte for byte.
  EXPECT_EQ(answer_of({"help", "service", "install"}).out, install.out);
  EXPECT_EQ(answer_of({"service", "help", "install"}).out, install.out);
  EXPECT_NE(install.out.find("      --url <URL>      Control-plane channel URL, e.g. wss://"), std::string::npos);
  const auto query = answer_of({"query", "--help"}).out;
  EXPECT_NE(query.find("Arguments:\n  <SQL>  The SQL to run (quote it)\n"), std::string::npos) << query;
  EXPECT_NE(query.find("--max-rows <MAX_ROWS>          Max rows to return (server keeps sending; extra rows are "
                       "dropped) [default: 100]\n"),
            std::string::npos)
      << query;
}

TEST(CommandLine, ProgramNameIsTheLastPathComponent) {
  EXPECT_EQ(program_name("/opt/PelloxConnect/current/pellox-connect"), "pellox-connect");
  EXPECT_EQ(program_name("pc"), "pc");
  // A lone 0xFF byte is not valid UTF-8, so the name falls back to the fixed default, as it does
  // for an empty path.
  EXPECT_EQ(program_name("/tmp/bad\xff"), "pellox-connect");
  EXPECT_EQ(program_name(""), "pellox-connect");
  // Ties the two together: the name taken from "/x/pc" is what the usage line of a real parse
  // shows.
  const auto a = parse(std::vector<std::string>{"/x/pc", "bogus"});
  EXPECT_NE(std::get<Answer>(a).err.find("Usage: pc <COMMAND>"), std::string::npos);
}

#ifndef _WIN32
// A log filter naming a target the list lacks would be refused: every target the sources log
// under is in it.
TEST(LogTargets, ListHoldsEveryTargetOfTheSources) {
  // Two levels above the bootstrap script is taken as the root of the source tree. If that script
  // moves to another depth, the directory iterators below throw on the missing folders.
  const auto root = pellox_testing::fixture_script("bootstrap").parent_path().parent_path();
  // Matches a whole quoted literal with at least one "::" part, such as "pellox_connect::config"
  // in quotes; a bare "pellox_connect" does not count. The raw string needs its own delimiter
  // because the pattern itself ends in a parenthesis and a quote.
  const std::regex target(R"re("(pellox_(connect|channel)(::[a-z0-9_]+)+)")re");
  std::vector<std::string> found;
  for (const char* dir : {"connector/src", "channel/src"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / dir)) {
      // The list's own header is left out, or its entries would be found as sources and compared
      // with themselves.
      if (!entry.is_regular_file() || entry.path().filename() == "log_targets.hpp") continue;
      std::ifstream in(entry.path());
      const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      // Group 1 is the target without its quotes, the form the list is compared in.
      for (std::sregex_iterator it(text.begin(), text.end(), target), end; it != end; ++it)
        found.push_back((*it)[1]);
    }
  }
  // A scan that matched nothing would let the loop below pass without checking anything.
  ASSERT_FALSE(found.empty());
  for (const auto& t : found) {
    // The check runs one way: a list entry that no source uses is not reported.
    EXPECT_NE(std::find(std::begin(pellox_connect::kLogTargets), std::end(pellox_connect::kLogTargets), t),
              std::end(pellox_connect::kLogTargets))
        << t;
  }
}
#endif

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "env_dir.hpp"
#include "runtime/log.hpp"

using namespace pellox_channel;
using log::Filter;
using log::Level;

namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::filesystem::path temp_file(const char* name) {
  return std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
}

// Runs `fn` with standard output going to a file; returns what was written.
template <class F>
std::string capture_stdout(F&& fn) {
  const auto path = temp_file("pellox-log-stdout");
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
#ifdef _WIN32
  const int fd = ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
#endif
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  fn();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  auto text = slurp(path);
  std::filesystem::remove(path);
  return text;
}

}  // namespace

TEST(LogFilter, Directives) {
  struct Case {
    const char* filter;
    Level level;
    const char* target;
    bool passes;
  };
  const Case cases[] = {
      {"info", Level::Info, "pellox_connect::daemon", true},
      {"info", Level::Debug, "pellox_connect::daemon", false},
      {"WARN", Level::Info, "a", false},
      {"warn", Level::Error, "a", true},
      {"off", Level::Error, "a", false},
      {"trace", Level::Debug, "a", true},
      // A target alone takes every level of itself and the modules below it, and nothing else.
      {"pellox_connect", Level::Debug, "pellox_connect::runner", true},
      {"pellox_connect", Level::Error, "pellox_channel::transport::client", false},
      {"pellox_connect", Level::Debug, "pellox_connect_core", false},
      // The longest matching target decides; the bare level covers the rest.
      {"warn,pellox_connect::runner=debug", Level::Debug, "pellox_connect::runner", true},
      {"warn,pellox_connect::runner=debug", Level::Info, "pellox_connect::daemon", false},
      {"pellox_connect=debug,pellox_connect::runner=error", Level::Warn, "pellox_connect::runner", false},
      {"pellox_connect=debug,pellox_connect::runner=error", Level::Debug, "pellox_connect::daemon", true},
      {" info , pellox_channel = off ", Level::Error, "pellox_channel::transport::client", false},
      {"info,pellox_channel=off", Level::Info, "pellox_connect::daemon", true},
      // Span selectors parse but match nothing: these events have no spans.
      {"info,pellox_connect[job]=debug", Level::Debug, "pellox_connect::runner", false},
      {"", Level::Info, "a", true},  // no directive at all: the default
      {"loud", Level::Debug, "loud", true},  // a word that names no level is a target
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.filter);
    ASSERT_TRUE(f) << c.filter;
    EXPECT_EQ(f->enabled(c.level, c.target), c.passes) << c.filter << " / " << c.target;
  }
}

TEST(LogFilter, InvalidTextIsNoFilterAndTheVariableFallsBackToInfo) {
  for (const char* bad : {"info,lou d", "pellox connect", "=info", "a=loud", "a[b=info", "a=info=debug"}) {
    EXPECT_FALSE(Filter::parse(bad)) << bad;
  }
  pellox_testing::ScopedEnv env;
  env.set("PELLOX_LOG", "not a filter");
  auto f = log::filter_from_environment();
  EXPECT_TRUE(f.enabled(Level::Info, "x"));
  EXPECT_FALSE(f.enabled(Level::Debug, "x"));
  env.set("PELLOX_LOG", "x=debug");
  EXPECT_TRUE(log::filter_from_environment().enabled(Level::Debug, "x::y"));
  env.unset("PELLOX_LOG");
  EXPECT_FALSE(log::filter_from_environment().enabled(Level::Debug, "x"));
}

// Against the program's own targets, a word that is no level ("warning") or a misspelt target
// would silence every line: the default applies instead, and one line says so.
TEST(LogFilter, NamesNoTargetOfTheProgramFallsBackToInfoAndSaysSo) {
  constexpr std::string_view known[] = {"app::runner", "app::source::pg", "lib::client"};
  struct Case {
    const char* value;
    bool passes_info;  // an INFO event of app::runner
    std::string complaint;
  };
  const Case cases[] = {
      {"warn", false, ""},
      {"app::runner=debug", true, ""},
      {"app", true, ""},  // above every app target
      {"warn,app::source=debug,lib=off", false, ""},
      {"warning", true, R"(PELLOX_LOG: "warning" is no level and names no target of this program; using the default "info")"},
      {"verbose", true, R"(PELLOX_LOG: "verbose" is no level and names no target of this program; using the default "info")"},
      {"error,ap=debug", true, R"(PELLOX_LOG: "ap" is no level and names no target of this program; using the default "info")"},
      {"app::runner::deep=debug", true,
       R"(PELLOX_LOG: "app::runner::deep" is no level and names no target of this program; using the default "info")"},
      {"a=loud", true, R"(PELLOX_LOG: "a=loud" is not a valid filter; using the default "info")"},
      {"w\xc3\xa4rn", true, R"(PELLOX_LOG: not a valid filter (not ASCII text); using the default "info")"},
  };
  pellox_testing::ScopedEnv env;
  for (const auto& c : cases) {
    env.set("PELLOX_LOG", c.value);
    std::string complaint = "stale";
    const Filter f = log::filter_from_environment(known, complaint);
    EXPECT_EQ(f.enabled(Level::Info, "app::runner"), c.passes_info) << c.value;
    EXPECT_EQ(complaint, c.complaint) << c.value;
  }
  env.unset("PELLOX_LOG");
  std::string complaint = "stale";
  EXPECT_TRUE(log::filter_from_environment(known, complaint).enabled(Level::Info, "x"));
  EXPECT_EQ(complaint, "");
}

TEST(LogLine, ControlCharactersCannotForgeALine) {
  EXPECT_EQ(log::escape("a\nb\rc\td"), "a\\nb\\rc\\td");
  EXPECT_EQ(log::escape("\x1b[31mred\x7f"), "\\x1b[31mred\\x7f");
  EXPECT_EQ(log::escape(std::string("nul\0end", 7)), "nul\\x00end");
  EXPECT_EQ(log::escape("csi \xc2\x9b" "31m"), "csi \\u{9b}31m");
  EXPECT_EQ(log::escape("caf\xc3\xa9 C:\\data"), "caf\xc3\xa9 C:\\data");  // text and backslashes stay
}

TEST(LogSink, FileLinesAreWholeEscapedAndPlain) {
  const auto path = temp_file("pellox-log-file");
  std::filesystem::remove(path);
  ASSERT_TRUE(log::init_file(path.string(), Filter::info()));
  log::info("pellox_connect::runner", "browse request failed",
            {{"request_id", "r1"}, {"error", "syntax error at \"x\"\nINFO forged: line"}});
  log::debug("pellox_connect::runner", "hidden");
  auto text = slurp(path);
  std::error_code held;  // Windows deletes no file the sink still holds open
  std::filesystem::remove(path, held);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("Z INFO pellox_connect::runner: browse request failed request_id=r1 error=syntax error at "
                      "\"x\"\\nINFO forged: line\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("\x1b"), std::string::npos);
}

TEST(LogSink, SecondInstallFails) {
  const auto path = temp_file("pellox-log-twice");
  ASSERT_TRUE(log::init_file(path.string(), Filter::info()));
  auto again = log::init_console(Filter::info(), true);
  std::error_code held;
  std::filesystem::remove(path, held);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().starts_with("Unable to install global subscriber")) << again.error();
}

TEST(LogSink, FileFolderIsNotCreated) {
  const auto path = temp_file("pellox-log-missing") / "pellox-connect.log";
  EXPECT_FALSE(log::init_file(path.string(), Filter::info()));
  EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
}

// What is at the log path must be a regular file; a FIFO without a reader would otherwise block
// the open for good.
#ifdef _WIN32
// Windows has no FIFO at a file path; a device is what can stand there.
TEST(LogSink, FileThatIsNotRegularIsRefusedWithoutBlocking) {
  auto r = log::init_file("NUL", Filter::info());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "open NUL: not a regular file");
  EXPECT_FALSE(log::init_file(std::filesystem::temp_directory_path().string(), Filter::info()));
}
#else
TEST(LogSink, FileThatIsNotRegularIsRefusedWithoutBlocking) {
  const auto fifo = temp_file("pellox-log-fifo");
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(log::init_file(fifo.string(), Filter::info()));
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto r = log::init_file(fifo.string(), Filter::info());
  ::close(reader);
  std::filesystem::remove(fifo);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "open " + fifo.string() + ": not a regular file");
  EXPECT_FALSE(log::init_file(std::filesystem::temp_directory_path().string(), Filter::info()));
}
#endif

// NO_COLOR: set and non-empty turns colour off; set to the empty text leaves it on.
TEST(LogSink, ConsoleWritesStandardOutputInColourUnlessNoColorHasAValue) {
  pellox_testing::ScopedEnv env;
  env.set("NO_COLOR", "");
  auto text = capture_stdout([] {
    ASSERT_TRUE(log::init_console(Filter::info(), true));
    log::warn("pellox_connect::daemon", "w");
  });
  env.unset("NO_COLOR");
  EXPECT_NE(text.find("\x1b[33mWARN\x1b[0m pellox_connect::daemon: w\n"), std::string::npos) << text;
}

TEST(LogSink, ConsoleWithoutColour) {
  pellox_testing::ScopedEnv env;
  env.set("NO_COLOR", "1");
  auto text = capture_stdout([] {
    ASSERT_TRUE(log::init_console(Filter::info(), true));
    log::warn("pellox_connect::daemon", "w");
  });
  env.unset("NO_COLOR");
  EXPECT_NE(text.find("Z WARN pellox_connect::daemon: w\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\x1b"), std::string::npos);
}

// Output that is not a terminal (a file, a pipe) never gets colour, NO_COLOR or not.
TEST(LogSink, ConsoleThatIsNoTerminalWithoutColour) {
  pellox_testing::ScopedEnv env;
  env.unset("NO_COLOR");
  auto text = capture_stdout([] {
    ASSERT_TRUE(log::init_console(Filter::info(), false));
    log::warn("pellox_connect::daemon", "w");
  });
  EXPECT_NE(text.find("Z WARN pellox_connect::daemon: w\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\x1b"), std::string::npos);
}

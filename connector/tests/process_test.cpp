/*
 * Checks `platform::run_process` by starting real child processes, mostly small `sh` scripts, and
 * looking at what they leave behind: an output file, an exit status or their pids. `shell` builds
 * the spec and `run_ok` runs it and hands back the status, which the tests mostly compare as text
 * through `exit_status_text`. Scripts that inspect their own state report each failed check with
 * its own exit code, so the text in a failure tells which check broke. The scripts read `/proc`,
 * so a Linux-like system is assumed.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "env_dir.hpp"

namespace platform = pellox_connect::platform;
using platform::ChildOutput;
using platform::ExitStatus;
using platform::ProcessSpec;
using pellox_testing::read_file;
using pellox_testing::TempDir;

namespace {

// With `sh -c`, the first word after the script becomes `$0`. The fixed "sh" fills that place, so
// `args[0]` reaches the script as `$1`.
ProcessSpec shell(std::string script, std::vector<std::string> args = {}) {
  ProcessSpec spec;
  spec.program = "sh";
  spec.args = {"-c", std::move(script), "sh"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  return spec;
}

// A failed start is recorded without ending the test, and a default `ExitStatus` is returned, so
// callers go on to their own comparison. Use it only for runs that must not time out.
ExitStatus run_ok(const ProcessSpec& spec) {
  auto r = platform::run_process(spec);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  if (!r) return {};
  EXPECT_FALSE(r->timed_out);
  return r->status;
}

TEST(Process, ArgumentsArriveAsGivenWithoutAShell) {
  TempDir dir;
  const auto out = dir / "args";
  const std::vector<std::string> args = {"two words", "$HOME", "a;b", "'quoted'", "\"dq\"", "", "*", "back\\slash"};
  // The output path goes first and the script shifts it away, so only `args` are printed. The
  // empty argument must still show up, as a blank line.
  std::vector<std::string> all = {out.string()};
  all.insert(all.end(), args.begin(), args.end());
  // $0 is the output file; every later argument is printed on its own line, untouched.
  auto spec = shell("out=$1; shift; for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out\"", all);
  EXPECT_TRUE(run_ok(spec).success());
  std::string expected;
  for (const auto& a : args) expected += a + "\n";
  EXPECT_EQ(read_file(out), expected);
}

TEST(Process, ExitStatusesAndTheirTexts) {
  struct Case {
    std::string script;
    std::string text;
  };
  const Case cases[] = {
      {"exit 0", "exit code: 0"},
      {"exit 1", "exit code: 1"},
      {"exit 255", "exit code: 255"},
      {"kill -9 $$", "signal: 9 (SIGKILL)"},
      {"kill -TERM $$", "signal: 15 (SIGTERM)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(platform::exit_status_text(run_ok(shell(c.script))), c.text);
  }
  // Built by hand, since a script cannot easily produce these. 0xc0000005 is above the signed
  // 32-bit maximum and is shown in hex, while 0x7fffffff is that maximum and stays decimal. Signal
  // 200 has no name, so only its number appears.
  const struct {
    ExitStatus status;
    std::string text;
  } rendered[] = {
      {{ExitStatus::Kind::Exited, 0xc0000005u, false}, "exit code: 0xc0000005"},
      {{ExitStatus::Kind::Exited, 0x7fffffffu, false}, "exit code: 2147483647"},
      {{ExitStatus::Kind::Signalled, 11, true}, "signal: 11 (SIGSEGV) (core dumped)"},
      {{ExitStatus::Kind::Signalled, 200, false}, "signal: 200"},
  };
  for (const auto& r : rendered) EXPECT_EQ(platform::exit_status_text(r.status), r.text);
}

// A program that cannot be started gives an error from `run_process` itself, not an exit status
// such as the 127 or 126 a shell would report.
TEST(Process, StartFailuresAreOsErrors) {
  ProcessSpec missing;
  missing.program = "/nonexistent/pellox-program";
  auto r = platform::run_process(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");

  ProcessSpec unknown;
  unknown.program = "pellox-no-such-program-on-path";
  r = platform::run_process(unknown);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");

  TempDir dir;
  pellox_testing::write_file(dir / "plain", "#!/bin/sh\nexit 0\n");  // not executable
  ProcessSpec denied;
  denied.program = (dir / "plain").string();
  r = platform::run_process(denied);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Permission denied (os error 13)");
}

// The child holds our standard streams and nothing else, whatever we have open without
// close-on-exec.
TEST(Process, OnlyStandardStreamsAreInherited) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  // A descriptor below 3 would mean a standard stream was closed here, and the script would then
  // mistake that stream for a leak.
  ASSERT_GE(leaked, 3);
  const int high = ::dup2(leaked, 97);
  ASSERT_EQ(high, 97);
  // Exit 3 means the opened descriptor leaked, 4 that its copy at 97 did, and 5 that stdin or
  // stderr is missing.
  const auto script = fmt::format("[ -e /proc/$$/fd/{} ] && exit 3; [ -e /proc/$$/fd/97 ] && exit 4; "
                                  "[ -e /proc/$$/fd/0 ] && [ -e /proc/$$/fd/2 ] || exit 5; exit 0",
                                  leaked);
  EXPECT_EQ(platform::exit_status_text(run_ok(shell(script))), "exit code: 0");
  ::close(leaked);
  ::close(high);
}

TEST(Process, OutputGoesToTheNullDeviceWhenAsked) {
  // `-ef` is true when both paths lead to the same file, so this compares the open streams
  // themselves.
  auto spec = shell("[ /proc/$$/fd/1 -ef /dev/null ] || exit 3; [ /proc/$$/fd/2 -ef /dev/null ] || exit 4; exit 0");
  spec.stdout_to = ChildOutput::Null;
  spec.stderr_to = ChildOutput::Null;
  EXPECT_EQ(platform::exit_status_text(run_ok(spec)), "exit code: 0");

  // Without a redirect the child's stdout must be the same file as that of its parent, this test
  // process.
  auto inherit = shell("[ /proc/$$/fd/1 -ef /proc/$PPID/fd/1 ] || exit 3; exit 0");
  EXPECT_EQ(platform::exit_status_text(run_ok(inherit)), "exit code: 0");
}

// A signal we ignore or block stays ours: the child starts with defaults.
TEST(Process, ChildStartsWithDefaultSignals) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &old), 0);
  // The old mask and handler are put back before the results are checked, so later tests in this
  // process are unaffected.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  // Ignored and blocked signals survive exec. If either were passed on, the shell would outlive
  // its own `kill` and reach `exit 0`.
  const auto usr1 = run_ok(shell("kill -USR1 $$; exit 0"));
  const auto usr2 = run_ok(shell("kill -USR2 $$; exit 0"));
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(platform::exit_status_text(usr1), "signal: 10 (SIGUSR1)");
  EXPECT_EQ(platform::exit_status_text(usr2), "signal: 12 (SIGUSR2)");
}

TEST(Process, TimeOutKillsTheChildAndWhatItStartedAndReapsThem) {
  TempDir dir;
  const auto pids = dir / "pids";
  // The child starts a grandchild, says both pids, then both wait forever.
  auto spec = shell("sleep 1000 & echo $$ $! > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; wait", {pids.string()});
  // Long enough for the shell to write both pids before it is killed. The rename in the script
  // means `pids` is either absent or complete.
  spec.timeout = std::chrono::seconds(3);
  auto r = platform::run_process(spec);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(platform::exit_status_text(r->status), "signal: 9 (SIGKILL)");
  std::ifstream in(pids);
  // Starting from zero makes a missing file fail the checks below.
  pid_t child = 0, grandchild = 0;
  in >> child >> grandchild;
  ASSERT_GT(child, 0) << "the child never ran";
  ASSERT_GT(grandchild, 0);
  // Checked once with no waiting: the child must already be reaped when `run_process` returns. The
  // grandchild is reaped elsewhere, so it is polled for up to 500 × 10 ms, about 5 seconds.
  EXPECT_FALSE(pellox_testing::process_alive(child));
  // The grandchild goes with the group's kill; its parent's parent reaps it.
  for (int i = 0; i < 500 && pellox_testing::process_alive(grandchild); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(pellox_testing::process_alive(grandchild));
}

TEST(Process, AChildThatEndsInTimeIsNotTimedOut) {
  auto spec = shell("exit 7");
  spec.timeout = std::chrono::seconds(60);
  auto r = platform::run_process(spec);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(platform::exit_status_text(r->status), "exit code: 7");
}

}  // namespace

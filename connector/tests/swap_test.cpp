#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "env_dir.hpp"
#include "paths.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "process/process.hpp"
#include "service/swap.hpp"

using pellox_connect::service::install_current_exe;
using pellox_connect::service::remove_old_exes;
using pellox_connect::service::swap_lock_path;
using pellox_testing::read_file;
using pellox_testing::ScopedEnv;
using pellox_testing::TempDir;
using pellox_testing::write_file;
namespace fs = std::filesystem;

namespace {

class Swap : public ::testing::Test {
 protected:
  void SetUp() override { env.set("ProgramFiles", dir.path().string()); }
  fs::path current() const { return pellox_connect::paths::current_exe(); }
  fs::path folder() const { return current().parent_path(); }
  fs::path aside(long pid) const { return folder() / (".pellox-connect." + std::to_string(pid) + ".old"); }
  TempDir dir;
  ScopedEnv env;
};

// Whether a process waits in flock() on the file: a "->" line for its inode in /proc/locks.
bool lock_has_waiter(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  for (std::string line; std::getline(locks, line);)
    if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
  return false;
}

}  // namespace

TEST_F(Swap, FirstInstallThenOverAnExistingOne) {
  write_file(dir / "v1", "one");
  ::chmod((dir / "v1").c_str(), 0755);
  auto installed = install_current_exe(dir / "v1");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, current());
  EXPECT_EQ(read_file(current()), "one");
  EXPECT_EQ(fs::status(current()).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
  EXPECT_EQ(read_file(dir / "v1"), "one");  // copied, never moved

  // A stale .new and an aside of our own pid from an earlier swap go first.
  write_file(folder() / ".pellox-connect.new", "partial");
  write_file(aside(pellox_connect::platform::process_id()), "older");
  write_file(dir / "v2", "two");
  ASSERT_TRUE(install_current_exe(dir / "v2"));
  EXPECT_EQ(read_file(current()), "two");
  EXPECT_EQ(read_file(aside(pellox_connect::platform::process_id())), "one");
  EXPECT_FALSE(fs::exists(folder() / ".pellox-connect.new"));
}

// A kill at any moment of the swap must leave an executable to start: the target's name is
// never moved away or deleted, only replaced in one step. The folder's own record of what
// happened to its names shows it.
TEST_F(Swap, TheTargetNeverStopsNamingAnExecutable) {
  write_file(dir / "v1", "one");
  ASSERT_TRUE(install_current_exe(dir / "v1"));
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, folder().c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO), 0);
  write_file(dir / "v2", "two");
  ASSERT_TRUE(install_current_exe(dir / "v2"));
  std::string events;
  alignas(inotify_event) char buf[8192];
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
    for (char* at = buf; at < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(at);
      const std::string name = e->len ? e->name : "";
      if (name == "pellox-connect") {
        if (e->mask & IN_CREATE) events += "create ";
        if (e->mask & IN_DELETE) events += "delete ";
        if (e->mask & IN_MOVED_FROM) events += "moved-away ";
        if (e->mask & IN_MOVED_TO) events += "replaced ";
      }
      at += sizeof(inotify_event) + e->len;
    }
  }
  ::close(watch);
  EXPECT_EQ(events, "replaced ");
  EXPECT_EQ(read_file(current()), "two");
  EXPECT_EQ(read_file(aside(pellox_connect::platform::process_id())), "one");
}

TEST_F(Swap, MissingSourceLeavesCurrentAlone) {
  write_file(current(), "running");
  auto r = install_current_exe(dir / "nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "copy " + (dir / "nope").string() + " -> " + (folder() / ".pellox-connect.new").string() +
                           ": No such file or directory (os error 2)");
  EXPECT_EQ(read_file(current()), "running");
}

TEST_F(Swap, LeftoversGoOnlyWhenNothingRunsFromThem) {
  remove_old_exes();  // no current folder: nothing happens
  for (const char* name : {".pellox-connect.77.old", ".pellox-connect.old", ".pellox-connect.new", "notes.old",
                           ".pellox-connect.88.old.keep"})
    write_file(folder() / name, "x");
  // A program still running from its moved-aside file keeps it.
  const fs::path busy = aside(4242);
  fs::copy_file("/bin/sleep", busy);
  auto running = std::make_unique<pellox_testing::Process>(
      pellox_testing::ProcessOptions{{busy.string(), "600"}, {}, {}, {}, {}});
  ASSERT_TRUE(pellox_testing::wait_until([&] { return pellox_connect::platform::running_as_program(busy); }));

  remove_old_exes();
  EXPECT_FALSE(fs::exists(folder() / ".pellox-connect.77.old"));
  EXPECT_FALSE(fs::exists(folder() / ".pellox-connect.old"));
  EXPECT_TRUE(fs::exists(folder() / ".pellox-connect.new"));
  EXPECT_TRUE(fs::exists(folder() / "notes.old"));
  EXPECT_TRUE(fs::exists(folder() / ".pellox-connect.88.old.keep"));
  EXPECT_TRUE(fs::exists(busy));

  running.reset();  // killed and reaped
  remove_old_exes();
  EXPECT_FALSE(fs::exists(busy));
}

// The swap while the connector runs from `current` itself.
TEST_F(Swap, ReplacesTheRunningExecutable) {
  fs::create_directories(folder());
  fs::copy_file("/bin/sleep", current());
  pellox_testing::Process running(pellox_testing::ProcessOptions{{current().string(), "600"}, {}, {}, {}, {}});
  ASSERT_TRUE(pellox_testing::wait_until([&] { return pellox_connect::platform::running_as_program(current()); }));
  write_file(dir / "next", "next build");
  auto installed = install_current_exe(dir / "next");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_file(current()), "next build");
  const auto moved = aside(pellox_connect::platform::process_id());
  EXPECT_EQ(read_file(moved), read_file("/bin/sleep"));
  EXPECT_TRUE(running.running());
  remove_old_exes();  // still in use
  EXPECT_TRUE(fs::exists(moved));
}

// A second swap waits for the one under way: nothing of its own is copied or moved until then.
TEST_F(Swap, ASwapWaitsForTheOneUnderWay) {
  write_file(dir / "v1", "one");
  ASSERT_TRUE(install_current_exe(dir / "v1"));
  write_file(dir / "v2", "two");
  auto held = pellox_connect::platform::FileLock::try_lock(swap_lock_path());
  ASSERT_TRUE(held && held->held());
  // While the swap waits, the service host's clean-up leaves what a swap may still need.
  write_file(folder() / ".pellox-connect.77.old", "x");
  remove_old_exes();
  EXPECT_TRUE(fs::exists(folder() / ".pellox-connect.77.old"));

  std::expected<fs::path, std::string> second = std::unexpected("not run");
  std::thread other([&] { second = install_current_exe(dir / "v2"); });
  EXPECT_TRUE(pellox_testing::wait_until([&] { return lock_has_waiter(swap_lock_path()); }));
  EXPECT_EQ(read_file(current()), "one");
  EXPECT_FALSE(fs::exists(folder() / ".pellox-connect.new"));
  *held = pellox_connect::platform::FileLock();
  other.join();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(read_file(current()), "two");
  EXPECT_FALSE(fs::exists(folder() / ".pellox-connect.77.old"));
}

// Two processes installing at once (an operator's install beside a self-update, or two installs):
// each installs its own bytes and says so. The later one's aside holds the earlier one's bytes.
TEST_F(Swap, TwoProcessesSwappingAtOnceEachInstallTheirOwnBytes) {
  const std::string a(256 * 1024, 'a'), b(256 * 1024, 'b');
  write_file(dir / "a", a);
  write_file(dir / "b", b);
  write_file(dir / "first", "first");
  ASSERT_TRUE(install_current_exe(dir / "first"));
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> pids;
    for (const char* source : {"a", "b"}) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        char c;
        ::close(go[1]);
        (void)::read(go[0], &c, 1);  // both start together
        auto r = install_current_exe(dir / source);
        if (!r) std::fprintf(stderr, "%s\n", r.error().c_str());
        ::_exit(r ? 0 : 1);
      }
      pids.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    for (const pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "install in " << pid << " failed";
    }
    const std::string now = read_file(current());
    ASSERT_TRUE(now == a || now == b) << "current holds neither install's bytes";
    const pid_t later = now == a ? pids[0] : pids[1];
    EXPECT_TRUE(read_file(aside(later)) == (now == a ? b : a)) << "the later swap did not move the earlier one's bytes aside";
    EXPECT_FALSE(fs::exists(folder() / ".pellox-connect.new"));
  }
}

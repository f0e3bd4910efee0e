/*
 * Tests of the Linux side of the platform layer against real system objects: temp folders, FIFOs,
 * device links, pseudo-terminals, file modes and CPU masks. Expected error texts are compared in
 * full, number included, so a change of wording fails here. Checks that alter process-wide state,
 * such as closed descriptors, a file size limit or a lower privilege, run in a child that hands
 * back a string, and the parent asserts on it. The CPU tests change the calling thread's own mask
 * and put it back, while control group files are made up in a temp folder and passed by path.
 */
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "env_dir.hpp"
#include "platform/cpus.hpp"
#include "platform/cpus_linux.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"

namespace platform = pellox_connect::platform;
namespace fs = std::filesystem;
using pellox_testing::read_file;
using pellox_testing::TempDir;
using pellox_testing::write_file;

namespace {

// Returns the permission bits alone, without the file type. The struct starts zeroed, so a failed
// stat gives 0, which matches neither 0600 nor 0644 and fails the caller's check.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Platform, OsErrorText) {
  EXPECT_EQ(platform::os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(platform::os_error_text(13), "Permission denied (os error 13)");
}

TEST(Platform, EnvVarNeedsUtf8AndKeepsValue) {
  pellox_testing::ScopedEnv env;
  // Set but empty must stay distinct from unset: the first gives "", the second nullopt.
  env.set("PELLOX_TEST_VAR", "");
  EXPECT_EQ(platform::env_var("PELLOX_TEST_VAR"), "");
  env.set("PELLOX_TEST_VAR", "  caf\xc3\xa9 ");
  EXPECT_EQ(platform::env_var("PELLOX_TEST_VAR"), "  caf\xc3\xa9 ");
  // Latin-1 text: 0xE9 opens a three-byte UTF-8 sequence that never follows, so the value is
  // reported just as if the variable were unset.
  env.set("PELLOX_TEST_VAR", "caf\xe9");
  EXPECT_EQ(platform::env_var("PELLOX_TEST_VAR"), std::nullopt);
  env.unset("PELLOX_TEST_VAR");
  EXPECT_EQ(platform::env_var("PELLOX_TEST_VAR"), std::nullopt);
}

TEST(Platform, Utf8Validation) {
  struct Case {
    std::string text;
    bool valid;
    std::string lossy;
  };
  // The lossy form puts one U+FFFD (ef bf bd) in place of each rejected byte, not one per broken
  // sequence: the two bytes e2 80 become two marks and the four bytes f4 90 80 80 become four. The
  // valid bytes around them stay, as in "a\xffz".
  const Case cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"\xc3\xa9\xe2\x80\x94\xf0\x9f\x98\x80", true, "\xc3\xa9\xe2\x80\x94\xf0\x9f\x98\x80"},
      {"a\xffz", false, "a\xef\xbf\xbdz"},
      {"\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd"},                      // overlong
      {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},      // surrogate
      {"\xf4\x90\x80\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // > U+10FFFF
      {"\xe2\x80", false, "\xef\xbf\xbd\xef\xbf\xbd"},                      // cut short
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::is_utf8(c.text), c.valid) << c.text;
    EXPECT_EQ(platform::lossy_utf8(c.text), c.lossy) << c.text;
  }
}

TEST(PlatformFiles, ReadErrors) {
  TempDir dir;
  auto missing = platform::read_file(dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

  // A folder exists, so the error must not count as not found; a caller that treats absence as
  // normal would otherwise hide it.
  auto folder = platform::read_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_FALSE(folder.error().not_found());
  EXPECT_EQ(folder.error().message, "Is a directory (os error 21)");

  // The same bytes pass the raw read and fail only the text read, which adds the UTF-8 check.
  write_file(dir / "latin1", "caf\xe9");
  EXPECT_TRUE(platform::read_file(dir / "latin1"));
  auto text = platform::read_text_file(dir / "latin1");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "stream did not contain valid UTF-8");
}

// What is read whole must be a regular file of at most 64 MiB: a FIFO would hang the reader,
// a link to a device would fill its memory.
TEST(PlatformFiles, ReadsOnlyBoundedRegularFiles) {
  TempDir dir;
  pellox_testing::make_fifo(dir / "fifo");
  fs::create_symlink("/dev/zero", dir / "zero");
  for (const char* name : {"fifo", "zero"}) {
    // Two results are nested here: r is empty if the read had to wait on the FIFO, and *r is the
    // read's own outcome, which must be a refusal.
    auto r = pellox_testing::without_blocking_on(dir / "fifo", [&] { return platform::read_file(dir / name); });
    ASSERT_TRUE(r) << name << ": the read waited";
    ASSERT_FALSE(*r) << name;
    EXPECT_EQ(r->error().message, "not a regular file") << name;
    EXPECT_FALSE(r->error().not_found());
  }
  EXPECT_EQ(platform::read_file("/dev/null").error().message, "not a regular file");

  // The limit is inclusive: exactly kMaxReadBytes is read whole and one byte more is refused.
  // resize_file extends the empty file with zeros, so the test need not write 64 MiB itself.
  const auto at_limit = dir / "at-limit";
  write_file(at_limit, "");
  fs::resize_file(at_limit, platform::kMaxReadBytes);
  auto whole = platform::read_file(at_limit);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->size(), platform::kMaxReadBytes);
  fs::resize_file(at_limit, platform::kMaxReadBytes + 1);
  auto over = platform::read_text_file(at_limit);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "larger than the 64 MiB limit");
}

// Two writers of one file (a foreground run beside the service): each save completes, and the
// file is always one writer's whole content, never the other's half-written tmp.
TEST(PlatformFiles, ConcurrentReplacesTakeTurns) {
  TempDir dir;
  const auto target = dir / "state.json";
  // The two contents differ in both letter and length, so a mixed or shortened file equals
  // neither, and the size in the error hints at what happened.
  const std::string contents[2] = {std::string(48 * 1024, 'a'), std::string(40 * 1024, 'b')};
  std::vector<std::string> errors[2];
  // Each writer appends only to its own errors[w], so the vectors need no lock; they are compared
  // after the join.
  auto writer = [&](int w) {
    for (int i = 0; i < 40; ++i) {
      if (auto r = platform::replace_file(target, contents[w], platform::Access::Private); !r) {
        errors[w].push_back(r.error());
        continue;
      }
      // Either content is right here, because the other writer may have replaced the file between
      // this save and this read.
      const std::string now = read_file(target);
      if (now != contents[0] && now != contents[1]) errors[w].push_back("torn file of " + std::to_string(now.size()));
    }
  };
  std::thread other(writer, 1);
  writer(0);
  other.join();
  EXPECT_EQ(errors[0], std::vector<std::string>{});
  EXPECT_EQ(errors[1], std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(dir / "state.json.tmp"));
}

TEST(PlatformFiles, ReplaceWritesWholeFilePrivately) {
  TempDir dir;
  const auto target = dir / "a" / "b" / "state.json";  // missing folders are created
  ASSERT_TRUE(platform::replace_file(target, "first", platform::Access::Private));
  EXPECT_EQ(read_file(target), "first");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(dir / "a" / "b" / "state.json.tmp"));

  // The mode follows the Access of the latest save and is not carried over from the file being
  // replaced: 0600 becomes 0644.
  ASSERT_TRUE(platform::replace_file(target, "second", platform::Access::Shared));
  EXPECT_EQ(read_file(target), "second");
  EXPECT_EQ(mode_of(target), 0644u);
}

// One file however it is reached; two files with the same bytes are two.
TEST(PlatformFiles, SameFileIsTheFileNotTheSpelling) {
  TempDir dir;
  write_file(dir / "a" / "exe", "x");
  write_file(dir / "b", "x");
  // A hard link has no path in common with its original, so comparing resolved paths would miss
  // it; the answer has to come from the identity of the file itself.
  fs::create_hard_link(dir / "a" / "exe", dir / "hard");
  fs::create_symlink(dir / "a", dir / "link");
  EXPECT_TRUE(platform::same_file(dir / "a" / "exe", dir / "a" / "exe"));
  EXPECT_TRUE(platform::same_file(dir / "a" / "exe", dir / "a" / ".." / "a" / "." / "exe"));
  EXPECT_TRUE(platform::same_file(dir / "a" / "exe", dir / "link" / "exe"));
  EXPECT_TRUE(platform::same_file(dir / "a" / "exe", dir / "hard"));
  EXPECT_FALSE(platform::same_file(dir / "a" / "exe", dir / "b"));
  EXPECT_FALSE(platform::same_file(dir / "a" / "exe", dir / "missing"));
  // Even equal paths give false when nothing exists there, so a true result also means that the
  // file is present.
  EXPECT_FALSE(platform::same_file(dir / "missing", dir / "missing"));
}

// A link left under the temp name must be removed before the new temp is created. If it were
// opened and followed, the new content would land in "victim", and the rename would then make the
// target a link to it.
TEST(PlatformFiles, StaleTempIsReplacedNotFollowed) {
  TempDir dir;
  const auto target = dir / "state";
  write_file(dir / "victim", "keep me");
  fs::create_symlink(dir / "victim", dir / "state.tmp");  // no extension: ".tmp" appended
  ASSERT_TRUE(platform::replace_file(target, "new", platform::Access::Private));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(read_file(dir / "victim"), "keep me");
  EXPECT_FALSE(fs::is_symlink(target));
}

TEST(PlatformFiles, ReplaceFailureTexts) {
  TempDir dir;
  const auto target = dir / "state.json";
  const std::string tmp = (dir / "state.json.tmp").native();
  write_file(target, "old");

  // A temp name that cannot be cleared away.
  write_file(dir / "state.json.tmp" / "blocker", "x");
  // The temp name is now a folder with a file in it, so unlinking it fails. The save has to stop
  // there with the old target untouched.
  auto create = platform::replace_file(target, "new", platform::Access::Private);
  ASSERT_FALSE(create);
  // The unlink's own error, not the create's "File exists" that follows from it.
  EXPECT_EQ(create.error(), "create " + tmp + ": Is a directory (os error 21)");
  EXPECT_EQ(read_file(target), "old");
  fs::remove_all(dir / "state.json.tmp");

  // A target that a file cannot replace.
  const auto folder_target = dir / "folder";
  write_file(folder_target / "inside", "x");
  // This time the temp file is written without trouble and the last step fails, since rename
  // cannot put a file over a folder. The message therefore names both paths.
  auto rename = platform::replace_file(folder_target, "new", platform::Access::Private);
  ASSERT_FALSE(rename);
  EXPECT_EQ(rename.error(), "rename " + folder_target.native() + ".tmp -> " + folder_target.native() +
                                ": Is a directory (os error 21)");

  // A parent that is a file.
  auto parent = platform::replace_file(target / "x.json", "new", platform::Access::Private);
  // The path in the message is the parent, not the temp file: making the folders comes first and
  // already fails.
  ASSERT_FALSE(parent);
  EXPECT_EQ(parent.error(), "create " + target.native() + ": Not a directory (os error 20)");
}

TEST(PlatformFiles, WriteFailureText) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);  // the child may run as nobody
  const auto target = dir / "big.json";
  // A file size limit makes the write itself fail; set in a child so the limit stays there.
  auto out = pellox_testing::run_unprivileged([&]() -> std::string {
    // By default SIGXFSZ ends the process at the limit. Ignored, it leaves the write to fail with
    // error 27, which can then be reported.
    std::signal(SIGXFSZ, SIG_IGN);
    // With 4 bytes allowed and 20 to write, the first write can store 4 and return short, and the
    // next one fails. A short write taken as success would show here as "ok".
    rlimit lim{4, 4};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = platform::replace_file(target, "more than four bytes", platform::Access::Private);
    return r ? "ok" : r.error();
  });
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "write " + target.native() + ".tmp: File too large (os error 27)");
  // The write fails before the rename, so the target's name must never appear.
  EXPECT_FALSE(fs::exists(target));
}

TEST(PlatformFiles, PermissionDeniedForUnprivilegedUser) {
  TempDir dir;
  const auto folder = dir / "locked";
  fs::create_directories(folder);
  // Mode 0511: nobody may write, but everyone may pass through, so the path resolves and the
  // refusal comes from creating the temp file. Root would bypass these bits, hence the
  // unprivileged child.
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
  const auto target = folder / "state.json";
  auto out = pellox_testing::run_unprivileged([&]() -> std::string {
    auto r = platform::replace_file(target, "x", platform::Access::Private);
    return r ? "ok" : r.error();
  });
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "create " + target.native() + ".tmp: Permission denied (os error 13)");
}

TEST(PlatformFiles, ReplaceInAFolderThatCannotBeListed) {
  TempDir dir;
  const auto folder = dir / "write-only";
  fs::create_directories(folder);
  // Mode 0333: files can be created and renamed inside, but opening the folder for reading is
  // refused. A save must not fail because of a step that needs such an open.
  fs::permissions(folder, fs::perms::owner_write | fs::perms::owner_exec | fs::perms::group_write |
                              fs::perms::group_exec | fs::perms::others_write | fs::perms::others_exec);
  const auto target = folder / "state.json";
  auto out = pellox_testing::run_unprivileged([&]() -> std::string {
    auto r = platform::replace_file(target, "x", platform::Access::Private);
    return r ? "ok" : r.error();
  });
  // Restored before the ASSERT, which leaves the test on failure and would otherwise leave a
  // folder that cannot be listed for removal.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "ok");
  EXPECT_EQ(read_file(target), "x");
}

}  // namespace

// A process started with standard output closed (`>&-`): the null device takes fd 1, so the
// next file opened does not receive the output.
TEST(Platform, ClosedStandardStreamsGetTheNullDevice) {
  auto out = pellox_testing::run_in_child([] { return true; }, [] {
    ::close(0);
    ::close(1);
    platform::fill_closed_standard_streams();
    // open returns the lowest free number, so a stream left closed would show up here as 0 or 1.
    const int next = ::open("/dev/null", O_RDONLY);
    struct stat null_dev {}, in {}, out {}, err {};
    ::stat("/dev/null", &null_dev);
    // st_rdev tells which device a descriptor refers to, so equal numbers mean the null device.
    // Stream 2 was not closed and need only still be open.
    const bool ok = ::fstat(0, &in) == 0 && ::fstat(1, &out) == 0 && ::fstat(2, &err) == 0 &&
                    in.st_rdev == null_dev.st_rdev && out.st_rdev == null_dev.st_rdev;
    // The access mode is checked too: descriptor 1 opened read-only would name the right device
    // yet fail on every write.
    return std::to_string(ok) + " " + std::to_string(next > 3) + " " + std::to_string(::fcntl(1, F_GETFL) & O_ACCMODE);
  });
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "1 1 " + std::to_string(O_WRONLY));
}

TEST(Platform, StandardOutputIsATerminalOnlyOnATerminal) {
  auto out = pellox_testing::run_in_child([] { return true; }, [] {
    std::string seen;
    const int file = ::open("/dev/null", O_WRONLY);
    ::dup2(file, 1);
    // The null device is a character device but no terminal, so a check of the file type alone
    // would answer wrongly here.
    seen += platform::stdout_is_terminal() ? "tty " : "file ";
    // O_NOCTTY keeps the pseudo-terminal from becoming the child's controlling terminal. The other
    // end can be opened only after grantpt and unlockpt; if these fail, "no pty" makes the
    // comparison below fail rather than skip.
    const int pty = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (pty < 0 || ::grantpt(pty) != 0 || ::unlockpt(pty) != 0) return std::string("no pty");
    const int term = ::open(::ptsname(pty), O_RDWR | O_NOCTTY);
    ::dup2(term, 1);
    seen += platform::stdout_is_terminal() ? "tty" : "file";
    return seen;
  });
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "file tty");
}

namespace {

// The test thread pinned to one CPU of its own mask: the count follows the mask, not the host.
TEST(PlatformCpus, TheAffinityMaskCounts) {
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  const std::size_t all = platform::usable_cpus();
  EXPECT_GE(all, 1u);
  // An upper bound and not an equality, since a control group quota on the host may lower the
  // count below the mask.
  EXPECT_LE(all, static_cast<std::size_t>(CPU_COUNT(&saved)));
  // The search ends because a running thread has at least one CPU in its mask.
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const std::size_t pinned = platform::usable_cpus();
  // The mask is restored before the result is checked, so a wrong count does not leave later tests
  // pinned.
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(pinned, 1u);
}

// Control groups written as the kernel shows them, under a temp folder: /proc/self/cgroup,
// mountinfo (v2 at "v2", v1's cpu controller at "v1 cpu", a path with an escaped space) and the
// quota files of the groups on the way down.
TEST(PlatformCpus, ControlGroupQuotasTheTightestLevel) {
  // v1_root is the mountinfo field that says which part of the hierarchy the v1 mount shows; want
  // is nullopt when no quota applies.
  struct Case {
    const char* name;
    std::string cgroup;
    std::vector<std::pair<std::string, std::string>> files;  // under the temp folder
    std::string v1_root = "/";
    std::optional<std::size_t> want;
  };
  // Quota divided by period, rounded up, with the smallest level winning: 150000/100000 is 1.5 and
  // gives 2, and a child's "max" does not lift its parent's limit. For 400000 over 50000 the
  // child's 0.5 gives 1. With v1 at 3 and v2 at 7 the answer is 3. "max" in v2 and -1 in v1 mean
  // no quota, and text that is no number counts as none rather than as zero.
  const Case cases[] = {
      {"v2 parent of 1.5 CPUs", "0::/a/b\n",
       {{"v2/cpu.max", "max 100000\n"}, {"v2/a/cpu.max", "150000 100000\n"}, {"v2/a/b/cpu.max", "max 100000\n"}},
       "/", 2},
      {"v2 child tighter, rounded up", "0::/a/b\n",
       {{"v2/a/cpu.max", "400000 100000\n"}, {"v2/a/b/cpu.max", "50000 100000\n"}}, "/", 1},
      {"v2 without a quota", "0::/a\n", {{"v2/cpu.max", "max 100000\n"}, {"v2/a/cpu.max", "max\n"}}, "/", std::nullopt},
      {"v1 quota in a hybrid", "2:cpuacct,cpu:/job\n0::/\n",
       {{"v1 cpu/job/cpu.cfs_quota_us", "250000\n"}, {"v1 cpu/job/cpu.cfs_period_us", "100000\n"}}, "/", 3},
      {"v1 without a quota", "2:cpu,cpuacct:/job\n",
       {{"v1 cpu/job/cpu.cfs_quota_us", "-1\n"}, {"v1 cpu/job/cpu.cfs_period_us", "100000\n"}}, "/", std::nullopt},
      {"v1 namespaced: only the mount's own folder", "2:cpu,cpuacct:/\n",
       {{"v1 cpu/cpu.cfs_quota_us", "200000\n"}, {"v1 cpu/cpu.cfs_period_us", "100000\n"}}, "/docker/abc", 2},
      {"v1 and v2 both: the tighter", "2:cpu:/j\n0::/j\n",
       {{"v1 cpu/j/cpu.cfs_quota_us", "300000\n"}, {"v1 cpu/j/cpu.cfs_period_us", "100000\n"}, {"v2/j/cpu.max", "700000 100000\n"}},
       "/", 3},
      {"unreadable text", "0::/a\n", {{"v2/a/cpu.max", "lots 100000\n"}}, "/", std::nullopt},
      {"no control groups", "", {}, "/", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string root = dir.path().string();
    // mountinfo writes a space in a path as the four characters \040. The search may resume at the
    // same position because the replacement holds no space.
    auto escaped = [](std::string p) {
      for (auto at = p.find(' '); at != std::string::npos; at = p.find(' ', at)) p.replace(at, 1, "\\040");
      return p;
    };
    write_file(dir.path() / "cgroup", c.cgroup);
    // The sysfs and memory lines are mounts that must be passed over. Only the "v1 cpu" path is
    // escaped, so the temp folder's own path must contain no space.
    write_file(dir.path() / "mountinfo",
               "23 1 0:21 / /sys rw - sysfs sysfs rw\n"
               "33 23 0:30 " + c.v1_root + " " + escaped(root + "/v1 cpu") + " rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
               "34 23 0:31 / " + root + "/v1m rw,relatime - cgroup cgroup rw,memory\n"
               "42 23 0:39 / " + root + "/v2 rw,relatime - cgroup2 cgroup2 rw\n");
    // These files use the real name with its space, so the v1 cases find their quota only if the
    // reader undoes the escape.
    for (const auto& [path, text] : c.files) write_file(dir.path() / path, text);
    EXPECT_EQ(platform::cgroup_cpu_quota(dir.path() / "cgroup", dir.path() / "mountinfo"), c.want) << c.name;
  }
}

}  // namespace

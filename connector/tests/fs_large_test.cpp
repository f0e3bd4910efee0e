// A folder of 1,000,000 entries: every walk answers, truncated, in bounded memory (on Linux);
// and the folder cap itself, on a small folder with a small cap.
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "fs/fs.hpp"
#include "fs/walk.hpp"
#include "fs_tree.hpp"
#include "platform/platform.hpp"
#include "platform/tree.hpp"

namespace fs = pellox_connect::fs;
namespace platform = pellox_connect::platform;
namespace protocol = pellox_channel::protocol;

#if defined(__SANITIZE_ADDRESS__) && !defined(_WIN32)
// Freed memory waits in the sanitizer's quarantine (256 MiB by default) and would count as
// peak memory here.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
#endif

namespace {

// Fills a folder with empty files, one system call each.
void fill(const std::filesystem::path& dir, int count) {
  std::filesystem::create_directories(dir);
#ifdef _WIN32
  wchar_t name[32];
  for (int i = 0; i < count; ++i) {
    std::swprintf(name, 32, L"f%07d", i);
    HANDLE h = ::CreateFileW((dir / name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << i;
    ::CloseHandle(h);
  }
#else
  platform::Handle at(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  char name[32];
  for (int i = 0; i < count; ++i) {
    std::snprintf(name, sizeof name, "f%07d", i);
    ASSERT_EQ(::mknodat(at.native(), name, S_IFREG | 0644, 0), 0) << name;
  }
#endif
}

// Windows: a million files under Wine take far longer to make and walk than the run allows, and
// its working set is not the walk's alone; the folder cap below is checked there too.
#ifndef _WIN32

long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A memory-backed folder when it has room for the entries: a million entries on a journalled disk
// take long, but other test runs share /dev/shm and its inode count. A run killed mid-test leaves
// a million inodes behind, so folders of processes that are gone are removed first.
class ScratchDir {
 public:
  explicit ScratchDir(uint64_t entries) {
    const std::filesystem::path shm = "/dev/shm";
    sweep(shm);
    sweep(std::filesystem::temp_directory_path());
    struct statvfs vfs{};
    const bool roomy = ::access(shm.c_str(), W_OK) == 0 && ::statvfs(shm.c_str(), &vfs) == 0 &&
                       vfs.f_favail > entries + entries / 4;
    const auto base = roomy ? shm : std::filesystem::temp_directory_path();
    std::string tmpl = (base / fmt::format("{}{}-XXXXXX", kPrefix, platform::process_id())).native();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  static constexpr std::string_view kPrefix = "fs-large-";

  static void sweep(const std::filesystem::path& base) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(base, ec)) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with(kPrefix)) continue;
      const auto dash = name.find('-', kPrefix.size());
      if (dash == std::string::npos) continue;
      char* end = nullptr;
      const long pid = std::strtol(name.c_str() + kPrefix.size(), &end, 10);
      if (end != name.c_str() + dash || pid <= 0 || platform::process_alive(pid)) continue;
      std::filesystem::remove_all(e.path(), ec);
    }
  }

  std::filesystem::path path_;
};

TEST(MillionEntries, EveryWalkAnswersTruncatedInBoundedMemory) {
  ScratchDir dir(1000000);
  fill(dir.path() / "big", 1000000);
  fs::Roots roots{{"r", {dir.path()}}};
  // A loaded machine may take longer than the time budget; the other budgets are the point.
  fs::detail::ScopedNoDeadline no_deadline;
  const long before = peak_rss_kib();

  auto l = fs::list(roots, {.filesystem_ref = "r", .path = "big", .sort = protocol::FsSort::Size, .limit = 10000});
  ASSERT_TRUE(l) << l.error();
  EXPECT_TRUE(l->truncated);
  EXPECT_EQ(l->entries.size(), 10000u);
  EXPECT_EQ(l->entries.front().name, "f0000000");

  auto s = fs::summarize(roots, {"r", "", 0});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->truncated_reason, "entry budget (500000) exhausted");
  EXPECT_EQ(s->dir_count, 1u);  // "big" is the first of the 500,000 entries seen
  EXPECT_EQ(s->file_count, 499999u);

  auto g = fs::grep(roots, {.filesystem_ref = "r", .pattern = "x"});
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->truncated);
  EXPECT_EQ(g->files_scanned, 20000u);

  protocol::CopyFileSpec spec;
  spec.filesystem_ref = "r";
  spec.path = "big";
  spec.recursive = true;
  auto p = fs::plan_copy(roots, spec);
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(p->files.empty());
  EXPECT_EQ(p->skipped, 1000000u);
  EXPECT_EQ(p->notes.size(), 20u);

  // The names of the folder read whole take about 20 MB; a walk that kept an object per entry
  // would take ten times that.
  const long grown_mib = (peak_rss_kib() - before) / 1024;
  EXPECT_LT(grown_mib, 160) << "peak memory grew by " << grown_mib << " MiB";
}
#endif

TEST(FolderCap, PastTheCapWalksStopTruncatedAndCopiesAreRefused) {
  fs_test::Tree t;
  fill(t.root() / "f", 1001);
  t.file("f-after/x", "x");
  fs::detail::ScopedFolderEntryCap cap(1000);
  fs::detail::ScopedNoDeadline no_deadline;

  auto l = fs::list(t.roots(), {.filesystem_ref = "r", .depth = 1, .limit = 5000});
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->truncated);
  EXPECT_EQ(l->entries.size(), 1002u);  // "f", "f-after", the 1,000 read of "f"

  auto g = fs::grep(t.roots(), {.filesystem_ref = "r", .path = "f", .pattern = ""});
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->truncated);
  EXPECT_EQ(g->files_scanned, 1000u);

  protocol::CopyFileSpec spec;
  spec.filesystem_ref = "r";
  spec.recursive = true;
  auto p = fs::plan_copy(t.roots(), spec);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "refusing before start: the folder 'f' holds more than 1000 entries; narrow the path");

  auto s = fs::summarize(t.roots(), {"r", "", 0});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->file_count, 1002u);  // the summary streams folders: no cap
}

}  // namespace

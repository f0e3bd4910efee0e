// The filesystem sandbox on the Windows tree: request paths resolved inside a root, links that
// lead out refused, names Windows reads as devices or streams refused, listings and times. Under
// Wine the links are Unix symbolic links made by /bin/ln (Wine creates no reparse points of its
// own); on Windows they are symbolic links.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fs/fs.hpp"
#include "platform/tree.hpp"

namespace fs = pellox_connect::fs;
namespace platform = pellox_connect::platform;
namespace stdfs = std::filesystem;

namespace {

bool under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Runs a Unix program to its end; its exit status, or an NTSTATUS when it could not start.
// Not CreateProcessW: for a Unix program Wine 8.0 hands back no process handle to wait on (the
// wait fails at once) and a thread handle that is whatever its stack held, so the program was
// still running when the test went on. Wine's own spawn waits.
int run_unix(std::vector<std::string> argv) {
  using Fn = LONG(CDECL*)(char* const*, int);  // an NTSTATUS, or the exit status
  static const auto spawn = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "__wine_unix_spawnvp")));
  if (!spawn) return -1;
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  return static_cast<int>(spawn(args.data(), 1));
}

std::string unix_path(const stdfs::path& p) {
  using Fn = char*(CDECL*)(LPCWSTR);
  auto fn = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!fn) return {};
  char* u = fn(p.c_str());
  if (!u) return {};
  std::string out(u);
  ::HeapFree(::GetProcessHeap(), 0, u);
  return out;
}

class Tree {
 public:
  Tree() {
    wchar_t tmp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, tmp);
    base_ = stdfs::path(tmp) / ("pellox-tree-" + std::to_string(::GetCurrentProcessId()));
    remove();
    stdfs::create_directories(root());
    stdfs::create_directories(outside());
    file(outside() / "secret.txt", "secret");
  }
  ~Tree() { remove(); }
  stdfs::path root() const { return base_ / "root"; }
  stdfs::path outside() const { return base_ / "outside"; }
  fs::Roots roots() const { return {{"r", {root()}}}; }

  void file(const stdfs::path& p, const std::string& content) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  // A link at `at` (below the root) to `target`: a relative target is '/'-separated.
  void link(const std::string& at, const std::string& target, bool dir) {
    if (under_wine()) {
      std::string t = target;
      if (!t.empty() && t.front() == '@') t = unix_path(base_) + "/" + t.substr(1);  // "@x": <base>/x
      ASSERT_EQ(run_unix({"/bin/ln", "-s", t, unix_path(root()) + "/" + at}), 0) << at;
      return;
    }
    std::string t = target;
    stdfs::path tp = !t.empty() && t.front() == '@' ? base_ / t.substr(1) : stdfs::path(t).make_preferred();
    const DWORD flags = (dir ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | 0x2;  // unprivileged
    ASSERT_TRUE(::CreateSymbolicLinkW((root() / at).c_str(), tp.c_str(), flags)) << at;
  }

 private:
  // Whatever an earlier process of the same id left too. Under Wine by /bin/rm, to its end before
  // anything else touches the folder: Wine cannot remove a Unix link to a folder through the
  // Win32 calls, and libstdc++'s remove_all (GCC 12, Windows) never returns when an entry it
  // listed is removed by someone else before it gets to it.
  void remove() {
    if (under_wine()) {
      const std::string u = unix_path(base_);
      ASSERT_FALSE(u.empty());
      EXPECT_EQ(run_unix({"/bin/rm", "-rf", u}), 0) << u;
      return;
    }
    std::error_code ec;
    stdfs::remove_all(base_, ec);
  }
  stdfs::path base_;
};

std::string outcome(const fs::Result<fs::ResolvedPath>& r) { return r ? "ok:" + r->rel : r.error(); }

std::string kind_name(pellox_channel::protocol::FsKind k) {
  using K = pellox_channel::protocol::FsKind;
  return k == K::File ? "file" : k == K::Dir ? "dir" : k == K::Symlink ? "symlink" : "other";
}

class WinSandbox : public ::testing::Test {
 protected:
  WinSandbox() {
    t.file(t.root() / "a" / "b" / "file.txt", "hello");
    t.file(t.root() / "a" / "x.txt", "x");
    t.link("in_rel", "a/b", true);
    t.link("in_abs", "@root/a", true);
    t.link("out_dir", "@outside", true);
    t.link("out_rel", "../outside", true);
    t.link("out_file", "@outside/secret.txt", false);
    t.link("file_link", "a/x.txt", false);
    t.link("dangling", "nothing-here", false);
  }
  Tree t;
};

TEST_F(WinSandbox, RequestPathsAndLinks) {
  const std::string rel = "' must be relative to the root, without '..'";
  struct Case {
    std::string path;
    std::string want;  // the whole text, or "~" and a part of it
  };
  const std::vector<Case> cases = {
      {"", "ok:"},
      {".", "ok:"},
      {"a//b", "ok:a/b"},
      {"a\\b", "ok:a/b"},
      {"A\\B", "ok:A/B"},  // names are looked up as the file system does: without case
      {"..", "path '.." + rel},
      {"a/../x", "path 'a/../x" + rel},
      {"\\x", "path '\\x" + rel},
      {"C:x", "path 'C:x" + rel},
      {"C:\\x", "path 'C:\\x" + rel},
      {"CON", "~path 'CON': "},
      {"a/nul.txt", "~path 'a/nul.txt': "},
      {"COM1", "~path 'COM1': "},
      {"a/x.txt:stream", "~path 'a/x.txt:stream': "},
      {"a/*", "~path 'a/*': "},
      {"missing", "~(os error 2)"},
      {"a/x.txt/more", "~(os error 267)"},
      {"in_rel", "ok:a/b"},
      {"in_rel/file.txt", "ok:a/b/file.txt"},
      {"in_abs/x.txt", "ok:a/x.txt"},
      {"file_link", "ok:a/x.txt"},
      {"out_dir", "path 'out_dir' escapes the filesystem root"},
      {"out_dir/secret.txt", "path 'out_dir/secret.txt' escapes the filesystem root"},
      {"out_rel", "path 'out_rel' escapes the filesystem root"},
      {"out_file", "path 'out_file' escapes the filesystem root"},
      {"dangling", "~path 'dangling': "},
  };
  for (const auto& c : cases) {
    const std::string got = outcome(fs::resolve(t.roots(), "r", c.path));
    if (c.want.starts_with("~")) {
      EXPECT_NE(got.find(c.want.substr(1)), std::string::npos) << "path: " << c.path << " got: " << got;
      EXPECT_FALSE(got.starts_with("ok:")) << c.path;
    } else {
      EXPECT_EQ(got, c.want) << "path: " << c.path;
    }
  }
  // Device names are refused as names, whatever the file system would do with them.
  EXPECT_NE(outcome(fs::resolve(t.roots(), "r", "CON")).find("(os error 123)"), std::string::npos);
}

// Links that lead out only through other links, loops, and a link to the root's parent.
TEST(WinSandboxLinks, ChainsLoopsAndParentsAreJudgedByWhereTheyEnd) {
  Tree t;
  t.file(t.root() / "a" / "b" / "file.txt", "hello");
  t.link("out_dir", "@outside", true);
  t.link("chain1", "chain2", true);
  t.link("chain2", "out_dir", true);
  t.link("a/up_in", "../a/b", true);
  t.link("parent", "..", true);
  t.link("loop1", "loop2", true);
  t.link("loop2", "loop1", true);
  t.link("dangling_out", "@outside/nothing-here", false);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"chain1", "path 'chain1' escapes the filesystem root"},
      {"chain1/secret.txt", "path 'chain1/secret.txt' escapes the filesystem root"},
      {"parent", "path 'parent' escapes the filesystem root"},
      // Up to the root's parent and straight back down ends inside the root.
      {"parent/root/a", "ok:a"},
      {"a/up_in", "ok:a/b"},
      {"a/up_in/file.txt", "ok:a/b/file.txt"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(outcome(fs::resolve(t.roots(), "r", path)), want) << path;
  // Refused, naming nothing of what lies outside.
  for (const char* path : {"loop1", "dangling_out"}) {
    const std::string got = outcome(fs::resolve(t.roots(), "r", path));
    EXPECT_TRUE(got.starts_with("path '" + std::string(path) + "'")) << got;
    EXPECT_EQ(got.find("secret"), std::string::npos) << got;
    EXPECT_EQ(got.find("outside"), std::string::npos) << got;
  }
}

TEST_F(WinSandbox, ResolvedPathsAreFinalPaths) {
  auto r = fs::resolve(t.roots(), "r", "in_rel/file.txt");
  ASSERT_TRUE(r) << r.error();
  auto canonical = platform::canonical_path(t.root());
  ASSERT_TRUE(canonical);
  EXPECT_TRUE(platform::native_text(*canonical).starts_with("\\\\?\\")) << platform::native_text(*canonical);
  EXPECT_EQ(r->root, *canonical);
  EXPECT_EQ(r->target, *canonical / "a/b/file.txt");
  EXPECT_EQ(outcome(fs::resolve({{"m", {t.root() / "missing"}}}, "m", "")).find("filesystem root 'm' is unavailable: "),
            0u);
}

TEST_F(WinSandbox, OnlyRegularFilesInsideTheRootAreOpened) {
  auto canonical = platform::canonical_path(t.root());
  ASSERT_TRUE(canonical);
  auto f = fs::open_regular_file(*canonical, *canonical / "a" / "x.txt");
  ASSERT_TRUE(f) << f.error();
  std::string content;
  ASSERT_TRUE(platform::read_up_to(*f, 1 << 20, content));
  EXPECT_EQ(content, "x");
  const std::string symlink = "path is a symlink; refusing to follow out of the sandbox";
  for (const char* name : {"file_link", "out_file"}) {
    auto l = fs::open_regular_file(*canonical, *canonical / name);
    ASSERT_FALSE(l) << name;
    EXPECT_EQ(l.error(), symlink) << name;
  }
  auto through = fs::open_regular_file(*canonical, *canonical / "out_dir" / "secret.txt");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error(), symlink);
  auto dir = fs::open_regular_file(*canonical, *canonical / "a");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), "path is not a regular file");
  auto above = fs::open_regular_file(*canonical, *canonical / ".." / "outside" / "secret.txt");
  ASSERT_FALSE(above);
  EXPECT_EQ(above.error(), "path escapes the filesystem root");
  // A Unix FIFO inside the drive, which Wine shows as a pipe: never opened for reading.
  if (under_wine()) {
    ASSERT_EQ(run_unix({"/usr/bin/mkfifo", unix_path(t.root()) + "/fifo"}), 0);
    auto fifo = fs::open_regular_file(*canonical, *canonical / "fifo");
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error(), "path is not a regular file");
  }
}

TEST_F(WinSandbox, ListingKindsSizesAndTimes) {
  // 1.5 s before 1970: whole seconds toward zero give -1.
  {
    HANDLE h = ::CreateFileW((t.root() / "old.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const ULONGLONG ticks = 116444736000000000ULL - 15000000ULL;
    FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    ASSERT_TRUE(::SetFileTime(h, nullptr, nullptr, &ft));
    ::CloseHandle(h);
  }
  pellox_channel::protocol::FsLs ls;
  ls.filesystem_ref = "r";
  auto listing = fs::list(t.roots(), ls);
  ASSERT_TRUE(listing) << listing.error();
  std::vector<std::string> seen;
  for (const auto& e : listing->entries) {
    seen.push_back(e.name + ":" + kind_name(e.kind));
    if (e.name == "old.txt") {
      ASSERT_TRUE(e.mtime_epoch_secs);
      EXPECT_EQ(*e.mtime_epoch_secs, -1);
    }
  }
  std::vector<std::string> want{"a:dir",          "dangling:symlink", "file_link:symlink", "in_abs:symlink",
                                "in_rel:symlink", "old.txt:file",     "out_dir:symlink",   "out_file:symlink",
                                "out_rel:symlink"};
  // Wine leaves a Unix link that leads nowhere out of its listings.
  if (under_wine()) want.erase(want.begin() + 1);
  EXPECT_EQ(seen, want);
  auto sub = platform::open_root(*platform::canonical_path(t.root() / "a"));
  ASSERT_TRUE(sub);
  auto x = platform::stat_at(*sub, "x.txt");
  ASSERT_TRUE(x);
  EXPECT_EQ(x->kind, platform::EntryKind::File);
  EXPECT_EQ(x->size, 1u);
  auto again = platform::stat_path(t.root() / "a" / "x.txt");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->device, x->device);
  EXPECT_EQ(again->inode, x->inode);
  EXPECT_NE(x->inode, 0u);
}

}  // namespace

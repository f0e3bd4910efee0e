// Resolving request paths inside a root, the per-file open, wildcards and times.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "env_dir.hpp"
#include "fs/fs.hpp"
#include "fs_tree.hpp"
#include "platform/tree.hpp"

namespace fs = pellox_connect::fs;
namespace platform = pellox_connect::platform;
using fs_test::Tree;

namespace {

// Folds both results into one string so a case can compare them exactly: "ok:" plus the path
// relative to the root, or the error text word for word. A bare "ok:" therefore means the root
// itself.
std::string outcome(const fs::Result<fs::ResolvedPath>& r) { return r ? "ok:" + r->rel : r.error(); }

// Reads at most 1 MiB. A failed read is recorded against the test and whatever was read so far is
// still returned, so the caller's comparison runs too.
std::string read_all(const platform::Handle& h) {
  std::string out;
  EXPECT_TRUE(platform::read_up_to(h, 1 << 20, out));
  return out;
}

// Each case runs twice on a fresh tree, once with name-by-name opens forced and once without, and
// must give the same answers both ways. The tree is declared before the override, so the override
// is destroyed first.
class Sandbox : public ::testing::TestWithParam<bool> {
 protected:
  Sandbox() {
    t.file("a/b/file.txt", "hello");
    t.file("a/x.txt", "x");
    t.link("in_rel", "a/b");
    t.link("in_abs", (t.root() / "a").native());
    // A relative target counts from the folder holding the link: from "a", "../a/b" goes up to the
    // root and down again, giving "a/b".
    t.link("a/up_in", "../a/b");
    t.link("out_file", (t.outside() / fs_test::kSecretName).native());
    t.link("out_dir", t.outside().native());
    t.link("out_rel", "../outside");
    // Only the last hop leaves the root: chain1 to chain2 to out_dir to the outside folder.
    // Looking at the first link's target alone would miss it.
    t.link("chain1", "chain2");
    t.link("chain2", "out_dir");
    t.link("loop1", "loop2");
    t.link("loop2", "loop1");
    // This and the next link both lead to a missing name but must answer differently: inside the
    // root the system's "No such file" is reported, outside it only the escape.
    t.link("dangling", "nothing-here");
    t.link("dangling_out", (t.outside() / "nothing-here").native());
    t.link("parent", "..");
    t.link("file_link", "a/x.txt");
    if (GetParam()) walk.emplace();
  }
  Tree t;
  std::optional<platform::ScopedNameByNameOpens> walk;
};

TEST_P(Sandbox, HostilePathCorpus) {
  // Longer than the 255 bytes Linux file systems commonly allow for one name, hence error 36.
  const std::string long_name(300, 'n');
  std::string deep;
  // 2,000 times "d/" is 4,000 bytes, under Linux's path limit of 4,096, so the missing first "d"
  // decides the answer, not the length.
  for (int i = 0; i < 2000; ++i) deep += "d/";
  const std::string root_name = t.root().filename().native();
  struct Case {
    std::string path;
    std::string want;
  };
  // Starts with the quote that closes the request, which each case puts after "path '" exactly as
  // it was sent.
  const std::string rel_msg = "' must be relative to the root, without '..'";
  // Requests with a NUL byte are built with an explicit length (8 and 12), because a plain literal
  // would end at the NUL and test just "a" or "a/x.txt". Any ".." is refused as written: "a/../x"
  // would stay inside the root, yet it gets the same message. The error numbers are Linux's.
  const std::vector<Case> cases = {
      {"", "ok:"},
      {".", "ok:"},
      {"a//b", "ok:a/b"},
      {"a/./b/", "ok:a/b"},
      {"a\\b", "ok:a/b"},
      {"..", "path '.." + rel_msg},
      {"a/../..", "path 'a/../.." + rel_msg},
      {"a/../x", "path 'a/../x" + rel_msg},
      {"/etc", "path '/etc" + rel_msg},
      {"\\x", "path '\\x" + rel_msg},
      {"C:x", "path 'C:x" + rel_msg},
      {"C:\\x", "path 'C:\\x" + rel_msg},
      {std::string("a\0/x.txt", 8), "path '" + std::string("a\0/x.txt", 8) + rel_msg},
      {std::string("a/x.txt\0.png", 12), "path '" + std::string("a/x.txt\0.png", 12) + rel_msg},
      {"...", "path '...': No such file or directory (os error 2)"},
      {long_name, "path '" + long_name + "': File name too long (os error 36)"},
      {deep, "path '" + deep + "': No such file or directory (os error 2)"},
      {"A", "path 'A': No such file or directory (os error 2)"},
      {"a/x.txt/more", "path 'a/x.txt/more': Not a directory (os error 20)"},
      {"in_rel", "ok:a/b"},
      {"in_rel/file.txt", "ok:a/b/file.txt"},
      {"in_abs/x.txt", "ok:a/x.txt"},
      {"a/up_in", "ok:a/b"},
      {"file_link", "ok:a/x.txt"},
      {"out_file", "path 'out_file' escapes the filesystem root"},
      {"out_dir", "path 'out_dir' escapes the filesystem root"},
      {"out_dir/sub", "path 'out_dir/sub' escapes the filesystem root"},
      // Outside the root nothing is looked at: a missing name there says the same.
      {"out_dir/nothing-here", "path 'out_dir/nothing-here' escapes the filesystem root"},
      {"dangling_out", "path 'dangling_out' escapes the filesystem root"},
      {"out_rel", "path 'out_rel' escapes the filesystem root"},
      {"chain1", "path 'chain1' escapes the filesystem root"},
      {"chain1/" + std::string(fs_test::kSecretName), "path 'chain1/" + std::string(fs_test::kSecretName) + "' escapes the filesystem root"},
      {"parent", "path 'parent' escapes the filesystem root"},
      // Up to the root's own parent and straight back down never leaves the path to the root.
      {"parent/" + root_name + "/a", "ok:a"},
      {"loop1", "path 'loop1': Too many levels of symbolic links (os error 40)"},
      {"dangling", "path 'dangling': No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(fs::resolve(t.roots(), "r", c.path)), c.want) << "path: " << c.path;
  }
}

TEST_P(Sandbox, ResolvedPathsAreCanonical) {
  auto r = fs::resolve(t.roots(), "r", "in_rel/file.txt");
  ASSERT_TRUE(r) << r.error();
  // The root is made canonical here as well, since the temporary folder may itself be reached
  // through a link.
  const auto canonical_root = std::filesystem::canonical(t.root());
  EXPECT_EQ(r->root, canonical_root);
  EXPECT_EQ(r->target, canonical_root / "a/b/file.txt");
}

TEST_P(Sandbox, RootNames) {
  EXPECT_EQ(outcome(fs::resolve(t.roots(), "R", "")), "unknown filesystem_ref 'R'");
  EXPECT_EQ(outcome(fs::resolve({}, "r", "")), "unknown filesystem_ref 'r'");
  auto roots = t.roots();
  // A root that does not exist gives an error only when it is asked for; "r" beside it still
  // resolves, and the list of names below still includes it.
  roots["missing"] = {t.tmp() / "missing"};
  roots["a"] = {t.root()};
  roots["B"] = {t.root()};
  EXPECT_EQ(outcome(fs::resolve(roots, "missing", "")),
            "filesystem root 'missing' is unavailable: No such file or directory (os error 2)");
  EXPECT_EQ(outcome(fs::resolve(roots, "r", "a")), "ok:a");
  // Names come in byte order, so "B" stands before "a".
  EXPECT_EQ(fs::root_names(roots), (std::vector<std::string>{"B", "a", "missing", "r"}));
  EXPECT_TRUE(fs::root_names({}).empty());
}

// A link given as the root itself is followed, and the result reports where it leads. The escape
// rule then applies from that folder.
TEST_P(Sandbox, RootThatIsALink) {
  Tree other;
  other.file("a/x.txt", "x");
  const auto link = t.tmp() / "root-link";
  std::filesystem::create_directory_symlink(other.root(), link);
  fs::Roots roots{{"l", {link}}};
  auto r = fs::resolve(roots, "l", "a/x.txt");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->root, std::filesystem::canonical(other.root()));
  EXPECT_EQ(r->rel, "a/x.txt");
}

// A root that holds the data folder or install root stays available (the walks pass over the
// folders); a root that is one of them, however it is reached, is not.
TEST_P(Sandbox, RootsThatAreTheConnectorsFoldersAreUnavailable) {
  const std::string refused = "filesystem root 'r' is unavailable: it is the connector's data folder or install root";
  {
    pellox_testing::ScopedEnv env;
    env.set("ProgramData", (t.root() / "pd").native());  // the data folder need not exist yet
    EXPECT_EQ(outcome(fs::resolve(t.roots(), "r", "")), "ok:");
    t.dir("pd/PelloxConnect");
    EXPECT_EQ(outcome(fs::resolve(t.roots(), "r", "a")), "ok:a");
  }
  {
    pellox_testing::ScopedEnv env;
    t.dir("pf/PelloxConnect");
    env.set("ProgramFiles", (t.root() / "pf").native());
    EXPECT_EQ(outcome(fs::resolve(t.roots(), "r", "a")), "ok:a");
    EXPECT_EQ(outcome(fs::resolve({{"r", {t.root() / "pf/PelloxConnect"}}}, "r", "")), refused);
  }
  {
    // Reached through a link.
    pellox_testing::ScopedEnv env;
    t.dir("real/PelloxConnect");
    // The data folder is set through "pd-link" while the root is given as "real", so comparing the
    // two paths as text would find no match.
    std::filesystem::create_directory_symlink(t.root() / "real", t.tmp() / "pd-link");
    env.set("ProgramData", (t.tmp() / "pd-link").native());
    EXPECT_EQ(outcome(fs::resolve({{"r", {t.root() / "real/PelloxConnect"}}}, "r", "")), refused);
  }
  {
    // A root inside the data folder.
    pellox_testing::ScopedEnv env;
    env.set("ProgramData", t.tmp().native());
    t.dir("x");
    EXPECT_EQ(outcome(fs::resolve(t.roots(), "r", "x")), "ok:x");
  }
}

// The open takes an absolute path, as resolving returns it, and checks it again. Resolved paths
// hold no links, so even "file_link", which leads inside the root, is refused.
TEST_P(Sandbox, OpenRegularFile) {
  t.fifo("fifo");
  const auto root = std::filesystem::canonical(t.root());
  const auto open = [&](const std::filesystem::path& p) {
    auto h = fs::open_regular_file(root, p);
    return h ? "ok:" + read_all(*h) : h.error();
  };
  EXPECT_EQ(open(root / "a/b/file.txt"), "ok:hello");
  EXPECT_EQ(open(root / "file_link"), "path is a symlink; refusing to follow out of the sandbox");
  EXPECT_EQ(open(root / "out_file"), "path is a symlink; refusing to follow out of the sandbox");
  // A link on the way (the tree changed since the plan) is refused too.
  EXPECT_EQ(open(root / "in_rel/file.txt"), "path is a symlink; refusing to follow out of the sandbox");
  EXPECT_EQ(open(root / "a"), "path is not a regular file");
  // A plain blocking open of a FIFO for reading waits for a writer, and there is none here; the
  // refusal must come without that wait.
  EXPECT_EQ(open(root / "fifo"), "path is not a regular file");
  EXPECT_EQ(open(root / "nothing"), "stat: No such file or directory (os error 2)");
  EXPECT_EQ(open(root / "a/x.txt/y"), "stat: Not a directory (os error 20)");
  EXPECT_EQ(open(t.outside() / fs_test::kSecretName), "path escapes the filesystem root");
  // As text this path begins with the root, so a prefix comparison alone would accept it.
  EXPECT_EQ(open(root / ".." / "outside" / fs_test::kSecretName), "path escapes the filesystem root");
  EXPECT_EQ(open(root), "path escapes the filesystem root");
  EXPECT_EQ(open("a/x.txt"), "path escapes the filesystem root");
}

INSTANTIATE_TEST_SUITE_P(Opens, Sandbox, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "NameByName" : "Openat2"; });

TEST(Glob, Cases) {
  struct Case {
    const char* pattern;
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"*.log", "a.log", true},   {"*.log", ".log", true},   {"*.log", "a.LOG", false},
      {"a?c", "abc", true},       {"a?c", "ac", false},      {"*", "", true},
      {"", "", true},             {"", "a", false},          {"*a*b", "xaxb", true},
      {"[ab]", "[ab]", true},     {"[ab]", "a", false},      {"a\\b", "a\\b", true},
      {"ab*", "a", false},        {"a", "ab", false},        {"ab", "a", false},
      {"**", "x", true},          {"?", "", false},          {"*?", "", false},
      // A star is a star even where the text holds a '*': it is not spent on the literal.
      {"*b", "*ab", true},        {"*?b", "*ab", true},      {"a*", "a*", true},
      {"?", "\xC3\xA9", true},    {"??", "\xC3\xA9", false}, {"*\xC3\xA9", "caf\xC3\xA9", true},
      {"caf?", "caf\xC3\xA9", true}, {"\xC3\xA9*", "\xC3\xA8x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fs::glob_match(c.pattern, c.text), c.want) << c.pattern << " ~ " << c.text;
}

TEST(EntryTimes, BeforeAndAfter1970) {
  Tree t;
  t.file("f");
  const auto meta_secs = [&](int64_t secs, long nsecs) {
    t.mtime("f", secs, nsecs);
    auto meta = platform::stat_path(t.root() / "f");
    EXPECT_TRUE(meta);
    return meta ? meta->mtime_secs : 0;
  };
  // Fractions are cut toward zero, not down: -2 s plus 0.5 s is -1.5, which gives -1. Likewise -1
  // s plus 1 ns gives 0 below.
  EXPECT_EQ(meta_secs(-2, 500000000), -1);  // 1969-12-31 23:59:58.5
  EXPECT_EQ(meta_secs(-2, 0), -2);
  EXPECT_EQ(meta_secs(-1, 1), 0);
  EXPECT_EQ(meta_secs(1, 500000000), 1);
  EXPECT_EQ(meta_secs(1700000000, 999999999), 1700000000);
}

TEST(EntryKinds, FifoSocketAndDeviceAreOther) {
  Tree t;
  t.fifo("fifo");
  t.socket("sock");
  auto root = platform::open_root(std::filesystem::canonical(t.root()));
  ASSERT_TRUE(root);
  EXPECT_EQ(platform::stat_at(*root, "fifo")->kind, platform::EntryKind::Other);
  EXPECT_EQ(platform::stat_at(*root, "sock")->kind, platform::EntryKind::Other);
}

}  // namespace

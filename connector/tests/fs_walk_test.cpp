// Listing, summary, text search and copy planning on seeded trees.
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "env_dir.hpp"
#include "fs/fs.hpp"
#include "fs/line_search.hpp"
#include "fs/walk.hpp"
#include "fs_tree.hpp"
#include "platform/platform.hpp"

namespace fs = pellox_connect::fs;
namespace platform = pellox_connect::platform;
namespace protocol = pellox_channel::protocol;
using fs_test::Tree;
using protocol::FsKind;

namespace {

// The name is cut from the path before the path is moved into the result: "a/deep/y.txt" gives
// "y.txt", and a path without a slash is its own name.
protocol::FsEntry entry(std::string path, FsKind kind, std::optional<uint64_t> size, int64_t mtime) {
  const auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return {std::move(name), std::move(path), kind, size, mtime};
}

// Keeps the listing's own order, so a comparison with these paths checks the sorting as well as
// the contents.
std::vector<std::string> paths(const protocol::FsListing& l) {
  std::vector<std::string> out;
  for (const auto& e : l.entries) out.push_back(e.path);
  return out;
}

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// What the system says of an object that run_unreadable keeps from being read.
const std::string kUnreadable = platform::os_error_text(kWindows ? 32 : 13);

// Runs `fn` while the folders and files at `rels` cannot be read, and gives what it returned.
// POSIX: mode 0, read from a child run as an unprivileged user (root reads anything). Windows:
// held open here without sharing (Wine keeps no access list of its own to deny with).
std::optional<std::string> run_unreadable(const Tree& t, const std::vector<std::string>& rels,
                                          const std::function<std::string()>& fn) {
#ifdef _WIN32
  // Share mode 0 makes later opens for reading fail for as long as the handle lives.
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder at all.
  std::vector<HANDLE> held;
  for (const auto& rel : rels) {
    held.push_back(::CreateFileW((t.root() / rel).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    EXPECT_NE(held.back(), INVALID_HANDLE_VALUE) << rel;
  }
  // The handles have to stay open across this call; closing one earlier would make its object
  // readable again while `fn` still runs.
  std::string out = fn();
  for (HANDLE h : held) ::CloseHandle(h);
  return out;
#else
  for (const auto& rel : rels) ::chmod((t.root() / rel).c_str(), 0);
  // `fn` runs in the child, so its returned string is what comes back: a variable it changes by
  // reference keeps its old value here. That is why the permission tests pack their numbers into
  // one text and compare it afterwards. The result is optional, and callers assert that it is
  // there before reading it.
  auto out = pellox_testing::run_unprivileged(fn);
  // Files get 0755 as well as folders, not the mode they had before.
  for (const auto& rel : rels) ::chmod((t.root() / rel).c_str(), 0755);
  return out;
#endif
}

// A folder below the root as error texts name it.
std::string shown_folder(const Tree& t, const std::string& rel) {
  return platform::path_text((t.canonical_root() / rel).make_preferred());
}

// root: B.txt 10, _u 1, a/ {x 5, deep/ {y.txt 7}}, a.txt 3, empty.txt 0, link -> a.txt,
// .dot 2, .hidden/ {h.txt 4}; each with its own time.
class Listing : public ::testing::Test {
 protected:
  Listing() {
    t.file("B.txt", std::string(10, 'b'));
    t.file("_u", "u");
    t.file("a/x", "xxxxx");
    t.file("a/deep/y.txt", "yyyyyyy");
    t.file("a.txt", "aaa");
    t.file("empty.txt");
    t.link("link", "a.txt");
    t.file(".dot", "..");
    t.file(".hidden/h.txt", "hhhh");
    int64_t when = 1000;
    // Times are set once the whole tree exists, because creating an entry updates the time of the
    // folder that holds it. The position in this list gives the time, 100 s apart from 1000: "a"
    // is sixth and gets 1500, "a.txt" 1600, "link" ninth and 1800. Inserting a name shifts the
    // times after it, and with them the expected entries and link_time.
    for (const char* p : {"B.txt", "_u", "a/x", "a/deep/y.txt", "a/deep", "a", "a.txt", "empty.txt", "link", ".dot",
                          ".hidden/h.txt", ".hidden"}) {
      t.mtime(p, when);
      when += 100;
    }
  }
  // Lists under root "r" whatever the request says. A failure is recorded without ending the test
  // and gives an empty listing, so error texts are checked through fs::list directly instead.
  protocol::FsListing ls(protocol::FsLs req) {
    req.filesystem_ref = "r";
    auto r = fs::list(t.roots(), req);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : protocol::FsListing{};
  }
  Tree t;
  // Wine follows a link to a file: the time it shows is its target's.
  const int64_t link_time = fs_test::under_wine() ? 1600 : 1800;
};

// With a default request the dot names stay out and order is by bytes: 'B' (0x42), '_' (0x5F),
// then 'a' (0x61). Folders and links carry no size, which is different from the 0 of an empty
// file.
TEST_F(Listing, DirectChildrenExactEntries) {
  auto l = ls({});
  EXPECT_FALSE(l.truncated);
  EXPECT_EQ(l.entries, (std::vector<protocol::FsEntry>{
                           entry("B.txt", FsKind::File, 10, 1000),
                           entry("_u", FsKind::File, 1, 1100),
                           entry("a", FsKind::Dir, std::nullopt, 1500),
                           entry("a.txt", FsKind::File, 3, 1600),
                           entry("empty.txt", FsKind::File, 0, 1700),
                           entry("link", FsKind::Symlink, std::nullopt, link_time),
                       }));
}

TEST_F(Listing, DepthGlobHiddenAndSorts) {
  // Whole paths are compared, not folder by folder: "a.txt" comes before "a/deep" because '.'
  // (0x2E) is below '/' (0x2F).
  EXPECT_EQ(paths(ls({.depth = 1})),
            (std::vector<std::string>{"B.txt", "_u", "a", "a.txt", "a/deep", "a/x", "empty.txt", "link"}));
  // 50 behaves as 8.
  EXPECT_EQ(ls({.depth = 50}).entries.size(), 9u);
  // The folders on the way are walked though not listed.
  EXPECT_EQ(paths(ls({.glob = "*.txt", .depth = 2})),
            (std::vector<std::string>{"B.txt", "a.txt", "a/deep/y.txt", "empty.txt"}));
  EXPECT_EQ(paths(ls({.all = true, .depth = 1})),
            (std::vector<std::string>{".dot", ".hidden", ".hidden/h.txt", "B.txt", "_u", "a", "a.txt", "a/deep",
                                      "a/x", "empty.txt", "link"}));
  // Largest first, where an entry without a size ranks as 0: "a", "empty.txt" and "link" tie there
  // and fall back to order by name.
  EXPECT_EQ(paths(ls({.sort = protocol::FsSort::Size})),
            (std::vector<std::string>{"B.txt", "a.txt", "_u", "a", "empty.txt", "link"}));
  // Newest first. Where the link shows its target's time it ties with "a.txt" at 1600, and the
  // name decides, so it comes right after it.
  EXPECT_EQ(paths(ls({.sort = protocol::FsSort::Mtime})),
            link_time == 1800 ? (std::vector<std::string>{"link", "empty.txt", "a.txt", "a", "_u", "B.txt"})
                              : (std::vector<std::string>{"empty.txt", "a.txt", "link", "a", "_u", "B.txt"}));
  // Depth counts from the requested folder, but the paths stay relative to the root and keep their
  // "a/" prefix.
  auto under = ls({.path = "a", .depth = 1});
  EXPECT_EQ(paths(under), (std::vector<std::string>{"a/deep", "a/deep/y.txt", "a/x"}));
  EXPECT_EQ(under.entries[1].name, "y.txt");
}

TEST_F(Listing, LimitsAndErrors) {
  auto l = ls({.limit = 2});
  EXPECT_TRUE(l.truncated);
  // The cut comes after sorting by name, so these are the first two of the six entries.
  EXPECT_EQ(paths(l), (std::vector<std::string>{"B.txt", "_u"}));
  auto by_size = ls({.sort = protocol::FsSort::Size, .limit = 1});
  EXPECT_EQ(paths(by_size), (std::vector<std::string>{"B.txt"}));
  // The root has exactly six visible entries, so a limit of 6 leaves nothing out and must not
  // report truncation.
  EXPECT_FALSE(ls({.limit = 6}).truncated);

  // Gives the error text instead of failing the test as ls() does. "r" is filled in only for an
  // empty reference, so that the unknown reference "x" reaches fs::list unchanged.
  const auto err = [&](protocol::FsLs req) {
    req.filesystem_ref = req.filesystem_ref.empty() ? "r" : req.filesystem_ref;
    auto r = fs::list(t.roots(), req);
    return r ? std::string("ok") : r.error();
  };
  EXPECT_EQ(err({.path = "a.txt"}), "path 'a.txt' is not a directory");
  // The link resolves to the file a.txt, yet the text names the path as it was requested and not
  // the target.
  EXPECT_EQ(err({.path = "link"}), "path 'link' is not a directory");
  EXPECT_EQ(err({.filesystem_ref = "x"}), "unknown filesystem_ref 'x'");
  EXPECT_EQ(err({.path = "../x"}), "path '../x' must be relative to the root, without '..'");
}

TEST_F(Listing, TimesBefore1970AndNamesThatAreNotUtf8) {
  t.file("d/old");
  // Two seconds before 1970 plus half a second is -1.5 s. Whole seconds are cut toward zero, which
  // gives -1; rounding down would give -2.
  t.mtime("d/old", -2, 500000000);
  if (kWindows) {
    // Names there are UTF-16, and Wine cannot make one that is not (an unpaired surrogate).
    auto l = ls({.path = "d"});
    ASSERT_EQ(paths(l), std::vector<std::string>{"d/old"});
    EXPECT_EQ(l.entries[0].mtime_epoch_secs, -1);
    return;
  }
  t.file(std::string("d/caf\xE9.txt"), "x");
  // A folder whose name is not UTF-8 is still walked: its file appears below under the replaced
  // name, so the walk has to go by the real bytes and not by the text it shows.
  t.file(std::string("d/\xFF/inner"), "y");
  auto l = ls({.path = "d", .depth = 1});
  ASSERT_EQ(l.entries.size(), 4u);
  // The bad byte shows as U+FFFD; the name is never dropped (that would name another object).
  EXPECT_EQ(l.entries[0].path, "d/caf\xEF\xBF\xBD.txt");
  EXPECT_EQ(l.entries[1].path, "d/old");
  EXPECT_EQ(l.entries[1].mtime_epoch_secs, -1);
  EXPECT_EQ(l.entries[2].path, "d/\xEF\xBF\xBD");
  EXPECT_EQ(l.entries[3].path, "d/\xEF\xBF\xBD/inner");
}

TEST(ListingCaps, TenThousandGathered) {
  Tree t;
  fs::detail::ScopedNoDeadline no_deadline;  // the entry cap is the point, on any machine
  // One file more than the cap of 10000. The zero padding makes order by name the same as order by
  // number, which the check of the last name relies on.
  for (int i = 0; i < 10001; ++i) t.file(fmt::format("f/{:05}", i));
  auto l = fs::list(t.roots(), {.filesystem_ref = "r", .path = "f"});
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->truncated);
  // Without a limit in the request, 1000 entries come back.
  EXPECT_EQ(l->entries.size(), 1000u);
  auto most = fs::list(t.roots(), {.filesystem_ref = "r", .path = "f", .limit = 20000});
  ASSERT_TRUE(most);
  EXPECT_TRUE(most->truncated);
  ASSERT_EQ(most->entries.size(), 10000u);
  // The names run from 00000 to 10000, so the one left out is the last by name and not whichever
  // the system happened to return last.
  EXPECT_EQ(most->entries.back().name, "09999");
}

TEST(ListingPermissions, UnreadableFolderFailsTheWalk) {
  Tree t;
  t.file("a/locked/x");
  t.file("a/y");
  // Depth 2 has to read a/locked and fails as a whole, without a partial listing. Depth 1 only
  // names that folder, so it succeeds with three entries: a, a/locked and a/y.
  auto out = run_unreadable(t, {"a/locked"}, [&] {
    auto deep = fs::list(t.roots(), {.filesystem_ref = "r", .depth = 2});
    auto shallow = fs::list(t.roots(), {.filesystem_ref = "r", .depth = 1});
    return (deep ? std::string("ok") : deep.error()) + "|" + (shallow ? std::to_string(shallow->entries.size()) : shallow.error());
  });
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "read dir '" + shown_folder(t, "a/locked") + "': " + kUnreadable + "|3");
}

// ---------------------------------------------------------------------------------------------

protocol::FsSummary du(const Tree& t, std::string path = "", uint64_t timeout_ms = 0) {
  // A timeout of 0 does not mean that no time is left: the summaries taken with it here run to
  // their end.
  auto r = fs::summarize(t.roots(), {"r", std::move(path), timeout_ms});
  EXPECT_TRUE(r) << r.error();
  return r ? *r : protocol::FsSummary{};
}

TEST(Summary, EmptyAndNested) {
  Tree t;
  // The starting folder is not counted, so an empty root equals a default summary.
  EXPECT_EQ(du(t), protocol::FsSummary{});
  t.file("d/f", "12345");
  auto s = du(t);
  EXPECT_EQ(s.file_count, 1u);
  EXPECT_EQ(s.dir_count, 1u);
  // Depth is that of the deepest folder, with the starting folder at 0: "d" is at 1, and the file
  // in it adds nothing.
  EXPECT_EQ(s.max_depth, 1u);
  EXPECT_EQ(s.total_bytes, 5u);
  EXPECT_EQ(s.largest, (std::vector<protocol::FsLargestFile>{{"d/f", 5}}));
  EXPECT_FALSE(s.truncated);
  auto err = fs::summarize(t.roots(), {"r", "d/f", 0});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), "path 'd/f' is not a directory");
}

TEST(Summary, ExtensionsAndLargest) {
  Tree t;
  t.file("A.JPG", std::string(10, 'x'));
  t.file("b.jpg", std::string(5, 'x'));
  t.file("README", "abc");
  t.file(".profile", "p");
  t.file("x.tar.gz", "gz");
  t.file("notes.", "n");
  // The literal is split because a hex escape takes every hex digit that follows: "\x84BC" would
  // be read as one escape and not as a byte and two letters.
  t.file("\xC3\x84.\xC3\x84" "BC", "4444");  // Ä.ÄBC
  t.file("big.\xC4\xB0", "12345678");        // big.İ: full lower-case mapping is two code points
  // Windows names are UTF-16: a name without an extension stands in for one that is not UTF-8.
  const std::string bad = kWindows ? "bad" : "bad.\xFF";
  t.file(bad, "1234567");
  auto s = du(t);
  EXPECT_EQ(s.file_count, 9u);
  EXPECT_EQ(s.total_bytes, 41u);
  // Groups are ordered by total bytes, largest first. Only the part after the last dot counts, in
  // lower case, so A.JPG and b.jpg share a group of 15 bytes. A leading dot, a trailing dot or an
  // extension that is not UTF-8 counts as none: 3 + 1 + 1 + 7 = 12 bytes in four files.
  EXPECT_EQ(s.by_extension, (std::vector<protocol::FsExtensionStat>{
                                {"jpg", 2, 15},
                                {"", 4, 12},  // README, .profile, notes., bad.\xFF
                                {"i\xCC\x87", 1, 8},
                                {"\xC3\xA4" "bc", 1, 4},
                                {"gz", 1, 2},
                            }));
  EXPECT_EQ(s.largest.front(), (protocol::FsLargestFile{"A.JPG", 10}));
  // Third by size: 10 bytes for A.JPG, 8 for the name starting with "big", then these 7.
  EXPECT_EQ(s.largest[2].path, kWindows ? "bad" : "bad.\xEF\xBF\xBD");
}

TEST(Summary, TwentyLargestOfEqualSize) {
  Tree t;
  for (int i = 0; i < 25; ++i) t.file(fmt::format("s/f{:02}", i), "xx");
  t.dir("s/empty-dir");
  t.file("other", "x");
  auto s = du(t, "s");
  ASSERT_EQ(s.largest.size(), 20u);
  // Of 25 equal files the 20 kept are those with the later names, so f00 to f04 drop out, while
  // the kept ones are still listed in ascending order.
  EXPECT_EQ(s.largest.front().path, "s/f05");  // relative to the root, not to "s"
  EXPECT_EQ(s.largest.back().path, "s/f24");
  EXPECT_EQ(s.file_count, 25u);
  EXPECT_EQ(s.dir_count, 1u);
}

TEST(Summary, LinksAndOtherKindsCountOnlyAsSeen) {
  Tree t;
  t.file("big/a", std::string(1000, 'x'));
  t.link("to-big", "big");
  t.link("to-out", t.outside().string());
#ifndef _WIN32
  t.fifo("fifo");
#endif
  auto s = du(t);
  // Following "to-big" would count the same 1000 bytes twice, and "to-out" would bring in files
  // from outside the root. The one folder counted is "big" itself.
  EXPECT_EQ(s.file_count, 1u);
  EXPECT_EQ(s.dir_count, 1u);
  EXPECT_EQ(s.total_bytes, 1000u);
}

TEST(Summary, BudgetTexts) {
  Tree t;
  for (int i = 0; i < 3000; ++i) t.file(fmt::format("f{}", i));
  // A 1 ms budget is gone long before 3000 entries are read and stat'ed.
  auto s = du(t, "", 1);
  // Running out of time is not an error: du() still gets a summary, holding what was counted so
  // far. The reason speaks in whole seconds, and 1 ms shows as 1s and not as 0s.
  EXPECT_TRUE(s.truncated);
  EXPECT_EQ(s.truncated_reason, "time budget (1s) exhausted");
  EXPECT_LT(s.file_count, 3000u);
}

TEST(SummaryPermissions, UnreadableFoldersAreLeftOut) {
  Tree t;
  t.file("a/locked/x", "123");
  t.file("a/y", "12");
  auto out = run_unreadable(t, {"a/locked"}, [&] {
    auto s = fs::summarize(t.roots(), {"r", "", 0});
    auto locked = fs::summarize(t.roots(), {"r", "a/locked", 0});
    if (!s) return s.error();
    // In the expected "1 2 2 2", the locked folder still counts as a folder and sets the depth to
    // 2, but its file and the 3 bytes in it are missing. Started on directly, it gives an empty
    // summary on POSIX.
    return fmt::format("{} {} {} {}|{}", s->file_count, s->dir_count, s->total_bytes, s->max_depth,
                       locked ? fmt::format("{} {}", locked->file_count, locked->max_depth) : locked.error());
  });
  ASSERT_TRUE(out);
  // A folder held without sharing cannot even be looked into on Windows.
  EXPECT_EQ(*out, kWindows ? "1 2 2 2|path 'a/locked': " + kUnreadable : "1 2 2 2|0 0");
}

// ---------------------------------------------------------------------------------------------

protocol::FsGrepResult search(const Tree& t, protocol::FsGrep req) {
  req.filesystem_ref = "r";
  auto r = fs::grep(t.roots(), req);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : protocol::FsGrepResult{};
}

TEST(Grep, MatchesInWalkOrder) {
  Tree t;
  t.file("docs/a.txt", "one\nneedle two\nthree\nfour\nneedle five\n");
  t.file("docs/b/c.txt", "needle deep");
  t.file("docs/z.txt", "needle last of this folder");
  t.file("docs/.hidden/h.txt", "needle hidden");
  t.link("docs/link.txt", "a.txt");
  t.link("docs/out", t.outside().string());
  auto r = search(t, {.path = "docs", .pattern = "needle"});
  // In each folder the files come first, by name, and then its subfolders: z.txt is reported
  // before .hidden and b. Hidden names are searched without asking. The two links are not
  // followed, which leaves four files scanned.
  EXPECT_EQ(r.matches, (std::vector<protocol::FsGrepMatch>{
                           {"docs/a.txt", 2, "needle two"},
                           {"docs/a.txt", 5, "needle five"},
                           {"docs/z.txt", 1, "needle last of this folder"},
                           {"docs/.hidden/h.txt", 1, "needle hidden"},
                           {"docs/b/c.txt", 1, "needle deep"},
                       }));
  EXPECT_EQ(r.files_scanned, 4u);
  EXPECT_EQ(r.files_matched, 4u);
  EXPECT_FALSE(r.truncated);

  auto one = search(t, {.path = "docs/a.txt", .pattern = "f"});
  EXPECT_EQ(one.matches.size(), 2u);
  EXPECT_EQ(one.matches[0].line, "four");
  auto globbed = search(t, {.path = "docs/a.txt", .pattern = "f", .glob = "*.md"});
  // The glob also applies to a file named directly. One that does not match is not even scanned,
  // or files_scanned would differ from the default.
  EXPECT_EQ(globbed, protocol::FsGrepResult{});
  EXPECT_EQ(search(t, {.path = "docs", .pattern = "needle", .glob = "c.*"}).matches.size(), 1u);
}

TEST(Grep, PatternErrors) {
  Tree t;
  auto bad = fs::grep(t.roots(), {.filesystem_ref = "r", .pattern = "("});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "bad pattern: missing ): (");
  // Random words: a trie of them does not fold into a small program.
  std::string huge;
  // A fixed seed gives the same pattern on each run. The letters come from the high bits because
  // the low bits of such a generator repeat after short cycles.
  uint64_t seed = 42;
  for (int i = 0; i < 50000; ++i) {
    if (i) huge += '|';
    for (int k = 0; k < 10; ++k) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      huge += static_cast<char>('a' + (seed >> 33) % 26);
    }
  }
  auto large = fs::grep(t.roots(), {.filesystem_ref = "r", .pattern = huge});
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error(), "bad pattern: pattern too large - compile failed");
  // Words that share prefixes: RE2's own budget lets their program through at twice the limit
  // (about 240,000 instructions of 8 bytes); the program's own size is what counts.
  const auto words = [](int n) {
    std::string p;
    // 1000003 is prime, so the numbers differ for each i below it and no word repeats. The largest
    // product, 49999 * 7919 = 395942081, still fits an int.
    for (int i = 0; i < n; ++i) p += (i ? "|w" : "w") + std::to_string(i * 7919 % 1000003);
    return p;
  };
  auto folded = fs::grep(t.roots(), {.filesystem_ref = "r", .pattern = words(50000)});
  ASSERT_FALSE(folded);
  EXPECT_EQ(folded.error(), "bad pattern: pattern too large - compile failed");
  EXPECT_TRUE(fs::grep(t.roots(), {.filesystem_ref = "r", .pattern = words(10000)}));
  // Both the reference and the pattern are wrong here; the reference is the one reported.
  auto unknown = fs::grep(t.roots(), {.filesystem_ref = "nope", .pattern = "("});
  EXPECT_EQ(unknown.error(), "unknown filesystem_ref 'nope'");
}

TEST(Grep, CapsAndBudgets) {
  Tree t;
  std::string lines;
  for (int i = 1; i <= 201; ++i) lines += fmt::format("line {}\n", i);
  t.file("many.txt", lines);
  auto all = search(t, {.path = "many.txt", .pattern = ""});
  // The empty pattern matches each of the 201 lines, one more than the default cap of 200.
  EXPECT_EQ(all.matches.size(), 200u);
  EXPECT_TRUE(all.truncated);
  // A file whose search stops at the cap does not count as matched, although its matches are
  // returned. A file searched to its end does, as the run with exactly 111 matches shows.
  EXPECT_EQ(all.files_matched, 0u);
  auto exact = search(t, {.path = "many.txt", .pattern = "^line 1", .max_matches = 111});
  EXPECT_EQ(exact.matches.size(), 111u);  // 1, 10-19, 100-199: exactly the cap is not truncated
  EXPECT_FALSE(exact.truncated);
  EXPECT_EQ(exact.files_matched, 1u);
  // Three lines match and the cap is 2: it is the third match that makes the result truncated.
  auto two = search(t, {.path = "many.txt", .pattern = "^line [123]$", .max_matches = 2});
  EXPECT_EQ(two.matches.size(), 2u);
  EXPECT_TRUE(two.truncated);
  EXPECT_EQ(two.files_scanned, 1u);
  EXPECT_EQ(two.files_matched, 0u);
}

TEST(Grep, WhatCountsAsText) {
  Tree t;
  // The explicit length keeps the NUL, which a plain C string would lose. A NUL this near the
  // start marks the file as binary: it is scanned but gives no match.
  t.file("nul-early", std::string("match\0", 6));
  // Here the NUL lies at offset 9000, past the part that is checked for one, so the file is
  // searched as text and its second line is found.
  std::string late(9000, 'x');
  late += '\0';
  late += "\nmatch";
  t.file("nul-late", late);
  // The cap is 10 * 1024 * 1024 bytes and includes its own value. The holes read as NULs, so this
  // file cannot match anyway; what it shows is the count of scanned files.
  t.sparse("at-cap", 10485760);
  t.sparse("past-cap", 10485761);
  t.file("crlf", "abc\r\nabd\r");
  t.file("bad-utf8", "caf\xE9 match");
  t.file("wide", std::string(700, 'm') + "\n" + [] {
    std::string s;
    for (int i = 0; i < 700; ++i) s += "\xC3\xA9";
    return s;
  }());
  t.file("empty");
  auto r = search(t, {.pattern = "match"});
  EXPECT_EQ(r.matches, (std::vector<protocol::FsGrepMatch>{{"bad-utf8", 1, "caf\xEF\xBF\xBD match"},
                                                           {"nul-late", 2, "match"}}));
  EXPECT_EQ(r.files_scanned, 7u);  // all but past-cap
  auto crlf = search(t, {.path = "crlf", .pattern = "c$|d\\r$"});
  // A '\r' is dropped only as part of "\r\n". The last line has no '\n', so its '\r' stays in the
  // text and the pattern can match it.
  EXPECT_EQ(crlf.matches, (std::vector<protocol::FsGrepMatch>{{"crlf", 1, "abc"}, {"crlf", 2, "abd\r"}}));
  auto wide = search(t, {.path = "wide", .pattern = "m|\xC3\xA9"});
  ASSERT_EQ(wide.matches.size(), 2u);
  // Lines are cut to 500 characters, not bytes, so a two-byte character is never split.
  EXPECT_EQ(wide.matches[0].line, std::string(500, 'm'));
  EXPECT_EQ(wide.matches[1].line.size(), 1000u);  // 500 two-byte characters
}

// The whole-text skip ahead must find exactly the lines that the line-by-line search finds.
TEST(LineSearch, SkipAheadAgreesWithLineByLine) {
  // Several of these mean something else on a whole text than on one line: "\\A" and "(?-m)^a"
  // could hold just at the very start, while "o\\nb", "[^x]" and "(?s)a.b" can run across a line
  // end. A hit in the whole text is therefore no proof that a line matches.
  std::vector<std::string> patterns = {
      "",      "foo",          "^foo",      "foo$",       "^$",        "^",          "$",       "a\\sb",
      "[^x]",  "\\bfoo\\b",    "(?i)FOO",   "(?m)^a",     "(?-m)^a",   "\\Aa",       "a\\z",    ".",
      "o\\nb", "\\B",          "x*",        "^\\s*$",     "b$|^a",     "(?s)a.b",    "\\r",     "[\\n]",
      "oo\\b", "\\x{FFFD}",    "^[a-z]+$",  "(?U)a+?b",   "(?:^|x)a",  "a(?:$|x)",
  };
  std::vector<std::string> texts = {
      "foo\nbar foo\n\nfoo", "a\r\nb\r\n", "a b\na\nb", "\n\n\n", "x", "", "foo", "xa\na", "a\nb\n",
      "foo bar\nfoobar\n barfoo\n", "a\rb\nab\n", "\xEF\xBF\xBDx\n\n a", "aaa\nb\nab\nxa\naxb\n",
      "\n", "a", "   \n\t\nq",
  };
  // Larger than a search block, with matches that cross lines and blocks: the kind of file on
  // which a search that looks past a line once per line went quadratic.
  std::string many_lines;
  // Every thousandth line is "xa b", six in all, among lines holding just "a". The first text
  // built from this has its only 'z' on the last line, so "a[^z]*z" can match across thousands of
  // lines though no single line does.
  for (int i = 0; i < 6000; ++i) many_lines += i % 1000 == 999 ? "xa b\n" : "a\n";
  texts.push_back(many_lines + "z\n");
  texts.push_back(std::string(5000, 'a') + "\n" + many_lines + "ab");
  patterns.push_back("a[^z]*z");
  patterns.push_back("(?s)a.*b");
  for (const auto& p : patterns) {
    // The flag turns skipping ahead on or off. The callbacks return true to go on to the next
    // match, and both line numbers and texts are compared.
    auto skipping = fs::detail::LineSearch::compile(p, true);
    auto plain = fs::detail::LineSearch::compile(p, false);
    ASSERT_TRUE(skipping && plain) << p;
    for (const auto& text : texts) {
      std::vector<std::pair<uint64_t, std::string>> a, b;
      skipping->each_match(text, [&](uint64_t n, std::string_view l) { a.emplace_back(n, l); return true; });
      plain->each_match(text, [&](uint64_t n, std::string_view l) { b.emplace_back(n, l); return true; });
      EXPECT_EQ(a, b) << "pattern '" << p << "' text '" << text.substr(0, 200) << "'";
    }
  }
}

TEST(GrepPermissions, UnreadableFilesCountUnreadableFoldersDoNot) {
  Tree t;
  t.file("a/locked/x", "match");
  t.file("a/secret", "match");
  t.file("a/open", "match");
  auto out = run_unreadable(t, {"a/locked", "a/secret"}, [&] {
    auto r = fs::grep(t.roots(), {.filesystem_ref = "r", .pattern = "match"});
    return r ? fmt::format("{} {} {}", r->matches.size(), r->files_scanned, r->files_matched) : r.error();
  });
  ASSERT_TRUE(out);
  // a/open and a/secret count as scanned and only a/open matches; a/locked/x is never reached.
  EXPECT_EQ(*out, "1 2 1");
}

// ---------------------------------------------------------------------------------------------

protocol::CopyFileSpec spec(std::string path, bool recursive = true) {
  protocol::CopyFileSpec s;
  s.filesystem_ref = "r";
  s.path = std::move(path);
  s.recursive = recursive;
  return s;
}

std::vector<std::string> relatives(const fs::CopyPlan& p) {
  std::vector<std::string> out;
  for (const auto& f : p.files) out.push_back(f.relative);
  return out;
}

std::string refusal(const Tree& t, const protocol::CopyFileSpec& s) {
  auto r = fs::plan_copy(t.roots(), s);
  return r ? std::string("planned") : r.error();
}

TEST(CopyPlan, SingleFilesAndTrees) {
  Tree t;
  t.file("reports/q1.csv", "q1");
  t.file("reports/a.csv", "a");
  t.file("reports/sub/b.csv", "bb");
  t.file("reports/b.txt", "b");
  t.file("reports/c/z.txt", "z");
  const auto root = t.canonical_root();
  auto single = fs::plan_copy(t.roots(), spec("reports/q1.csv", false));
  ASSERT_TRUE(single);
  EXPECT_EQ(single->root, root);
  // For a single file the relative name is just its last component, without "reports/".
  EXPECT_EQ(single->files, (std::vector<fs::PlannedFile>{{root / "reports/q1.csv", "q1.csv", 2}}));
  auto tree = fs::plan_copy(t.roots(), spec("reports"));
  ASSERT_TRUE(tree);
  // The same order as in a text search: a folder's files by name, then its subfolders. Names are
  // relative to the copied folder, whereas `path` is the full path under the canonical root.
  EXPECT_EQ(relatives(*tree), (std::vector<std::string>{"a.csv", "b.txt", "q1.csv", "c/z.txt", "sub/b.csv"}));
  EXPECT_EQ(tree->files[3].path, root / "reports/c/z.txt");
  EXPECT_EQ(tree->total_bytes, 7u);
  EXPECT_EQ(tree->skipped, 0u);
  auto whole = fs::plan_copy(t.roots(), spec(""));
  ASSERT_TRUE(whole);
  // Copying the root itself keeps the names of its folders in the relative paths.
  EXPECT_EQ(whole->files.front().relative, "reports/a.csv");
}

TEST(CopyPlan, SkipsAndNotes) {
  Tree t;
  t.file("d/empty.txt");
  t.sparse("d/big", 100000001);
  // The per-file limit includes its own value: this file is planned, and the one a byte larger is
  // skipped.
  t.sparse("d/at-limit", 100000000);
  // Notes for the entries of "d", its oddly named folder included, come before those of any
  // subfolder, so the first link note is last here.
  std::vector<std::string> want{"big: 100000001 bytes exceeds the per-file limit", "non-UTF-8 filename",
                                "empty.txt: empty", "fifo: not a regular file", "non-UTF-8 filename",
                                "links/l00: symlink"};
#ifdef _WIN32
  // No FIFOs there, and names are UTF-16.
  want = {want[0], want[2], want[5]};
#else
  t.fifo("d/fifo");
  t.file(std::string("d/caf\xE9"), "x");
  t.dir(std::string("d/\xFF"));
  // Never visited: the folder above it is skipped by name and counts once, whatever it holds.
  t.file(std::string("d/\xFF/hidden-by-name"), "x");
#endif
  for (int i = 0; i < 25; ++i) t.link(fmt::format("d/links/l{:02}", i), "../at-limit");
  auto p = fs::plan_copy(t.roots(), spec("d"));
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(relatives(*p), (std::vector<std::string>{"at-limit"}));
  // Each skipped entry counts, but at most 20 notes are kept. `want` already holds the note of one
  // of the 25 links, hence the -1: 25 + 6 - 1 = 30 on POSIX and 25 + 3 - 1 = 27 on Windows.
  EXPECT_EQ(p->skipped, 25u + want.size() - 1);
  ASSERT_EQ(p->notes.size(), 20u);
  EXPECT_EQ(std::vector<std::string>(p->notes.begin(), p->notes.begin() + static_cast<std::ptrdiff_t>(want.size())),
            want);

  Tree empties;
  for (int i = 0; i < 3; ++i) empties.file(fmt::format("e/{}", i));
  auto none = fs::plan_copy(empties.roots(), spec("e"));
  ASSERT_TRUE(none);
  // A folder with nothing to copy gives a plan without files, while an empty file named directly
  // is refused.
  EXPECT_TRUE(none->files.empty());
  EXPECT_EQ(none->skipped, 3u);
  empties.dir("void");
  auto empty_dir = fs::plan_copy(empties.roots(), spec("void"));
  ASSERT_TRUE(empty_dir);
  EXPECT_TRUE(empty_dir->files.empty());
  EXPECT_EQ(empty_dir->skipped, 0u);
}

TEST(CopyPlan, Refusals) {
  Tree t;
  t.file("d/f", "0123456789");
  t.file("d/g", "01234");
  t.file("empty");
  t.sparse("big", 100000001);
  t.link("link", "d/f");
  EXPECT_EQ(refusal(t, spec("d", false)), "'d' is a directory; set recursive=true to copy its tree");
  EXPECT_EQ(refusal(t, spec("empty")), "'empty' is empty; nothing to copy");
  EXPECT_EQ(refusal(t, spec("big")), "'big' is 100000001 bytes; per-file limit is 100000000");
#ifndef _WIN32
  t.fifo("fifo");
  t.file(std::string("caf\xE9"), "x");
  EXPECT_EQ(refusal(t, spec("fifo")), "'fifo' is neither a regular file nor a directory");
  // The refusal repeats the requested bytes as they are, unlike a listing, which shows U+FFFD in
  // their place.
  EXPECT_EQ(refusal(t, spec("caf\xE9")), "'caf\xE9' has a non-UTF-8 filename");
#endif
  EXPECT_EQ(refusal(t, spec("nothing")), "path 'nothing': " + platform::os_error_text(2));
  // A link to a file inside the root resolves to that file.
  EXPECT_EQ(refusal(t, spec("link")), "planned");
  auto s = spec("d/f");
  // One byte less than the file's 10. For a single file the text can give the exact size, while
  // for a tree it says just "more than" the cap.
  s.max_total_bytes = 9;
  EXPECT_EQ(refusal(t, s),
            "refusing before start: 10 byte(s) exceed the job cap of 9; raise max_total_bytes or narrow the path");
  s = spec("d");
  // d/f and d/g hold 10 + 5 = 15 bytes, and a total equal to the cap is allowed.
  s.max_total_bytes = 15;
  EXPECT_EQ(refusal(t, s), "planned");
  s.max_total_bytes = 14;
  EXPECT_EQ(refusal(t, s),
            "refusing before start: more than 14 byte(s) under the path; raise max_total_bytes or narrow the path");
  // A fresh request, so that the byte cap of 14 does not refuse the copy before the file cap is
  // tested.
  s = spec("d");
  s.max_files = 1;
  EXPECT_EQ(refusal(t, s), "refusing before start: more than 1 file(s) under the path; raise max_files or narrow the path");
  s.max_files = 2;
  EXPECT_EQ(refusal(t, s), "planned");
  // Set before planning starts, so the outcome does not depend on timing.
  std::atomic<bool> cancel{true};
  auto cancelled = fs::plan_copy(t.roots(), spec("d"), &cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "copy plan cancelled");
}

TEST(CopyPlan, FileCapDefaults) {
  Tree t;
  for (int i = 0; i < 5001; ++i) t.file(fmt::format("d/{:04}", i), "x");
  EXPECT_EQ(refusal(t, spec("d")),
            "refusing before start: more than 5000 file(s) under the path; raise max_files or narrow the path");
  auto s = spec("d");
  // The 5000 is a default and not a ceiling: a request may raise it, and a count equal to the cap
  // passes.
  s.max_files = 5001;
  EXPECT_EQ(refusal(t, s), "planned");
}

TEST(CopyPlanPermissions, UnreadableFoldersAreNotes) {
  Tree t;
  t.file("d/locked/x", "1");
  t.file("d/y", "2");
  t.dir("shut");
  auto out = run_unreadable(t, {"d/locked", "shut"}, [&] {
    // Unlike a listing, the plan goes on past a folder it cannot read: d/y is planned and the
    // folder counts as one skip.
    auto d = fs::plan_copy(t.roots(), spec("d"));
    auto shut = fs::plan_copy(t.roots(), spec("shut"));
    if (!d) return d.error();
    return fmt::format("{} {} {}|{}", d->files.size(), d->skipped, d->notes.at(0),
                       shut ? fmt::format("{} {}", shut->skipped, shut->notes.at(0)) : shut.error());
  });
  ASSERT_TRUE(out);
  const std::string shut = kWindows ? "path 'shut': " + kUnreadable  // held without sharing: not even looked into
                                    : "1 : read dir '" + shown_folder(t, "shut") + "': " + kUnreadable;
  // A note starts with the name relative to the copied folder. For "shut" itself that name is
  // empty, which is why its text reads "1 : read dir" with nothing before the colon.
  EXPECT_EQ(*out, "1 1 locked: read dir '" + shown_folder(t, "d/locked") + "': " + kUnreadable + "|" + shut);
}

}  // namespace

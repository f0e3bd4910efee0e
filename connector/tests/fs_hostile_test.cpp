// Trees that fight back: folders swapped for outside links mid-walk, FIFOs, sockets and
// devices, a tree deeper than any path the kernel takes, and a bind mount of the data folder.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "env_dir.hpp"
#include "fs/fs.hpp"
#include "fs/walk.hpp"
#include "fs_tree.hpp"
#include "platform/tree.hpp"

namespace fs = pellox_connect::fs;
namespace platform = pellox_connect::platform;
namespace protocol = pellox_channel::protocol;
using fs_test::leaks;
using fs_test::Tree;

namespace {

// Everything an answer says, as one text.
std::string text_of(const fs::Result<protocol::FsListing>& r) {
  // An error's text is returned like any answer, so the leak checks also cover names or bytes that
  // an error message might repeat.
  if (!r) return r.error();
  std::string out;
  for (const auto& e : r->entries) out += e.name + "|" + e.path + "\n";
  return out;
}
std::string text_of(const fs::Result<protocol::FsSummary>& r) {
  if (!r) return r.error();
  std::string out;
  for (const auto& f : r->largest) out += f.path + "\n";
  for (const auto& e : r->by_extension) out += e.extension + "\n";
  return out;
}
std::string text_of(const fs::Result<protocol::FsGrepResult>& r) {
  if (!r) return r.error();
  std::string out;
  // The matched line is included, so file contents are checked as well as paths.
  for (const auto& m : r->matches) out += m.path + "|" + m.line + "\n";
  return out;
}

// The plan's texts and every byte of every planned file as the copy job would read it.
std::string copy_text(const Tree& t, const std::string& path) {
  // Plans first and then opens each file by path, as two separate steps. In the swap test a folder
  // can be exchanged between them, so the open has to hold up without help from the plan.
  protocol::CopyFileSpec spec;
  spec.filesystem_ref = "r";
  spec.path = path;
  spec.recursive = true;
  auto plan = fs::plan_copy(t.roots(), spec);
  if (!plan) return plan.error();
  std::string out;
  for (const auto& n : plan->notes) out += n + "\n";
  for (const auto& f : plan->files) {
    out += f.relative + "\n";
    auto h = fs::open_regular_file(plan->root, f.path);
    // A file that can no longer be opened adds its error and the loop goes on, so one lost race
    // does not hide what the remaining files would give.
    if (!h) {
      out += h.error() + "\n";
      continue;
    }
    std::string bytes;
    if (platform::read_up_to(*h, f.size, bytes)) out += bytes + "\n";
  }
  return out;
}

// Runs `fn` on its own thread and waits for it with a generous limit: a walk that hangs on a
// FIFO or reads a device forever fails the test instead of holding it.
std::string finishes(std::function<std::string()> fn) {
  // The detached thread shares ownership of the task, because get() can return here while the
  // thread is still on its way out of the call.
  auto task = std::make_shared<std::packaged_task<std::string()>>(std::move(fn));
  auto result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (result.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << "the request did not finish";
    // Returning instead would destroy the locals that `fn` refers to while the stuck thread may
    // still use them. _Exit ends the process without running destructors or exit handlers.
    std::_Exit(1);  // the stuck thread cannot be joined
  }
  return result.get();
}

// One thread keeps exchanging a real folder with a link that leads outside the root while the main
// thread sends every kind of request. A walk that checks a name and later opens it by path again
// would sooner or later land outside.
TEST(SwapRace, NoOutsideNameOrByteEverAppears) {
  Tree t;
  t.file("sub/inner.txt", "inside bytes\n");
  t.file("sub/deeper/x.txt", "inside too\n");
  t.link("swap", t.outside().native());
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> swaps{0};
  const auto a = t.root() / "sub";
  const auto b = t.root() / "swap";
  std::thread swapper([&] {
    while (!stop.load()) {
      // RENAME_EXCHANGE swaps the two names in one step, so neither is ever missing: at one moment
      // `sub` is the folder, at the next it is the link. Only successful swaps are counted.
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) swaps.fetch_add(1);
    }
  });
  uint64_t answered = 0;
  for (int i = 0; i < 300; ++i) {
    // Eight requests a round, 2,400 in all, over the whole root and over the swapped name itself,
    // since a starting path is resolved separately from what the walk finds below it.
    const std::string texts[] = {
        text_of(fs::list(t.roots(), {.filesystem_ref = "r", .all = true, .depth = 4})),
        text_of(fs::list(t.roots(), {.filesystem_ref = "r", .path = "sub", .depth = 2})),
        text_of(fs::summarize(t.roots(), {"r", "", 0})),
        text_of(fs::summarize(t.roots(), {"r", "sub", 0})),
        text_of(fs::grep(t.roots(), {.filesystem_ref = "r", .pattern = "."})),
        text_of(fs::grep(t.roots(), {.filesystem_ref = "r", .path = "sub/inner.txt", .pattern = "."})),
        copy_text(t, ""),
        copy_text(t, "sub"),
    };
    for (const auto& text : texts) {
      ASSERT_FALSE(leaks(text)) << text;
      // Both seeded files have "inside" in their contents, so this counts answers that served the
      // real folder.
      answered += text.find("inside") != std::string::npos;
    }
  }
  stop = true;
  swapper.join();
  // These two keep the test from passing emptily: the file system must really have carried out
  // exchanges, and some requests must have returned contents, not errors alone.
  EXPECT_GT(swaps.load(), 0u);
  EXPECT_GT(answered, 0u);
}

// A character device with the numbers of /dev/zero: reading it would never end.
bool make_zero_device(const std::filesystem::path& p) {
  return ::mknod(p.c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0;
}

// Walks over the folder and requests that name an odd entry directly are both tried. Each runs
// under finishes(), since a wrong open would block and not fail.
TEST(OddKinds, FifoSocketAndDeviceAreNeverOpened) {
  Tree t;
  t.file("odd/file.txt", "needle\n");
  t.fifo("odd/fifo");
  t.socket("odd/sock");
  // Making a device node needs a privilege, so the expected texts below have two forms: three odd
  // entries with the device, two without it.
  const bool device = make_zero_device(t.root() / "odd/zero");
  const std::string odd_count = device ? "3" : "2";

  EXPECT_EQ(finishes([&] {
              auto l = fs::list(t.roots(), {.filesystem_ref = "r", .path = "odd"});
              std::string out;
              for (const auto& e : l->entries) {
                // A missing size would print as 99, so the zeros in the expected text are sizes
                // really reported. Odd entries are listed with kind `file` and size 0.
                out += fmt::format("{}:{}:{} ", e.name, protocol::fs_kind_name(e.kind), e.size_bytes.value_or(99));
              }
              return out;
            }),
            device ? "fifo:file:0 file.txt:file:7 sock:file:0 zero:file:0 " : "fifo:file:0 file.txt:file:7 sock:file:0 ");
  EXPECT_EQ(finishes([&] {
              auto s = fs::summarize(t.roots(), {"r", "odd", 0});
              // Unlike the listing, the summary leaves the odd entries out: one file, and the 7
              // bytes of "needle\n".
              return fmt::format("{} {}", s->file_count, s->total_bytes);
            }),
            "1 7");
  EXPECT_EQ(finishes([&] {
              std::string out;
              for (const char* p : {"odd", "odd/fifo", "odd/sock", "odd/zero"}) {
                // The empty pattern matches any line, so file.txt gives one match from one scanned
                // file. An odd entry named directly gives 0:0, whereas a device that could not be
                // made is an ordinary missing path.
                auto g = fs::grep(t.roots(), {.filesystem_ref = "r", .path = p, .pattern = ""});
                out += g ? fmt::format("{}:{} ", g->matches.size(), g->files_scanned) : g.error() + " ";
              }
              return out;
            }),
            device ? "1:1 0:0 0:0 0:0 " : "1:1 0:0 0:0 path 'odd/zero': No such file or directory (os error 2) ");
  EXPECT_EQ(finishes([&] {
              protocol::CopyFileSpec spec;
              spec.filesystem_ref = "r";
              spec.path = "odd";
              spec.recursive = true;
              auto p = fs::plan_copy(t.roots(), spec);
              std::string out = fmt::format("{} {}", p->files.size(), p->skipped);
              for (const auto& n : p->notes) out += " / " + n;
              // Inside a folder an odd entry is skipped with a note and the plan still succeeds;
              // as the path of the copy itself it is an error.
              spec.path = "odd/fifo";
              out += " / " + fs::plan_copy(t.roots(), spec).error();
              return out;
            }),
            fmt::format("1 {} / fifo: not a regular file / sock: not a regular file{} / 'odd/fifo' is neither a "
                        "regular file nor a directory",
                        odd_count, device ? " / zero: not a regular file" : ""));
  // Calls the open itself, past any check made while planning, to show that it refuses by the kind
  // of what it finds.
  EXPECT_EQ(finishes([&] {
              std::string out;
              const auto root = std::filesystem::canonical(t.root());
              for (const char* p : {"odd/fifo", "odd/sock", "odd/zero"}) {
                auto h = fs::open_regular_file(root, root / p);
                out += (h ? std::string("opened") : h.error()) + " / ";
              }
              return out;
            }),
            device ? "path is not a regular file / path is not a regular file / path is not a regular file / "
                   : "path is not a regular file / path is not a regular file / stat: No such file or directory (os error 2) / ");
  // The skip comes last, so the FIFO and socket checks have already run; it only records that the
  // device part was not covered.
  if (!device) GTEST_SKIP() << "no device node could be made here (needs CAP_MKNOD)";
}

// Runs `fn` in a forked child that may hold at most `fds` descriptors, with only the standard
// streams and the answer's pipe open.
std::optional<std::string> run_with_fd_limit(rlim_t fds, const std::function<std::string()>& fn) {
  return pellox_testing::run_in_child(
      [fds] {
        ::close_range(4, ~0U, 0);
        // The limit applies to new descriptors and closes none, hence the close_range first. With
        // a limit of 12 the numbers 0 to 11 are usable and 0 to 3 are taken, which leaves eight
        // for the walk.
        const rlimit lim{fds, fds};
        return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
      },
      fn);
}

// 2,000 folders one inside the other, named so that the whole path is longer than the kernel
// takes in one call; removed again level by level (no path to it fits either).
class DeepTree {
 public:
  static constexpr int kLevels = 2000;
  explicit DeepTree(const std::filesystem::path& top) : top_(top) {
    // Each level is created and opened relative to its parent's descriptor, so a call passes one
    // short name however deep it is. Replacing `at` lets go of the parent, so the depth does not
    // use up descriptors.
    platform::Handle at(::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < kLevels; ++i) {
      EXPECT_EQ(::mkdirat(at.native(), "dd", 0755), 0);
      at = platform::Handle(::openat(at.native(), "dd", O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    platform::Handle f(::openat(at.native(), "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    EXPECT_EQ(::write(f.native(), "needle at the bottom\n", 21), 21);
  }
  ~DeepTree() {
    const auto first = top_ / "dd";
    const auto lifted = top_ / "lifted";
    // The second level is moved up beside the first, the first is deleted while shallow, and the
    // moved one takes its name. Each round removes one level; the rename fails when `dd` holds no
    // further `dd`, and the final remove_all takes that folder with bottom.txt.
    while (::rename((first / "dd").c_str(), lifted.c_str()) == 0) {
      std::filesystem::remove_all(first);
      ::rename(lifted.c_str(), first.c_str());
    }
    std::filesystem::remove_all(first);
  }
  // Path of a folder that many levels down, relative to the top: rel(3) is "dd/dd/dd", and rel(0)
  // is empty.
  static std::string rel(int levels) {
    std::string out;
    for (int i = 0; i < levels; ++i) out += i ? "/dd" : "dd";
    return out;
  }

 private:
  std::filesystem::path top_;
};

TEST(DeepTree, WalksHoldAFewDescriptorsWhateverTheDepth) {
  Tree t;
  DeepTree deep(t.root());
  fs::detail::ScopedNoDeadline no_deadline;  // whole walks on any machine
  const std::string bottom = DeepTree::rel(DeepTree::kLevels);
  // 2,000 names of two characters and 1,999 slashes make 5,999 characters, beyond the 4,096 that
  // Linux takes in one path.
  ASSERT_GT(bottom.size(), 4096u);
  // The child sends back a single text, so every step adds its outcome or its error to `r` and the
  // parent compares them all at once.
  auto out = run_with_fd_limit(12, [&] {
    std::string r;
    auto s = fs::summarize(t.roots(), {"r", "", 0});
    r += s ? fmt::format("du {} {} {};", s->file_count, s->dir_count, s->max_depth) : s.error();
    auto g = fs::grep(t.roots(), {.filesystem_ref = "r", .pattern = "needle"});
    r += g && g->matches.size() == 1 && g->matches[0].path == bottom + "/bottom.txt" ? "grep ok;" : "grep bad;";
    auto l = fs::list(t.roots(), {.filesystem_ref = "r", .path = bottom});
    r += l && l->entries.size() == 1 ? "ls ok;" : (l ? "ls bad;" : l.error());
    protocol::CopyFileSpec spec;
    spec.filesystem_ref = "r";
    spec.recursive = true;
    auto p = fs::plan_copy(t.roots(), spec);
    // Stops before files[0] is touched when the plan failed or does not hold exactly the one file.
    if (!p || p->files.size() != 1) return r + "plan bad";
    auto h = fs::open_regular_file(p->root, p->files[0].path);
    std::string bytes;
    // The limit of 100 is above the file's 21 bytes, so the text must come back whole, and it ends
    // the expected answer.
    if (h) (void)platform::read_up_to(*h, 100, bytes);
    return r + (p->files[0].relative == bottom + "/bottom.txt" ? "plan ok;" : "plan bad;") + bytes;
  });
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "du 1 2000 2000;grep ok;ls ok;plan ok;needle at the bottom\n");
}

TEST(DeepTree, NameByNameOpensReachTheBottomToo) {
  Tree t;
  DeepTree deep(t.root());
  platform::ScopedNameByNameOpens walk;
  fs::detail::ScopedNoDeadline no_deadline;
  // The starting path alone is already too long for one kernel call, so resolving it has to work
  // before any walking begins.
  auto l = fs::list(t.roots(), {.filesystem_ref = "r", .path = DeepTree::rel(DeepTree::kLevels)});
  ASSERT_TRUE(l) << l.error();
  ASSERT_EQ(l->entries.size(), 1u);
  EXPECT_EQ(l->entries[0].name, "bottom.txt");
}

// A bind mount of the data folder inside a root: its device and inode give it away.
TEST(ProtectedFolders, BindMountOfTheDataFolderIsPassedOver) {
  Tree t;
  const auto data = t.tmp() / "pd" / "PelloxConnect";
  // The data folder lies outside the root, so the mount made below is the only way to it from
  // inside.
  pellox_testing::write_file(data / "state.json", std::string("CREDENTIAL-") + fs_test::kSecretBytes);
  t.dir("mnt");
  t.file("plain.txt", "plain\n");
  pellox_testing::ScopedEnv env;
  env.set("ProgramData", (t.tmp() / "pd").native());
  auto out = run_with_fd_limit(1024, [&] {
    // A new mount namespace keeps the mount out of the rest of the system, and it ends with the
    // child. "skip" travels back as the answer because the skip itself has to be declared in the
    // parent process.
    if (::unshare(CLONE_NEWNS) != 0) return std::string("skip");
    // Mounts are made private first; where they are shared, the bind mount below would otherwise
    // spread to the parent's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return std::string("skip");
    if (::mount(data.c_str(), (t.root() / "mnt").c_str(), nullptr, MS_BIND, nullptr) != 0) return std::string("skip");
    std::string r;
    r += text_of(fs::list(t.roots(), {.filesystem_ref = "r", .all = true, .depth = 3})) + "\n";
    r += text_of(fs::summarize(t.roots(), {"r", "", 0})) + "\n";
    r += text_of(fs::grep(t.roots(), {.filesystem_ref = "r", .pattern = "."})) + "\n";
    r += text_of(fs::grep(t.roots(), {.filesystem_ref = "r", .path = "mnt/state.json", .pattern = "."})) + "\n";
    r += copy_text(t, "") + "\n";
    return r;
  });
  ASSERT_TRUE(out);
  if (*out == "skip") GTEST_SKIP() << "no mount namespace here";
  EXPECT_FALSE(leaks(*out)) << *out;
  // An ordinary file must still be served, so the absence of leaks cannot come from requests that
  // all failed.
  EXPECT_NE(out->find("plain.txt|plain"), std::string::npos) << *out;
  EXPECT_NE(out->find("path 'mnt/state.json': the connector's own folders are not served"), std::string::npos) << *out;
  EXPECT_NE(out->find("mnt: the connector's own folder"), std::string::npos) << *out;
}

// The connector's own files where the configuration put them, inside a root: no verb serves
// them, nor their tmp and lock siblings, nor another name (a hard link) for one; the root's
// other files stay served.
TEST(ProtectedFiles, OwnFilesAnywhereInARootAreNeverServed) {
  Tree t;
  t.file("conf/state.json", "{\"credential\": \"cred-1\",}\n");
  t.file("conf/state.json.tmp", "{\"credential\": \"cred-2\",}\n");
  t.file("conf/state.json.lock", "credential\n");
  t.file("conf/config.json", "{\"enrollment_token\": \"credential-token\"}\n");
  t.file("conf/conns.json", "{\"pg\": {\"dsn\": \"postgres://u:credential@h/db\"}}\n");
  t.file("conf/notes.txt", "plain credential talk\n");
  t.file("other/state.json", "not ours: credential\n");  // the same name in another folder is served
  // The hard link has another name in another folder but the same inode, so comparing paths would
  // not recognise it.
  ASSERT_EQ(::link((t.root() / "conf/state.json").c_str(), (t.root() / "other/hard-link").c_str()), 0);
  // The state file reached through a link in the configured path still counts as ours.
  std::filesystem::create_directory_symlink(t.root() / "conf", t.tmp() / "conf-link");
  fs::set_own_files({t.tmp() / "conf-link" / "state.json", t.root() / "conf/config.json", t.root() / "conf/conns.json"});
  // The list of own files outlives this test, so a guard clears it even when an ASSERT leaves
  // early; otherwise later tests would run with these paths still set.
  struct Reset {
    ~Reset() { fs::set_own_files({}); }
  } reset;

  const std::string listed = text_of(fs::list(t.roots(), {.filesystem_ref = "r", .all = true, .depth = 3}));
  EXPECT_EQ(listed,
            "conf|conf\nnotes.txt|conf/notes.txt\nother|other\nstate.json|other/state.json\n")
      << listed;
  // Every seeded file contains "cred", so any protected file that was searched would add a match.
  // The count of two scanned files shows that the others were not merely filtered from the result.
  const auto grep = fs::grep(t.roots(), {.filesystem_ref = "r", .pattern = "cred"});
  ASSERT_TRUE(grep) << grep.error();
  EXPECT_EQ(text_of(grep), "conf/notes.txt|plain credential talk\nother/state.json|not ours: credential\n");
  EXPECT_EQ(grep->files_scanned, 2u);
  const auto du = fs::summarize(t.roots(), {"r", "", 0});
  ASSERT_TRUE(du);
  EXPECT_EQ(du->file_count, 2u);
  const std::string copied = copy_text(t, "");
  // The files that may be served also say "credential", so the search is for "cred-", which only
  // the state file and its tmp sibling contain, and for "token", which only the configuration
  // does.
  EXPECT_EQ(copied.find("cred-"), std::string::npos) << copied;
  EXPECT_EQ(copied.find("token"), std::string::npos) << copied;
  EXPECT_NE(copied.find("conf/state.json: the connector's own file"), std::string::npos) << copied;
  // A walk passes over these files silently, but a request that names one gets an error, and the
  // error repeats the path as asked, also for the hard link.
  for (const char* direct : {"conf/state.json", "conf/state.json.tmp", "conf/config.json", "other/hard-link"}) {
    EXPECT_EQ(text_of(fs::grep(t.roots(), {.filesystem_ref = "r", .path = direct, .pattern = "."})),
              fmt::format("path '{}': the connector's own files are not served", direct));
  }
  // The open refuses as well, so a path that reaches it without going through a plan is still held
  // back.
  EXPECT_EQ(fs::open_regular_file(std::filesystem::canonical(t.root()), t.root() / "conf/conns.json").error(),
            "the connector's own files are not served");
}

// A root above the data folder or install root serves everything else; the folders are passed
// over. A root that is one of the folders stays unavailable.
TEST(ProtectedFolders, ARootAboveTheConnectorsFoldersServesTheRest) {
  Tree t;
  pellox_testing::write_file(t.root() / "pd/PelloxConnect/state.json", "credential");
  pellox_testing::write_file(t.root() / "pf/PelloxConnect/update.json", "credential");
  t.file("srv/data.txt", "credential-free data\n");
  pellox_testing::ScopedEnv env;
  env.set("ProgramData", (t.root() / "pd").native());
  env.set("ProgramFiles", (t.root() / "pf").native());
  // All three files contain the word, so the single match shows that both folders were left out of
  // the search.
  EXPECT_EQ(text_of(fs::grep(t.roots(), {.filesystem_ref = "r", .pattern = "credential"})),
            "srv/data.txt|credential-free data\n");
  fs::Roots inside{{"d", {t.root() / "pd/PelloxConnect"}}};
  // Here the root itself is the data folder, and the request gets an error that gives the reason,
  // not an empty listing.
  EXPECT_EQ(text_of(fs::list(inside, {.filesystem_ref = "d"})),
            "filesystem root 'd' is unavailable: it is the connector's data folder or install root");
}

}  // namespace

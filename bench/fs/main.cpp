// Filesystem summary and text search against `du -s` and `grep -r` on the same generated tree,
// in the same run, with a warm page cache for both.
//
//   pellox-bench-fs [folder]     (default: a new folder under $TMPDIR, removed at the end)
//   pellox-bench-fs --one-file   (only the one-file cases below)
//
// The tree: 10 top folders of 20 sub-folders of 1,000 text files (200,000 files, 100 B to 3 KB
// each, a needle line in one file of 50). The summary walks the whole tree. One search request
// reads at most 20,000 files, so the search is timed on one top folder (20,000 files) against
// `grep -r` on that folder, and also over the whole tree per file read against `grep -r` on
// the whole tree. Best of three runs each. Also prints the peak RSS of this process.
//
// Then one file of "a" lines searched for a pattern that can match across lines (the cost of one
// file must grow with its size, not with its size times its lines): the time per MiB at four
// sizes, each against `grep -E` on the same file.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <fmt/core.h>

#include "fs/fs.hpp"

namespace fs = pellox_connect::fs;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTop = 10;
constexpr int kSub = 20;
constexpr int kFiles = 1000;
constexpr const char* kPattern = "needle[0-9]+ found";

double best_of_3(const std::function<void()>& run) {
  double best = 1e100;
  for (int i = 0; i < 3; ++i) {
    const auto t = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t).count());
  }
  return best;
}

void shell(const std::string& cmd) {
  // grep exits 1 when nothing matched; only a failure to run counts.
  const int rc = std::system(cmd.c_str());
  if (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) > 1) throw std::runtime_error("failed: " + cmd);
}

std::string quoted(const stdfs::path& p) {
  std::string out = "'";
  for (char c : p.native()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void generate(const stdfs::path& root) {
  static const char* words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel",
                                "india", "juliet", "kilo", "lima", "mike", "november", "oscar", "papa"};
  uint64_t seed = 12345;
  const auto next = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return seed >> 33;
  };
  std::string text;
  for (int t = 0; t < kTop; ++t) {
    for (int s = 0; s < kSub; ++s) {
      const auto dir = root / fmt::format("t{:02}", t) / fmt::format("s{:02}", s);
      stdfs::create_directories(dir);
      for (int f = 0; f < kFiles; ++f) {
        text.clear();
        const std::size_t size = 100 + next() % 2900;
        const bool needle = next() % 50 == 0;
        while (text.size() < size) {
          if (needle && text.size() > size / 2) {
            text += fmt::format("needle{} found here\n", next() % 1000);
            break;
          }
          for (int w = 0; w < 8; ++w) {
            text += words[next() % 16];
            text += w == 7 ? '\n' : ' ';
          }
        }
        const auto p = dir / fmt::format("f{:04}.{}", f, f % 3 == 0 ? "log" : "txt");
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
          throw std::runtime_error("write " + p.native());
        }
        ::close(fd);
      }
    }
  }
}

// One file, cross-line patterns: the time per MiB must stay flat as the file grows.
void one_file(const fs::Roots& roots, const stdfs::path& root) {
  const auto lines_dir = root / "lines";
  stdfs::create_directories(lines_dir);
  for (const char* pattern : {"a[^z]*z", "(?s)a.*timeout"}) {
    for (const std::size_t bytes : {std::size_t(100) << 10, std::size_t(400) << 10, std::size_t(1600) << 10,
                                    std::size_t(6400) << 10}) {
      std::string text;
      text.reserve(bytes + 2);
      while (text.size() < bytes) text += "a\n";
      text += "z\n";
      {
        std::FILE* f = std::fopen((lines_dir / "one.txt").c_str(), "wb");
        if (f == nullptr) throw std::runtime_error("cannot write the lines file");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
      }
      const double ours = best_of_3([&] {
        auto g = fs::grep(roots, {.filesystem_ref = "bench", .path = "lines/one.txt", .pattern = pattern,
                                  .timeout_ms = 30000});
        if (!g) throw std::runtime_error(g.error());
      });
      // grep -E searches line by line too; (?s) has no counterpart there.
      const std::string grep_pattern = std::string(pattern) == "a[^z]*z" ? "a[^z]*z" : "a.*timeout";
      const double theirs =
          best_of_3([&] { shell("grep -E '" + grep_pattern + "' " + quoted(lines_dir / "one.txt") + " > /dev/null"); });
      const double mib = static_cast<double>(text.size()) / (1 << 20);
      fmt::print("one file, {:<16} {:>7.2f} MiB {:>9.4f} s  {:>8.4f} s/MiB  grep -E {:>8.4f} s\n", pattern, mib, ours,
                 ours / mib, theirs);
    }
  }
}

}  // namespace

int main(int argc, char** argv) try {
  stdfs::path root;
  bool remove = false;
  const bool only_one_file = argc > 1 && std::string(argv[1]) == "--one-file";
  if (argc > 1 && !only_one_file) {
    root = argv[1];
  } else {
    std::string tmpl = (stdfs::temp_directory_path() / "pellox-bench-fs-XXXXXX").native();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root = tmpl;
    remove = true;
  }
  if (only_one_file) {
    one_file({{"bench", {root}}}, root);
    stdfs::remove_all(root);
    return 0;
  }
  if (!stdfs::exists(root / "t00")) {
    fmt::print("generating {} files under {}...\n", kTop * kSub * kFiles, root.native());
    generate(root);
  }
  const fs::Roots roots{{"bench", {root}}};

  // Warm the cache for both sides.
  shell("du -s " + quoted(root) + " > /dev/null");
  shell("grep -r -E '" + std::string(kPattern) + "' " + quoted(root) + " > /dev/null");

  pellox_channel::protocol::FsSummary summary;
  const double ours_du = best_of_3([&] {
    auto s = fs::summarize(roots, {"bench", "", 30000});
    if (!s) throw std::runtime_error(s.error());
    summary = std::move(*s);
  });
  const double du = best_of_3([&] { shell("du -s " + quoted(root) + " > /dev/null"); });

  pellox_channel::protocol::FsGrepResult part;
  const double ours_grep = best_of_3([&] {
    auto g = fs::grep(roots, {.filesystem_ref = "bench", .path = "t00", .pattern = kPattern, .max_matches = 2000,
                              .timeout_ms = 30000});
    if (!g) throw std::runtime_error(g.error());
    part = std::move(*g);
  });
  const double grep = best_of_3([&] { shell("grep -r -E '" + std::string(kPattern) + "' " + quoted(root / "t00") + " > /dev/null"); });

  pellox_channel::protocol::FsGrepResult whole;
  const double ours_whole = best_of_3([&] {
    auto g = fs::grep(roots, {.filesystem_ref = "bench", .pattern = kPattern, .max_matches = 2000, .timeout_ms = 30000});
    if (!g) throw std::runtime_error(g.error());
    whole = std::move(*g);
  });
  const double grep_whole = best_of_3([&] { shell("grep -r -E '" + std::string(kPattern) + "' " + quoted(root) + " > /dev/null"); });

  const double all_files = kTop * kSub * kFiles;
  fmt::print("summary                   {:>10.3f} s  {} files, {} dirs, {} bytes{}\n", ours_du, summary.file_count,
             summary.dir_count, summary.total_bytes, summary.truncated ? " (truncated)" : "");
  fmt::print("du -s                     {:>10.3f} s\n", du);
  fmt::print("ratio vs du -s            {:>10.3f}   (target >= 0.5)\n", du / ours_du);
  fmt::print("search, one top folder    {:>10.3f} s  {} files, {} matches{}\n", ours_grep, part.files_scanned,
             part.matches.size(), part.truncated ? " (truncated)" : "");
  fmt::print("grep -r, same folder      {:>10.3f} s\n", grep);
  fmt::print("ratio vs grep -r          {:>10.3f}   (target >= 0.5)\n", grep / ours_grep);
  fmt::print("search, whole tree        {:>10.3f} s  {} files read (the request's file budget){}\n", ours_whole,
             whole.files_scanned, whole.truncated ? ", truncated" : "");
  fmt::print("grep -r, whole tree       {:>10.3f} s  {:.0f} files\n", grep_whole, all_files);
  fmt::print("ratio per file read       {:>10.3f}\n", (whole.files_scanned / ours_whole) / (all_files / grep_whole));

  one_file(roots, root);
  fmt::print("peak RSS                  {:>10.1f} MiB\n", peak_rss_kib() / 1024.0);
  if (remove) stdfs::remove_all(root);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "error: %s\n", e.what());
  return 1;
}

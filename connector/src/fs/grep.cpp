#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "fs/line_search.hpp"
#include "fs/walk.hpp"
#include "platform/platform.hpp"

namespace pellox_connect::fs {

namespace detail {

namespace {

// The compiled program may take 1 MiB: RE2's instructions are two 32-bit words each. RE2's own
// memory budget limits what it builds on the way, not the program it ends with (a 1.2 MB
// alternation came out at 2.5 MiB), so the program is measured after compiling; the budget
// only has to let every program within the limit through, and bounds the search caches.
constexpr int64_t kPatternMemory = 8 << 20;
constexpr int64_t kProgramBytes = 1 << 20;
constexpr int64_t kInstructionBytes = 8;

std::unique_ptr<re2::RE2> compile_re(std::string_view pattern) {
  re2::RE2::Options options;
  options.set_max_mem(kPatternMemory);
  options.set_log_errors(false);
  return std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
}

// Whether the multi-line search over a whole text can miss a line the pattern matches alone:
// text anchors (\A, \z) and a flag group that may turn the multi-line flag off.
bool whole_text_unsafe(std::string_view pattern) {
  if (pattern.find("\\A") != std::string_view::npos || pattern.find("\\z") != std::string_view::npos) return true;
  for (std::size_t at = pattern.find("(?"); at != std::string_view::npos; at = pattern.find("(?", at + 2)) {
    for (std::size_t i = at + 2; i < pattern.size() && pattern[i] != ':' && pattern[i] != ')'; ++i) {
      if (pattern[i] == 'm') return true;
    }
  }
  return false;
}

}  // namespace

Result<LineSearch> LineSearch::compile(std::string_view pattern, bool skip_ahead) {
  LineSearch s;
  s.line_ = compile_re(pattern);
  if (!s.line_->ok()) return std::unexpected(fmt::format("bad pattern: {}", s.line_->error()));
  if (int64_t{s.line_->ProgramSize()} * kInstructionBytes > kProgramBytes)
    return std::unexpected(std::string("bad pattern: pattern too large - compile failed"));
  if (skip_ahead && !whole_text_unsafe(pattern)) {
    auto whole = compile_re("(?m)" + std::string(pattern));
    if (whole->ok()) s.whole_ = std::move(whole);
  }
  return s;
}

}  // namespace detail

namespace {

using platform::EntryKind;

constexpr std::size_t kMaxFileBytes = 10485760;
constexpr std::size_t kTextProbe = 8192;
constexpr uint64_t kFileBudget = 20000;
constexpr uint64_t kByteBudget = 536870912;
constexpr std::size_t kLineChars = 500;

// The first kLineChars code points of valid UTF-8.
std::string_view cut_line(std::string_view line) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80 && ++chars > kLineChars) return line.substr(0, i);
  }
  return line;
}

class Search {
 public:
  Search(const detail::Opened& o, const protocol::FsGrep& req, const detail::LineSearch& lines)
      : o_(o), req_(req), lines_(lines), deadline_(req.timeout_ms),
        cap_(req.max_matches == 0 ? 200 : std::min<uint32_t>(req.max_matches, 2000)) {}

  protocol::FsGrepResult run() {
    if (o_.target.kind == EntryKind::File) {
      const auto slash = o_.where.rel.rfind('/');
      const std::string parent = slash == std::string::npos ? std::string() : o_.where.rel.substr(0, slash);
      const std::string name = o_.where.rel.substr(slash == std::string::npos ? 0 : slash + 1);
      if (auto dir = platform::open_dir_path(o_.root, parent)) file(*dir, name, o_.where.rel);
    } else if (o_.target.kind == EntryKind::Dir) {
      walk();
    }
    return std::move(out_);
  }

 private:
  void walk() {
    std::vector<std::string> stack{o_.where.rel};
    std::vector<std::size_t> files;
    std::vector<std::string> dirs;
    while (!stack.empty()) {
      const std::string rel = std::move(stack.back());
      stack.pop_back();
      auto folder = detail::read_folder_sorted(o_, rel, &deadline_);
      if (!folder) continue;
      if (folder->cut() == detail::SortedFolder::Cut::Deadline) return stop();
      files.clear();
      dirs.clear();
      for (std::size_t i = 0; i < folder->size(); ++i) {
        if (i % 4096 == 4095 && deadline_.reached()) return stop();
        auto kind = folder->kind(i);
        // A folder's metadata is read for the connector's own folders' sake.
        if (!kind || *kind == EntryKind::Dir) {
          auto meta = platform::stat_at(folder->handle(), folder->name(i));
          if (!meta) continue;
          if (meta->kind == EntryKind::Dir && o_.protect.is(*meta)) continue;
          kind = meta->kind;
        }
        if (*kind == EntryKind::File) files.push_back(i);
        if (*kind == EntryKind::Dir) dirs.emplace_back(folder->name(i));
      }
      for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) stack.push_back(detail::join(rel, *it));
      for (const std::size_t i : files) {
        if (!file(folder->handle(), folder->name(i), detail::join(rel, folder->name(i)))) return;
      }
      // A folder too large to read whole was searched as far as it was read.
      if (folder->cut() == detail::SortedFolder::Cut::TooMany) return stop();
    }
  }

  void stop() { out_.truncated = true; }

  // Searches one file; false once the whole search stops.
  bool file(const platform::Handle& dir, std::string_view name, const std::string& rel) {
    if (deadline_.reached() || out_.files_scanned >= kFileBudget || bytes_ >= kByteBudget) {
      stop();
      return false;
    }
    if (req_.glob && !glob_match(*req_.glob, platform::is_utf8(name) ? name : std::string_view())) return true;
    auto f = platform::open_file_at(dir, name);
    if (!f) {
      // A file whose metadata reads but that cannot be opened counts as scanned.
      auto meta = platform::stat_at(dir, name);
      if (meta && meta->kind == EntryKind::File && meta->size <= kMaxFileBytes && !o_.protect.owns(dir, name, *meta))
        ++out_.files_scanned;
      return true;
    }
    auto meta = platform::stat_handle(*f);
    if (!meta || meta->kind != EntryKind::File || meta->size > kMaxFileBytes) return true;
    if (o_.protect.owns(dir, name, *meta)) return true;
    ++out_.files_scanned;
    // Never trust the size read a moment ago: a file that grew past the cap is passed over.
    if (!platform::read_up_to(*f, kMaxFileBytes + 1, buf_)) return true;
    bytes_ += buf_.size();
    if (buf_.size() > kMaxFileBytes) return true;
    if (std::string_view(buf_).substr(0, kTextProbe).find('\0') != std::string_view::npos) return true;
    std::string_view text = buf_;
    if (!platform::is_utf8(text)) {
      decoded_ = platform::lossy_utf8(text);
      text = decoded_;
    }
    bool matched = false;
    bool full = false;
    std::string path;
    lines_.each_match(text, [&](uint64_t number, std::string_view line) {
      if (out_.matches.size() >= cap_) {
        full = true;
        return false;
      }
      if (path.empty()) path = detail::shown(rel);
      out_.matches.push_back({path, number, std::string(cut_line(line))});
      matched = true;
      return true;
    });
    if (full) {
      stop();
      return false;
    }
    if (matched) ++out_.files_matched;
    return true;
  }

  const detail::Opened& o_;
  const protocol::FsGrep& req_;
  const detail::LineSearch& lines_;
  detail::Deadline deadline_;
  std::size_t cap_;
  protocol::FsGrepResult out_;
  uint64_t bytes_ = 0;
  std::string buf_;
  std::string decoded_;
};

}  // namespace

Result<protocol::FsGrepResult> grep(const Roots& roots, const protocol::FsGrep& req) {
  auto opened = detail::open_request(roots, req.filesystem_ref, req.path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto lines = detail::LineSearch::compile(req.pattern);
  if (!lines) return std::unexpected(std::move(lines.error()));
  return Search(*opened, req, *lines).run();
}

}  // namespace pellox_connect::fs

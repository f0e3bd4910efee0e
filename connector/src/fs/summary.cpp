/*
 * Walks a folder tree below an opened root and adds up files, folders, bytes and the deepest
 * level, along with the largest files and the heaviest extensions. summarize() opens the request,
 * then works through a stack of relative paths, reading one folder at a time and passing each
 * counted file to the extension map and the Largest set. Once the time or entry budget runs out
 * the walk stops, and the partial totals are returned marked as truncated. A folder that does not
 * open, or an entry without readable metadata, is left out silently.
 */
#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <unicode/ustring.h>

#include "fs/walk.hpp"
#include "platform/platform.hpp"

namespace pellox_connect::fs {

namespace {

using platform::EntryKind;

// Links, protected files and entries whose metadata fails all use up this budget, since the
// counter moves before any filter.
constexpr uint64_t kEntryBudget = 500000;
constexpr std::size_t kLargest = 20;
constexpr std::size_t kExtensions = 20;

// Full Unicode lower-case mapping ("JPG", "Jpg" -> "jpg"; one code point may become several).
std::string lower(std::string_view s) {
  // Pure ASCII, the usual case for an extension, needs no ICU round trip.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  int32_t wide_len = 0;
  // With no buffer ICU only measures: it sets wide_len and reports a buffer overflow. The status
  // must be reset afterwards, because ICU calls do nothing when handed a failed one.
  u_strFromUTF8(nullptr, 0, &wide_len, s.data(), static_cast<int32_t>(s.size()), &status);
  std::u16string wide(static_cast<std::size_t>(wide_len), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8(wide.data(), wide_len, nullptr, s.data(), static_cast<int32_t>(s.size()), &status);
  if (U_FAILURE(status)) return std::string(s);
  // Lower-casing can lengthen text: U+0130 becomes "i" plus a combining dot, two units from one.
  // The empty locale passed below is ICU's root, so "I" becomes "i" on a Turkish machine too.
  std::u16string low(wide.size() * 3 + 1, u'\0');
  status = U_ZERO_ERROR;
  const int32_t low_len = u_strToLower(low.data(), static_cast<int32_t>(low.size()), wide.data(), wide_len, "", &status);
  if (U_FAILURE(status)) return std::string(s);
  // One UTF-16 unit needs at most three UTF-8 bytes (a surrogate pair needs four for two units),
  // so this size suffices.
  std::string out(static_cast<std::size_t>(low_len) * 3 + 1, '\0');
  int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, low.data(), low_len, &status);
  if (U_FAILURE(status)) return std::string(s);
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}

// The text after the last '.', lower-cased; "" without one, for a name whose only '.' is its
// first character, and for an extension that is not UTF-8.
std::string extension_key(std::string_view name) {
  // "a.tar.gz" gives "gz"; ".profile" and "name." both give "".
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  const auto ext = name.substr(dot + 1);
  if (!platform::is_utf8(ext)) return {};
  return lower(ext);
}

// The largest files seen: at most kLargest, ordered by size, then path.
class Largest {
 public:
  // `path` is made only when the file gets in.
  template <class MakePath>
  void offer(uint64_t size, MakePath&& path) {
    // In a full set the first element is the smallest kept, so a smaller file is turned away
    // without building its path. An equal size needs the path to settle the tie.
    if (set_.size() == kLargest) {
      const auto& low = *set_.begin();
      if (size < low.first) return;
      auto entry = std::make_pair(size, path());
      if (entry < low) return;
      set_.insert(std::move(entry));
      set_.erase(set_.begin());
      return;
    }
    set_.emplace(size, path());
  }
  std::vector<protocol::FsLargestFile> take() const {
    std::vector<protocol::FsLargestFile> out;
    for (const auto& [size, path] : set_) out.push_back({path, size});
    // Reversing the set would not do, as equal sizes must list their paths ascending: (5,c) (9,a)
    // (9,b) becomes 9 a, 9 b, 5 c.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      if (a.size_bytes != b.size_bytes) return a.size_bytes > b.size_bytes;
      return a.path < b.path;
    });
    return out;
  }

 private:
  std::set<std::pair<uint64_t, std::string>> set_;
};

}  // namespace

// Fails only when the folder request cannot be opened; later trouble just shrinks the totals.
Result<protocol::FsSummary> summarize(const Roots& roots, const protocol::FsDu& req) {
  auto opened = detail::open_folder_request(roots, req.filesystem_ref, req.path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const detail::Opened& o = *opened;

  const detail::Deadline deadline(req.timeout_ms);
  const uint64_t budget_secs = deadline.budget_ms() / 1000;

  protocol::FsSummary out;
  std::optional<std::string> reason;
  uint64_t seen = 0;
  Largest largest;
  // Extension to {file count, bytes}.
  std::unordered_map<std::string, std::pair<uint64_t, uint64_t>> extensions;
  // Waiting folders are held as paths, not open handles, so a wide tree does not use up
  // descriptors.
  std::vector<std::pair<std::string, uint32_t>> stack{{o.where.rel, 0}};
  while (!stack.empty() && !reason) {
    auto [rel, depth] = std::move(stack.back());
    stack.pop_back();
    // Counted before the open, so a folder that cannot be read still adds its level. The requested
    // folder is level 0.
    out.max_depth = std::max(out.max_depth, depth);
    auto dir = platform::open_dir_beneath(o.root, rel);
    if (!dir) continue;
    platform::DirReader reader(std::move(*dir));
    for (;;) {
      auto e = reader.next();
      // A read error ends this folder just as its last entry does; the walk goes on with the next
      // one.
      if (!e || !*e) break;
      const uint64_t n = seen + 1;
      // The clock is read once per 512 entries, counted across folders, so a tree of fewer entries
      // is never cut by time.
      if (n % 512 == 0 && deadline.reached()) {
        // Whole seconds, at least 1: a 400 ms budget reads "1s".
        reason = fmt::format("time budget ({}s) exhausted", budget_secs == 0 ? 1 : budget_secs);
        break;
      }
      if (n > kEntryBudget) {
        reason = fmt::format("entry budget ({}) exhausted", kEntryBudget);
        break;
      }
      seen = n;
      const std::string_view name = (*e)->name;
      // Links and the other kinds count only as seen: no need to read their metadata.
      if ((*e)->kind == EntryKind::Symlink || (*e)->kind == EntryKind::Other) continue;
      auto meta = platform::stat_at(reader.handle(), name);
      if (!meta) continue;
      // The metadata decides, not the listing; whatever is neither folder nor file here goes
      // uncounted.
      if (meta->kind == EntryKind::Dir) {
        // Skipped before the push, so nothing beneath a protected folder is counted either.
        if (o.protect.is(*meta)) continue;
        stack.emplace_back(detail::join(rel, name), depth + 1);
        ++out.dir_count;
      } else if (meta->kind == EntryKind::File) {
        if (o.protect.owns(reader.handle(), name, *meta)) continue;
        auto& ext = extensions[extension_key(name)];
        ext.first += 1;
        ext.second += meta->size;
        largest.offer(meta->size, [&] { return detail::shown(detail::join(rel, name)); });
        ++out.file_count;
        out.total_bytes += meta->size;
      }
    }
  }

  out.largest = largest.take();
  for (auto& [ext, stat] : extensions) out.by_extension.push_back({ext, stat.first, stat.second});
  // Ties go by name because the map's order is unspecified. Sorting comes before the cut, so the
  // extensions dropped are those with the fewest bytes.
  std::sort(out.by_extension.begin(), out.by_extension.end(), [](const auto& a, const auto& b) {
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    return a.extension < b.extension;
  });
  if (out.by_extension.size() > kExtensions) out.by_extension.resize(kExtensions);
  out.truncated = reason.has_value();
  out.truncated_reason = std::move(reason);
  return out;
}

}  // namespace pellox_connect::fs

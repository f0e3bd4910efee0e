/*
 * Lists a folder under one of the configured roots, and its subfolders down to a requested depth,
 * as one sorted and bounded listing. The walk keeps its own stack of folders still to read, stats
 * each name through the open folder's handle and gathers entries until the tree ends or the
 * deadline, the gather cap or a folder's read cap stops it. Sorting and the caller's limit come
 * last, so the limit keeps the first entries in sort order of what was gathered, not the first
 * ones met.
 */
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "fs/walk.hpp"

namespace pellox_connect::fs {

namespace {

using platform::EntryKind;

constexpr uint32_t kMaxDepth = 8;
constexpr std::size_t kMaxGathered = 10000;

protocol::FsKind wire_kind(EntryKind k) {
  switch (k) {
    case EntryKind::Dir: return protocol::FsKind::Dir;
    case EntryKind::Symlink: return protocol::FsKind::Symlink;
    // FIFOs, sockets and devices show as the closest of the three kinds the control plane
    // knows: neither a folder nor a link. They are never opened.
    case EntryKind::File:
    case EntryKind::Other: break;
  }
  return protocol::FsKind::File;
}

void sort_entries(std::vector<protocol::FsEntry>& entries, protocol::FsSort sort) {
  using E = protocol::FsEntry;
  switch (sort) {
    case protocol::FsSort::Name:
      std::stable_sort(entries.begin(), entries.end(), [](const E& a, const E& b) { return a.path < b.path; });
      break;
    case protocol::FsSort::Size:
      std::stable_sort(entries.begin(), entries.end(), [](const E& a, const E& b) {
        const uint64_t sa = a.size_bytes.value_or(0), sb = b.size_bytes.value_or(0);
        if (sa != sb) return sa > sb;
        return a.path < b.path;
      });
      break;
    case protocol::FsSort::Mtime:
      std::stable_sort(entries.begin(), entries.end(), [](const E& a, const E& b) {
        // Entries without a time go last. Past this test both have a time or neither has, so the
        // dereferences below are reached only with two values.
        if (a.mtime_epoch_secs.has_value() != b.mtime_epoch_secs.has_value()) return a.mtime_epoch_secs.has_value();
        if (a.mtime_epoch_secs != b.mtime_epoch_secs) return *a.mtime_epoch_secs > *b.mtime_epoch_secs;
        return a.path < b.path;
      });
      break;
  }
}

}  // namespace

Result<protocol::FsListing> list(const Roots& roots, const protocol::FsLs& req) {
  auto opened = detail::open_folder_request(roots, req.filesystem_ref, req.path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const detail::Opened& o = *opened;

  const uint32_t max_depth = std::min(req.depth, kMaxDepth);
  // A limit of 0 means 1000, and a limit of 50000 becomes 10000, since no more than that is
  // gathered.
  const std::size_t limit = req.limit == 0 ? 1000 : std::min<std::size_t>(req.limit, kMaxGathered);
  const detail::Deadline deadline(req.timeout_ms);

  protocol::FsListing out;
  bool stopped = false;
  std::vector<std::pair<std::string, uint32_t>> stack{{o.where.rel, 0}};
  std::vector<std::string> noted;
  while (!stack.empty() && !stopped) {
    auto [rel, depth] = std::move(stack.back());
    stack.pop_back();
    if (deadline.reached()) {
      stopped = true;
      break;
    }
    auto folder = detail::read_folder_sorted(o, rel, &deadline);
    if (!folder) return std::unexpected(std::move(folder.error()));
    // The part of this folder read before the deadline is dropped; entries gathered from earlier
    // folders are still returned.
    if (folder->cut() == detail::SortedFolder::Cut::Deadline) {
      stopped = true;
      break;
    }
    // A folder too large to read whole lists what was read of it, marked truncated.
    if (folder->cut() == detail::SortedFolder::Cut::TooMany) stopped = true;
    noted.clear();
    for (std::size_t i = 0; i < folder->size(); ++i) {
      // Entries passed over are not counted below: a huge folder whose names all fail the glob
      // reads the clock here.
      if (i % 4096 == 4095 && deadline.reached()) {
        stopped = true;
        break;
      }
      const std::string_view name = folder->name(i);
      if (!req.all && name.front() == '.') continue;
      auto meta = platform::stat_at(folder->handle(), name);
      // An entry that cannot be statted, such as one removed since the folder was read, is left
      // out without failing the listing.
      if (!meta) continue;
      if (meta->kind == EntryKind::Dir && o.protect.is(*meta)) continue;
      if (meta->kind == EntryKind::File && o.protect.owns(folder->handle(), name, *meta)) continue;
      // Noted before the glob is applied, so a folder whose own name fails the glob is still
      // searched for matches below it.
      if (depth < max_depth && meta->kind == EntryKind::Dir) noted.emplace_back(name);
      std::string shown_name = detail::shown(name);
      if (req.glob && !glob_match(*req.glob, shown_name)) continue;
      if (out.entries.size() >= kMaxGathered) {
        stopped = true;
        break;
      }
      if (out.entries.size() % 256 == 0 && deadline.reached()) {
        stopped = true;
        break;
      }
      protocol::FsEntry e;
      e.path = detail::shown(detail::join(rel, name));
      e.name = std::move(shown_name);
      e.kind = wire_kind(meta->kind);
      if (e.kind == protocol::FsKind::File) e.size_bytes = meta->size;
      e.mtime_epoch_secs = meta->mtime_secs;
      out.entries.push_back(std::move(e));
    }
    // A folder cut for its size gets here with its entries listed, but its subfolders are not
    // entered.
    if (stopped) break;
    // Pushed in reverse so the first name is popped first: with a and b noted, a and what lies
    // below it are read before b.
    for (auto it = noted.rbegin(); it != noted.rend(); ++it) stack.emplace_back(detail::join(rel, *it), depth + 1);
  }

  sort_entries(out.entries, req.sort);
  out.truncated = stopped || out.entries.size() > limit;
  if (out.entries.size() > limit) out.entries.resize(limit);
  return out;
}

}  // namespace pellox_connect::fs

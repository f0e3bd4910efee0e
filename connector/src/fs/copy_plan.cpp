/*
 * Works out which files a copy job would send, and refuses the whole job when it goes over its
 * limits. plan_copy clamps the limits, opens the request and branches on the target: a single file
 * is checked and planned there, while a folder goes to a Planner, whose walk queues subfolders,
 * adds files and skips what it will not send. A skip only costs a count and perhaps a note; an
 * error from add ends the plan.
 */
#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "fs/walk.hpp"
#include "platform/platform.hpp"

namespace pellox_connect::fs {

namespace {

using platform::EntryKind;

constexpr uint64_t kPerFileLimit = 100000000;
constexpr std::size_t kNotes = 20;

struct Limits {
  uint64_t files;
  uint64_t bytes;
};

// Good for one walk, since tree moves the plan out. It keeps a reference to the opened request,
// which must outlive it.
class Planner {
 public:
  Planner(const detail::Opened& o, Limits limits, const std::atomic<bool>* cancel)
      : o_(o), limits_(limits), cancel_(cancel) {
    plan_.root = o.where.root;
  }

  Result<CopyPlan> tree() {
    // Folders as (path below the root, path below the requested folder).
    std::vector<std::pair<std::string, std::string>> stack{{o_.where.rel, std::string()}};
    std::vector<std::string> dirs;
    while (!stack.empty()) {
      // The pair is owned here because the pushes at the end of this pass may reallocate the stack
      // while rel is still being read.
      const auto [rel, shown_rel] = std::move(stack.back());
      stack.pop_back();
      auto folder = detail::read_folder_sorted(o_, rel, nullptr);
      // An unreadable folder is one skip and the rest of the tree is still planned, whereas a
      // folder over the entry cap refuses the job.
      if (!folder) {
        skip([&] { return fmt::format("{}: {}", shown_rel, folder.error()); });
        continue;
      }
      if (folder->cut() == detail::SortedFolder::Cut::TooMany) {
        return std::unexpected(fmt::format(
            "refusing before start: the folder '{}' holds more than {} entries; narrow the path", detail::shown(rel),
            detail::folder_entry_cap()));
      }
      dirs.clear();
      for (std::size_t i = 0; i < folder->size(); ++i) {
        if (cancel_ && cancel_->load(std::memory_order_relaxed)) return std::unexpected("copy plan cancelled");
        const std::string_view name = folder->name(i);
        // The name goes to the control plane as the file's name: one that is not UTF-8 would
        // arrive as another name.
        if (!platform::is_utf8(name)) {
          skip([] { return std::string("non-UTF-8 filename"); });
          continue;
        }
        // The text is built lazily from borrowed names, so skip has to call it at once; in the
        // oversize case even the reason is a temporary that dies with the statement.
        const auto note = [&](std::string_view why) {
          return [&, why] { return fmt::format("{}: {}", detail::join(shown_rel, name), why); };
        };
        auto meta = platform::stat_at(folder->handle(), name);
        if (!meta) {
          skip(note("unreadable"));
          continue;
        }
        switch (meta->kind) {
          case EntryKind::Dir:
            // Not queued, so nothing below it is visited either.
            if (o_.protect.is(*meta)) {
              skip(note("the connector's own folder"));
            } else {
              dirs.emplace_back(name);
            }
            break;
          case EntryKind::Symlink: skip(note("symlink")); break;
          case EntryKind::Other: skip(note("not a regular file")); break;
          case EntryKind::File:
            // Ownership is tested before size, so an own file is reported as such even when it is
            // empty or too large.
            if (o_.protect.owns(folder->handle(), name, *meta)) {
              skip(note("the connector's own file"));
            } else if (meta->size == 0) {
              skip(note("empty"));
            } else if (meta->size > kPerFileLimit) {
              skip(note(fmt::format("{} bytes exceeds the per-file limit", meta->size)));
            } else if (auto r = add(detail::join(rel, name), detail::join(shown_rel, name), meta->size); !r) {
              return std::unexpected(std::move(r.error()));
            }
            break;
        }
      }
      // Pushed in reverse because the stack pops from the back: for a and b, b goes on first and a
      // is walked first.
      for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
        stack.emplace_back(detail::join(rel, *it), detail::join(shown_rel, *it));
      }
    }
    return std::move(plan_);
  }

 private:
  // `note` makes the text only while it will be kept: a tree of a million empty files is one
  // count, not a million texts.
  template <class Note>
  void skip(Note&& note) {
    ++plan_.skipped;
    // After 25 skips the count is 25 and the notes are the first 20.
    if (plan_.notes.size() < kNotes) plan_.notes.push_back(note());
  }

  Result<void> add(const std::string& rel, const std::string& relative, uint64_t size) {
    // Tested before the push, so a limit of 5000 accepts the 5000th file and refuses the next.
    if (plan_.files.size() >= limits_.files) {
      return std::unexpected(fmt::format(
          "refusing before start: more than {} file(s) under the path; raise max_files or narrow the path",
          limits_.files));
    }
    // The sum saturates instead of wrapping, since a wrapped total would look small and pass the
    // check below.
    plan_.total_bytes = size > std::numeric_limits<uint64_t>::max() - plan_.total_bytes
                            ? std::numeric_limits<uint64_t>::max()
                            : plan_.total_bytes + size;
    if (plan_.total_bytes > limits_.bytes) {
      return std::unexpected(fmt::format(
          "refusing before start: more than {} byte(s) under the path; raise max_total_bytes or narrow the path",
          limits_.bytes));
    }
    plan_.files.push_back({o_.where.root / platform::native_path(rel), relative, size});
    return {};
  }

  const detail::Opened& o_;
  Limits limits_;
  const std::atomic<bool>* cancel_;
  CopyPlan plan_;
};

}  // namespace

Result<CopyPlan> plan_copy(const Roots& roots, const protocol::CopyFileSpec& spec, const std::atomic<bool>* cancel) {
  // Zero selects the default, not an empty allowance, and larger requests are lowered silently:
  // max_files 0 gives 5000, 300 stays 300, and 30000 becomes 20000.
  const Limits limits{spec.max_files == 0 ? 5000 : std::min<uint64_t>(spec.max_files, 20000),
                      spec.max_total_bytes == 0 ? 2147483648ULL : std::min<uint64_t>(spec.max_total_bytes, 8589934592ULL)};
  auto opened = detail::open_request(roots, spec.filesystem_ref, spec.path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const detail::Opened& o = *opened;
  const std::string& path = spec.path;
  switch (o.target.kind) {
    case EntryKind::Dir:
      if (!spec.recursive) {
        return std::unexpected(fmt::format("'{}' is a directory; set recursive=true to copy its tree", path));
      }
      return Planner(o, limits, cancel).tree();
    case EntryKind::Symlink:
    case EntryKind::Other:
      // A FIFO, socket or device is never opened.
      return std::unexpected(fmt::format("'{}' is neither a regular file nor a directory", path));
    case EntryKind::File: break;
  }
  const uint64_t size = o.target.size;
  // A file named directly is refused when empty or too large, where the tree walk would merely
  // skip it; a plan without files would hide the reason from the caller.
  if (size == 0) return std::unexpected(fmt::format("'{}' is empty; nothing to copy", path));
  if (size > kPerFileLimit) {
    return std::unexpected(fmt::format("'{}' is {} bytes; per-file limit is {}", path, size, kPerFileLimit));
  }
  if (size > limits.bytes) {
    return std::unexpected(fmt::format(
        "refusing before start: {} byte(s) exceed the job cap of {}; raise max_total_bytes or narrow the path", size,
        limits.bytes));
  }
  // The relative path of a lone file is just its name: a/b.txt gives b.txt, and without a slash
  // the whole text is taken.
  const auto slash = o.where.rel.rfind('/');
  const std::string name = o.where.rel.substr(slash == std::string::npos ? 0 : slash + 1);
  if (!platform::is_utf8(name)) return std::unexpected(fmt::format("'{}' has a non-UTF-8 filename", path));
  CopyPlan plan;
  plan.root = o.where.root;
  plan.files.push_back({o.where.target, name, size});
  plan.total_bytes = size;
  return plan;
}

}  // namespace pellox_connect::fs

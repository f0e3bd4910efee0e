// What the filesystem walkers share: the opened request, the time budget, the folders never
// served, and a folder's entries in name order.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/fs.hpp"
#include "platform/tree.hpp"

namespace pellox_connect::fs::detail {

// An interactive request's time budget: 0 means 20 s, anything else that many ms up to 30 s.
class Deadline {
 public:
  explicit Deadline(uint64_t timeout_ms);
  bool reached() const;
  uint64_t budget_ms() const { return budget_ms_; }

 private:
  uint64_t budget_ms_;
  std::chrono::steady_clock::time_point at_;
};

// Tests that check the other budgets on a loaded machine: no deadline is reached on the calling
// thread while one lives.
class ScopedNoDeadline {
 public:
  ScopedNoDeadline();
  ~ScopedNoDeadline();
  ScopedNoDeadline(const ScopedNoDeadline&) = delete;
  ScopedNoDeadline& operator=(const ScopedNoDeadline&) = delete;

 private:
  bool saved_;
};

// The connector's data folder and install root, and its own files wherever they lie, as they
// are now.
class Protected {
 public:
  static Protected current();
  // Whether the object is one of the folders (a bind mount of one included).
  bool is(const platform::EntryMeta& m) const;
  // Whether the file `name` of the open folder `dir`, whose metadata is `m`, is one of the
  // connector's own: the same object (a hard link or bind mount of one included), or the same
  // name in the same folder, or its ".tmp" or ".lock" sibling there (a file about to be
  // renamed over it must not be read in its place either).
  bool owns(const platform::Handle& dir, std::string_view name, const platform::EntryMeta& m) const;

 private:
  struct Folder {
    std::optional<platform::EntryMeta> meta;
  };
  struct OwnName {
    std::string name;
    uint64_t device = 0;  // of the folder holding it
    uint64_t inode = 0;
  };
  std::vector<Folder> folders_;
  std::vector<OwnName> own_names_;
  std::vector<std::pair<uint64_t, uint64_t>> own_objects_;  // device, inode
};

// A resolved request with its root open.
struct Opened {
  ResolvedPath where;
  platform::Handle root;
  platform::EntryMeta target;  // the target's own metadata (no link: resolution followed them)
  Protected protect;
};

Result<Opened> open_request(const Roots& roots, std::string_view filesystem_ref, std::string_view path);
// As open_request, for a target that must be a folder: "path '{}' is not a directory".
Result<Opened> open_folder_request(const Roots& roots, std::string_view filesystem_ref, std::string_view path);

// "a" + "b" -> "a/b"; "" + "b" -> "b".
std::string join(std::string_view rel, std::string_view name);
// A name or '/'-joined path as sent to the control plane: bytes that are not UTF-8 become U+FFFD.
std::string shown(std::string_view raw);
// The folder's full path, as error texts show it.
std::string shown_folder(const Opened& o, std::string_view rel);

// Most entries a folder may hold for a walk that needs it whole (sorted).
inline constexpr std::size_t kFolderEntryCap = 1'000'000;
std::size_t folder_entry_cap();
// Tests: a smaller cap on the calling thread while it lives.
class ScopedFolderEntryCap {
 public:
  explicit ScopedFolderEntryCap(std::size_t cap);
  ~ScopedFolderEntryCap();
  ScopedFolderEntryCap(const ScopedFolderEntryCap&) = delete;
  ScopedFolderEntryCap& operator=(const ScopedFolderEntryCap&) = delete;

 private:
  std::size_t saved_;
};

// One folder's entries in name order (UTF-8 byte order), names kept in one buffer.
class SortedFolder {
 public:
  enum class Cut : uint8_t {
    None,
    Deadline,  // the budget ran out while reading: the entries are not all there
    TooMany,   // more than folder_entry_cap(): the first cap entries read, sorted
  };
  std::size_t size() const { return items_.size(); }
  std::string_view name(std::size_t i) const { return {names_.data() + items_[i].offset, items_[i].length}; }
  std::optional<platform::EntryKind> kind(std::size_t i) const;
  Cut cut() const { return cut_; }
  // The open folder, for looking its names up.
  const platform::Handle& handle() const { return dir_; }

 private:
  friend Result<SortedFolder> read_folder_sorted(const Opened& o, std::string_view rel, const Deadline* deadline);
  struct Item {
    uint64_t key;     // the name's first 8 bytes, big-endian: most comparisons end here
    uint32_t offset;
    uint16_t length;  // a name is at most 255 bytes
    uint8_t kind;     // 0 unknown, else EntryKind + 1
  };
  platform::Handle dir_;
  std::string names_;
  std::vector<Item> items_;
  Cut cut_ = Cut::None;
};

// Opens the folder `rel` below the root and reads it whole. The deadline, when given, is read
// every few thousand entries. Error: "read dir '{}': {}".
Result<SortedFolder> read_folder_sorted(const Opened& o, std::string_view rel, const Deadline* deadline);

}  // namespace pellox_connect::fs::detail

// Files under the configured filesystem roots: resolving a request's path inside its root,
// listing, summary, text search and copy planning, and the per-file open of a copy. All of it is
// synchronous blocking code meant for the blocking pool's request lane; nothing here logs.
//
// Every object is reached from the root's directory handle without following a link, so a tree
// that changes under a request can make it fail but never leads it outside the root. Only
// regular files are ever opened for reading. The connector's data folder and install root are
// never served (walks pass over both; a root that is one of them is unavailable), nor are its
// own files wherever they lie (set_own_files).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "platform/tree.hpp"
#include "protocol/commands.hpp"
#include "protocol/reports.hpp"
#include "protocol/requests.hpp"

namespace pellox_connect::fs {

namespace protocol = pellox_channel::protocol;

template <class T>
using Result = std::expected<T, std::string>;

using Roots = config::FilesystemMap;

// The files the connector owns outside its data folder and install root too (its configuration,
// connections and state files): no verb serves them, their ".tmp" and ".lock" siblings, or
// another name for one of them, in any root. Set once the configuration is known; requests read
// it afresh.
void set_own_files(std::vector<std::filesystem::path> files);

// The names of the configured roots in byte order.
std::vector<std::string> root_names(const Roots& roots);

// A request's path inside its root. `root` and `target` are canonical (absolute, no link);
// `rel` is the target below the root as names joined by '/' ("" for the root itself).
struct ResolvedPath {
  std::filesystem::path root;
  std::filesystem::path target;
  std::string rel;
};

// Errors: "unknown filesystem_ref '{}'", "filesystem root '{}' is unavailable: {}",
// "path '{}' must be relative to the root, without '..'", "path '{}': {}",
// "path '{}' escapes the filesystem root".
Result<ResolvedPath> resolve(const Roots& roots, std::string_view filesystem_ref, std::string_view path);

// Entries under a directory (fs_ls).
Result<protocol::FsListing> list(const Roots& roots, const protocol::FsLs& request);
// Disk usage under a directory (fs_du); never fails halfway.
Result<protocol::FsSummary> summarize(const Roots& roots, const protocol::FsDu& request);
// Lines matching a regular expression in the text files under a directory, or in one file.
Result<protocol::FsGrepResult> grep(const Roots& roots, const protocol::FsGrep& request);

struct PlannedFile {
  std::filesystem::path path;  // absolute, below the plan's root
  std::string relative;        // '/'-separated, relative to the requested directory
  uint64_t size = 0;           // at planning time; the copy sends exactly this many bytes
  bool operator==(const PlannedFile&) const = default;
};

struct CopyPlan {
  std::filesystem::path root;  // canonical root, for open_regular_file
  std::vector<PlannedFile> files;
  std::vector<std::string> notes;  // the first 20 skip notes
  uint64_t total_bytes = 0;
  uint64_t skipped = 0;
};

// What a copy job will send, or the refusal of the whole job. `cancel` is read before every
// entry; once set the plan ends with "copy plan cancelled".
Result<CopyPlan> plan_copy(const Roots& roots, const protocol::CopyFileSpec& spec,
                           const std::atomic<bool>* cancel = nullptr);

// Opens one planned file for reading: below `root`, reached without a link, a regular file.
// Errors: "stat: {}", "path is a symlink; refusing to follow out of the sandbox",
// "path is not a regular file", "path escapes the filesystem root", "open: {}".
Result<platform::Handle> open_regular_file(const std::filesystem::path& root, const std::filesystem::path& path);

// '*' any run of characters, '?' one character, anything else itself; the whole text.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace pellox_connect::fs

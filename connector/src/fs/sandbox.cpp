/*
 * Turns a root's name and a requested relative path into an open root handle and a link-free
 * position below it, and refuses paths that leave the root or reach the connector's own files. A
 * request is split into names, then followed one at a time from the root's handle, with links
 * expanded by hand instead of by the kernel. The folders and files to withhold are identified
 * afresh for each request by device and inode, and by name within their folder. Folder reading,
 * deadlines and the final opening of a regular file build on the same handles and checks. The list
 * of own files is shared by all threads under a mutex, while the cap and deadline overrides belong
 * to one thread.
 */
#include <cstring>
#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "fs/walk.hpp"
#include "paths.hpp"
#include "platform/platform.hpp"

namespace pellox_connect::fs {

namespace {

using platform::EntryKind;
using platform::EntryMeta;
using platform::Handle;

// Links followed while resolving one path before it counts as a loop (the kernel's own limit).
constexpr int kMaxLinks = 40;

std::string os_text(int code) { return platform::os_error_text(code); }

// Names of an absolute path, without empty or "." names.
std::vector<std::string> names_of(const std::string& text) {
  // A ".." is kept, so callers have to deal with it: "/a//./b/.." gives a, b and "..".
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t slash = text.find_first_of(platform::kNameSeparators, start);
    if (slash == std::string::npos) slash = text.size();
    std::string name = text.substr(start, slash - start);
    if (!name.empty() && name != ".") out.push_back(std::move(name));
    start = slash + 1;
  }
  return out;
}

bool starts_with(const std::vector<std::string>& whole, const std::vector<std::string>& prefix) {
  // The size test has to come first, because std::equal reads as many names from whole as prefix
  // holds.
  return whole.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The request's names, or nothing when the path is not plainly relative: a NUL anywhere (the
// kernel would open a shorter name), a leading separator, a drive prefix or a "..".
std::optional<std::vector<std::string>> request_names(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  if (!path.empty() && (path.front() == '/' || path.front() == '\\')) return std::nullopt;
  if (path.size() >= 2 && ascii_letter(path[0]) && path[1] == ':') return std::nullopt;
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    // Both separators split a request on every platform, so a backslash cannot hide a ".." inside
    // a longer name.
    std::size_t sep = path.find_first_of("/\\", start);
    if (sep == std::string_view::npos) sep = path.size();
    const auto name = path.substr(start, sep - start);
    // Only the request is held to this rule; a ".." inside a link's target is followed by the
    // resolver.
    if (name == "..") return std::nullopt;
    if (!name.empty() && name != ".") out.emplace_back(name);
    start = sep + 1;
  }
  return out;
}

// No names give an empty string, which stands for the root itself.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += '/';
    out += n;
  }
  return out;
}

std::mutex g_own_files_mutex;
std::vector<std::filesystem::path> g_own_files;

// Returns a copy, so the lock is not held while the caller stats the files.
std::vector<std::filesystem::path> own_files() {
  std::lock_guard lock(g_own_files_mutex);
  return g_own_files;
}

thread_local std::size_t t_folder_entry_cap = detail::kFolderEntryCap;
thread_local bool t_no_deadline = false;

// Follows the request's names from the root, reading each link found inside the root and
// going on with its target. A position outside the root is never looked at: a name that leaves
// the root (other than on the way back down to it) ends the resolution as an escape, so an
// answer never says what exists outside.
class Resolver {
 public:
  // The root handle and the request text are kept by reference and view, so both must outlive the
  // resolver.
  Resolver(const Handle& root, EntryMeta root_meta, const std::filesystem::path& root_path, std::string_view request)
      : root_(root), root_names_(names_of(platform::native_text(root_path))), request_(request), meta_(root_meta) {}

  Result<std::pair<std::string, EntryMeta>> run(std::vector<std::string> names, const detail::Protected& protect) {
    // Reversed so that the next name is taken from the back, and a link's target can be put in
    // front of the names that remain.
    std::reverse(names.begin(), names.end());
    pending_ = std::move(names);
    while (!pending_.empty()) {
      std::string name = std::move(pending_.back());
      pending_.pop_back();
      if (name.empty() || name == ".") continue;
      if (name == "..") {
        if (auto r = up(); !r) return std::unexpected(r.error());
        continue;
      }
      // Only names are compared here, without touching the file system. With the root at
      // /srv/data, a link to /srv/data/x matches srv and data, is back at the root, and then looks
      // up x inside it; a link to /srv/other fails at its second name.
      if (outside_) {
        if (name != root_names_[matched_]) return escape();
        if (++matched_ == root_names_.size()) back_at_root();
        continue;
      }
      // Catches a path that goes on below a file, such as a/file.txt/b.
      if (meta_.kind != EntryKind::Dir) return system(platform::tree_errors::kNotDir);
      // The cur_ handle may be stale once rel_ is empty again, so the root's own handle is used
      // there.
      const Handle& at = rel_.empty() ? root_ : cur_;
      auto m = platform::stat_at(at, name);
      if (!m) return system(m.error().code);
      if (m->kind == EntryKind::Symlink) {
        // The count covers the whole resolution, not one name: 40 links are followed and the 41st
        // fails.
        if (++links_ > kMaxLinks) return system(platform::tree_errors::kLink);
        auto target = platform::read_link_at(at, name);
        if (!target) return system(target.error().code);
        if (target->empty()) return system(platform::tree_errors::kNotFound);
        auto parts = names_of(*target);
        // The target's names go on top of the stack in order. For a relative target the position
        // has not moved, so they are looked up from the folder that holds the link.
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending_.push_back(std::move(*it));
        if (platform::kNameSeparators.find(target->front()) != std::string_view::npos) {
          // A root at the top of the file system has no names to match, and indexing root_names_
          // would run past its end, so an absolute target starts at the root at once.
          if (root_names_.empty()) {
            back_at_root();
          } else {
            outside_ = true;
            matched_ = 0;
          }
        }
        continue;
      }
      // Tested once links are expanded, on the object itself, so a link that leads to a protected
      // folder is caught as well.
      if (m->kind == EntryKind::Dir && protect.is(*m)) {
        return std::unexpected(fmt::format("path '{}': the connector's own folders are not served", request_));
      }
      if (m->kind == EntryKind::File && protect.owns(at, name, *m)) {
        return std::unexpected(fmt::format("path '{}': the connector's own files are not served", request_));
      }
      if (m->kind == EntryKind::Dir) {
        // Opened into a separate handle first, because at may refer to cur_ and is needed until
        // the open is done.
        auto h = platform::open_dir_path(at, name);
        if (!h) return system(h.error().code);
        cur_ = std::move(*h);
      }
      rel_.push_back(std::move(name));
      meta_ = *m;
    }
    // The names ran out on an ancestor of the root, as with a link to "..", placed directly in the
    // root.
    if (outside_) return escape();
    return std::make_pair(joined(rel_), meta_);
  }

 private:
  Result<void> up() {
    if (outside_) {
      // With nothing matched the position is the top of the file system, whose parent is itself.
      if (matched_ > 0) --matched_;
      return {};
    }
    if (meta_.kind != EntryKind::Dir) return system(platform::tree_errors::kNotDir);
    if (rel_.empty()) {
      // Going up from the root leaves all but its last name matched: for /srv/data the position is
      // /srv with matched_ at 1, and a following "data" leads back in.
      if (!root_names_.empty()) {
        outside_ = true;
        matched_ = root_names_.size() - 1;
      }
      return {};
    }
    rel_.pop_back();
    // Reopened from the root by name. This gives the folder the path came through, as rel_ holds
    // no links: each was replaced by its target before being added.
    auto h = platform::open_dir_path(root_, joined(rel_));
    if (!h) return system(h.error().code);
    auto m = platform::stat_handle(*h);
    if (!m) return system(m.error().code);
    cur_ = std::move(*h);
    meta_ = *m;
    return {};
  }

  void back_at_root() {
    outside_ = false;
    rel_.clear();
    auto m = platform::stat_handle(root_);
    // If the stat fails the position still counts as a folder, so the names that remain are tried
    // and report their own errors.
    meta_ = m ? *m : EntryMeta{EntryKind::Dir};
  }

  std::unexpected<std::string> system(int code) const {
    return std::unexpected(fmt::format("path '{}': {}", request_, os_text(code)));
  }
  std::unexpected<std::string> escape() const {
    return std::unexpected(fmt::format("path '{}' escapes the filesystem root", request_));
  }

  const Handle& root_;
  std::vector<std::string> root_names_;
  std::string_view request_;
  std::vector<std::string> pending_;  // names still to follow, the next one last
  std::vector<std::string> rel_;      // where we are, below the root
  EntryMeta meta_;                    // of where we are
  Handle cur_;                        // the folder at rel_, when that is a folder below the root
  bool outside_ = false;    // on an ancestor of the root, heading back down to it
  std::size_t matched_ = 0;  // while outside: names of the root's path matched so far
  int links_ = 0;
};

}  // namespace

// Replaces the whole list; the next Protected::current() sees the new one, while those already
// built keep theirs.
void set_own_files(std::vector<std::filesystem::path> files) {
  std::lock_guard lock(g_own_files_mutex);
  g_own_files = std::move(files);
}

std::vector<std::string> root_names(const Roots& roots) {
  std::vector<std::string> out;
  out.reserve(roots.size());
  for (const auto& [name, root] : roots) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

namespace detail {

// A timeout of 0 gives 20 seconds and anything above 30 seconds is cut to 30. The budget member
// has to be declared before the time point, which is computed from it.
Deadline::Deadline(uint64_t timeout_ms)
    : budget_ms_(timeout_ms == 0 ? 20000 : std::min<uint64_t>(timeout_ms, 30000)),
      at_(std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms_)) {}

bool Deadline::reached() const { return !t_no_deadline && std::chrono::steady_clock::now() >= at_; }

// The earlier value is put back on destruction, so these scopes can be nested; each must end on
// the thread that began it.
ScopedNoDeadline::ScopedNoDeadline() : saved_(t_no_deadline) { t_no_deadline = true; }
ScopedNoDeadline::~ScopedNoDeadline() { t_no_deadline = saved_; }

// Takes a snapshot of identities as they are now. Files can be created or replaced later, so a
// snapshot serves one request and is not kept.
Protected Protected::current() {
  Protected p;
  for (const auto& f : {paths::state_json().parent_path(), paths::install_root()}) {
    Folder folder;
    // A folder that cannot be statted keeps an empty meta, which is() passes over instead of
    // matching.
    if (auto m = platform::stat_path(f); m && m->kind == EntryKind::Dir) folder.meta = *m;
    p.folders_.push_back(std::move(folder));
  }
  for (const auto& file : own_files()) {
    if (auto m = platform::stat_path(file); m && m->kind == EntryKind::File) {
      // Device and inode also recognise the file under another name, such as a hard link in a
      // served folder.
      p.own_objects_.emplace_back(m->device, m->inode);
    }
    // The file may not exist yet (a state file before enrollment), and it may be reached by a link.
    const auto canonical = platform::canonical_path(file);
    const std::filesystem::path at = canonical ? *canonical : file;
    auto folder = platform::stat_path(at.has_parent_path() ? at.parent_path() : std::filesystem::path("."));
    if (!folder || !at.has_filename()) continue;
    // A file named a also reserves a.tmp and a.lock in the same folder, whether or not they exist
    // yet.
    for (const char* suffix : {"", ".tmp", ".lock"}) {
      p.own_names_.push_back({platform::native_text(at.filename()) + suffix, folder->device, folder->inode});
      if (canonical && file.has_filename() && file.filename() != at.filename()) {
        p.own_names_.push_back({platform::native_text(file.filename()) + suffix, folder->device, folder->inode});
      }
    }
  }
  return p;
}

bool Protected::is(const EntryMeta& m) const {
  return std::any_of(folders_.begin(), folders_.end(), [&](const Folder& f) {
    return f.meta && f.meta->device == m.device && f.meta->inode == m.inode;
  });
}

// The object's identity is tried first, then its name, which counts only in the folder it was
// recorded for: a file with the same name elsewhere is served. The folder is statted at most once,
// and only after a name has matched, so most entries of a listing cost no extra call.
bool Protected::owns(const Handle& dir, std::string_view name, const EntryMeta& m) const {
  if (std::find(own_objects_.begin(), own_objects_.end(), std::make_pair(m.device, m.inode)) != own_objects_.end())
    return true;
  std::optional<EntryMeta> folder;
  for (const auto& own : own_names_) {
    if (own.name != name) continue;
    if (!folder) {
      auto fm = platform::stat_handle(dir);
      if (!fm) return true;  // the folder cannot be told apart: not served
      folder = *fm;
    }
    if (folder->device == own.device && folder->inode == own.inode) return true;
  }
  return false;
}

// The path's form is checked before the root is opened, and the root itself is checked against the
// protected folders, since the resolver tests only what lies below it.
Result<Opened> open_request(const Roots& roots, std::string_view filesystem_ref, std::string_view path) {
  const auto it = roots.find(std::string(filesystem_ref));
  if (it == roots.end()) return std::unexpected(fmt::format("unknown filesystem_ref '{}'", filesystem_ref));
  const auto unavailable = [&](const std::string& why) {
    return std::unexpected(fmt::format("filesystem root '{}' is unavailable: {}", it->first, why));
  };
  auto canonical = platform::canonical_path(it->second.path);
  if (!canonical) return unavailable(canonical.error().message);
  Protected protect = Protected::current();
  auto names = request_names(path);
  if (!names) return std::unexpected(fmt::format("path '{}' must be relative to the root, without '..'", path));
  auto root = platform::open_root(*canonical);
  if (!root) return unavailable(root.error().message);
  auto root_meta = platform::stat_handle(*root);
  if (!root_meta) return unavailable(root_meta.error().message);
  if (protect.is(*root_meta)) return unavailable("it is the connector's data folder or install root");

  Resolver resolver(*root, *root_meta, *canonical, path);
  auto found = resolver.run(std::move(*names), protect);
  if (!found) return std::unexpected(std::move(found.error()));
  Opened o;
  o.where.root = *canonical;
  o.where.rel = std::move(found->first);
  o.where.target = o.where.rel.empty() ? *canonical : *canonical / platform::native_path(o.where.rel);
  // The handle is moved out only now because the resolver refers to it while it runs.
  o.root = std::move(*root);
  o.target = found->second;
  o.protect = std::move(protect);
  return o;
}

Result<Opened> open_folder_request(const Roots& roots, std::string_view filesystem_ref, std::string_view path) {
  auto o = open_request(roots, filesystem_ref, path);
  if (o && o->target.kind != EntryKind::Dir) return std::unexpected(fmt::format("path '{}' is not a directory", path));
  return o;
}

std::string join(std::string_view rel, std::string_view name) {
  if (rel.empty()) return std::string(name);
  std::string out;
  out.reserve(rel.size() + 1 + name.size());
  out.append(rel);
  out += '/';
  out.append(name);
  return out;
}

// Bytes that are not UTF-8 are replaced, so the result is for display and matching and may no
// longer name the file on disk.
std::string shown(std::string_view raw) {
  return platform::is_utf8(raw) ? std::string(raw) : platform::lossy_utf8(raw);
}

std::string shown_folder(const Opened& o, std::string_view rel) {
  return platform::path_text(rel.empty() ? o.where.root : o.where.root / platform::native_path(rel));
}

std::size_t folder_entry_cap() { return t_folder_entry_cap; }
ScopedFolderEntryCap::ScopedFolderEntryCap(std::size_t cap) : saved_(t_folder_entry_cap) { t_folder_entry_cap = cap; }
ScopedFolderEntryCap::~ScopedFolderEntryCap() { t_folder_entry_cap = saved_; }

// The stored byte is the kind plus one; 0 means the folder read did not tell the kind, and a
// caller that needs it has to stat.
std::optional<EntryKind> SortedFolder::kind(std::size_t i) const {
  if (items_[i].kind == 0) return std::nullopt;
  return static_cast<EntryKind>(items_[i].kind - 1);
}

// Reads names into one shared buffer with a small fixed-size item for each, then sorts only the
// items. Hitting the deadline or the cap is not an error: what was read is returned, sorted, with
// cut_ giving the reason. A failed read partway does fail the whole call.
Result<SortedFolder> read_folder_sorted(const Opened& o, std::string_view rel, const Deadline* deadline) {
  const auto failed = [&](const platform::OsError& e) {
    return std::unexpected(fmt::format("read dir '{}': {}", shown_folder(o, rel), e.message));
  };
  auto dir = platform::open_dir_beneath(o.root, rel);
  if (!dir) return failed(dir.error());
  platform::DirReader reader(std::move(*dir));
  SortedFolder f;
  const std::size_t cap = folder_entry_cap();
  for (std::size_t n = 1;; ++n) {
    // The clock is first read at the 4096th entry, so smaller folders are read without it. A null
    // deadline means no time limit.
    if (deadline && n % 4096 == 0 && deadline->reached()) {
      f.cut_ = SortedFolder::Cut::Deadline;
      break;
    }
    auto e = reader.next();
    if (!e) return failed(e.error());
    if (!*e) break;
    // Tested after an entry has been obtained, so a folder with exactly cap entries counts as
    // whole.
    if (f.items_.size() == cap) {
      f.cut_ = SortedFolder::Cut::TooMany;
      break;
    }
    const auto name = (*e)->name;
    if (name.size() > 0xFFFF) continue;  // no file system has such names
    uint64_t key = 0;
    for (std::size_t k = 0; k < 8; ++k) {
      // The first eight bytes become a big-endian number, so comparing keys compares bytes: "ab"
      // becomes 0x6162000000000000 and sorts before "abc", 0x6162630000000000.
      key = (key << 8) | (k < name.size() ? static_cast<unsigned char>(name[k]) : 0u);
    }
    // An offset is stored and not a pointer, because names_ may move as it grows.
    f.items_.push_back({key, static_cast<uint32_t>(f.names_.size()), static_cast<uint16_t>(name.size()),
                        static_cast<uint8_t>((*e)->kind ? static_cast<uint8_t>(*(*e)->kind) + 1 : 0)});
    f.names_.append(name);
  }
  // Byte order: names hold no NUL, so the zero padding of a short key sorts a prefix first.
  const char* base = f.names_.data();
  // Only names whose first eight bytes agree are compared in full. The base pointer is valid here
  // since nothing is appended any more.
  std::sort(f.items_.begin(), f.items_.end(), [base](const SortedFolder::Item& a, const SortedFolder::Item& b) {
    if (a.key != b.key) return a.key < b.key;
    return std::string_view(base + a.offset, a.length) < std::string_view(base + b.offset, b.length);
  });
  // The reader's handle is kept so that callers can stat the entries through the very folder that
  // was read.
  f.dir_ = std::move(reader).release();
  return f;
}

}  // namespace detail

// The handles are closed on return and only the path is left, so whoever opens it must check it
// again, as open_regular_file does.
Result<ResolvedPath> resolve(const Roots& roots, std::string_view filesystem_ref, std::string_view path) {
  auto o = detail::open_request(roots, filesystem_ref, path);
  if (!o) return std::unexpected(std::move(o.error()));
  return std::move(o->where);
}

// Opens a file by absolute path while trusting nothing found out earlier: the path is compared
// with the root by whole names, then walked again from a new root handle. Both paths are expected
// in canonical form, as a link met on the way is refused here and not followed.
Result<Handle> open_regular_file(const std::filesystem::path& root, const std::filesystem::path& path) {
  const auto fail = [](std::string text) { return std::unexpected(std::move(text)); };
  const auto root_names = names_of(platform::native_text(root));
  const std::string text = platform::native_text(path);
  const auto names = names_of(text);
  // Absolute as the tree's canonical paths are: from a separator (on Windows the \\?\ form).
  const bool absolute = !text.empty() && platform::kNameSeparators.find(text.front()) != std::string_view::npos;
  // A path equal to the root is refused too, since there must be at least one name below it.
  // Comparing names and not text keeps /srv/database out of /srv/data.
  if (!absolute || names.size() <= root_names.size() || !starts_with(names, root_names)) {
    return fail("path escapes the filesystem root");
  }
  std::vector<std::string> below(names.begin() + static_cast<std::ptrdiff_t>(root_names.size()), names.end());
  // Needed because names_of keeps "..": /srv/data/../x would pass the prefix test above.
  if (std::any_of(below.begin(), below.end(), [](const std::string& n) { return n == ".."; })) {
    return fail("path escapes the filesystem root");
  }
  const std::string name = below.back();
  // What remains are the folders between the root and the file, possibly none.
  below.pop_back();
  const auto refused_link = [&](const platform::OsError& e, std::string_view prefix) {
    if (e.code == platform::tree_errors::kLink) return fail("path is a symlink; refusing to follow out of the sandbox");
    return fail(fmt::format("{}: {}", prefix, e.message));
  };
  auto rh = platform::open_root(root);
  if (!rh) return refused_link(rh.error(), "open");
  auto parent = platform::open_dir_path(*rh, joined(below));
  if (!parent) return refused_link(parent.error(), "stat");
  auto m = platform::stat_at(*parent, name);
  if (!m) return fail(fmt::format("stat: {}", m.error().message));
  if (m->kind == EntryKind::Symlink) return fail("path is a symlink; refusing to follow out of the sandbox");
  // The kind is settled before opening, since opening a FIFO can block.
  if (m->kind != EntryKind::File) return fail("path is not a regular file");
  auto f = platform::open_file_at(*parent, name);
  if (!f) return refused_link(f.error(), "open");
  // The name may have been given to another object since the stat above, so the kind is read again
  // from the open handle, and the ownership test below uses that identity.
  auto fm = platform::stat_handle(*f);
  if (!fm) return fail(fmt::format("stat: {}", fm.error().message));
  if (fm->kind != EntryKind::File) return fail("path is not a regular file");
  if (detail::Protected::current().owns(*parent, name, *fm)) return fail("the connector's own files are not served");
  return std::move(*f);
}

}  // namespace pellox_connect::fs

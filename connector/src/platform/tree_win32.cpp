// Trees on Windows: every name below a root is opened with NtCreateFile relative to the handle of
// the folder above it, one name at a time, with FILE_OPEN_REPARSE_POINT, so a symbolic link,
// junction or mount point met on the way is seen as itself and refused, never followed. A link
// is only ever followed by read_link_at, which hands its final path back to the caller to check.
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstring>
#include <cwchar>

#include "platform/platform.hpp"
#include "platform/tree.hpp"
#include "platform/win32_text.hpp"

extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE FileHandle, HANDLE Event, PVOID ApcRoutine, PVOID ApcContext,
                                               PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation, ULONG Length,
                                               FILE_INFORMATION_CLASS FileInformationClass, BOOLEAN ReturnSingleEntry,
                                               PUNICODE_STRING FileName, BOOLEAN RestartScan);

namespace pellox_connect::platform {

namespace {

constexpr NTSTATUS kNoMoreFiles = static_cast<NTSTATUS>(0x80000006L);
constexpr NTSTATUS kNoSuchFile = static_cast<NTSTATUS>(0xC000000FL);
constexpr DWORD kNameSurrogate = 0x20000000;  // IsReparseTagNameSurrogate
constexpr int kInvalidName = ERROR_INVALID_NAME;
constexpr ACCESS_MASK kDirAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

thread_local bool t_name_by_name = false;

std::unexpected<OsError> fail(int code) { return std::unexpected(OsError{code, os_error_text(code)}); }
std::unexpected<OsError> fail_last() { return fail(static_cast<int>(::GetLastError())); }
std::unexpected<OsError> fail_status(NTSTATUS s) { return fail(static_cast<int>(::RtlNtStatusToDosError(s))); }

// WTF-8 both ways: UTF-8, with an unpaired surrogate written as its own three bytes, so every
// UTF-16 name has a text and that text gives the same name back.
std::string to_text(const wchar_t* w, std::size_t n) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    uint32_t c = static_cast<uint16_t>(w[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n) {
      const uint32_t lo = static_cast<uint16_t>(w[i + 1]);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      }
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Nothing when the text is not WTF-8.
std::optional<std::wstring> to_wide(std::string_view s) {
  std::wstring out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    uint32_t c = 0;
    std::size_t len = 0;
    if (b < 0x80) {
      c = b, len = 1;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F, len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F, len = 3;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07, len = 4;
    } else {
      return std::nullopt;
    }
    if (i + len > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (cb & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[len] || c > 0x10FFFF) return std::nullopt;
    if (c >= 0x10000) {
      out += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<wchar_t>(c);
    }
    i += len;
  }
  return out;
}

bool ascii_iequal(std::wstring_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    wchar_t c = a[i];
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    if (c != static_cast<wchar_t>(b[i])) return false;
  }
  return true;
}

// CON, PRN, AUX, NUL, COM0-9, LPT0-9 (and with any extension): devices wherever a Win32 path
// layer sees them, so never a name served or opened.
bool device_name(std::wstring_view name) {
  std::wstring_view stem = name.substr(0, name.find(L'.'));
  while (!stem.empty() && (stem.back() == L' ')) stem.remove_suffix(1);
  for (std::string_view d : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (ascii_iequal(stem, d)) return true;
  }
  if (stem.size() == 4 && (ascii_iequal(stem.substr(0, 3), "COM") || ascii_iequal(stem.substr(0, 3), "LPT"))) {
    const wchar_t d = stem[3];
    // The superscript digits count too.
    return (d >= L'0' && d <= L'9') || d == 0xB9 || d == 0xB2 || d == 0xB3;
  }
  return false;
}

// One name: not empty, not "." or "..", nothing the object manager or the Win32 layer reads
// as structure (separators, a drive or stream colon, wildcards, control characters), no device.
std::optional<std::wstring> plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  auto w = to_wide(name);
  if (!w) return std::nullopt;
  for (wchar_t c : *w) {
    if (c < 0x20 || c == L'\\' || c == L'/' || c == L':' || c == L'*' || c == L'?' || c == L'"' || c == L'<' ||
        c == L'>' || c == L'|') {
      return std::nullopt;
    }
  }
  if (device_name(*w)) return std::nullopt;
  return w;
}

struct Info {
  bool disk = true;  // else a pipe or a character device
  DWORD attributes = 0;
  DWORD tag = 0;
  uint64_t size = 0;
  int64_t write_time = 0;  // FILETIME ticks
  uint64_t volume = 0;
  uint64_t file_id = 0;
};

// Tag 0 is no tag Windows gives; Wine shows a Unix symbolic link to a folder that way.
bool is_surrogate_link(DWORD attributes, DWORD tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && (tag == 0 || (tag & kNameSurrogate) != 0);
}

int64_t whole_seconds(int64_t ticks) {
  constexpr int64_t kEpoch = 116444736000000000LL;  // 1970-01-01 in 100 ns ticks since 1601
  return (ticks - kEpoch) / 10000000LL;             // toward zero, before 1970 too
}

EntryMeta meta_of(const Info& i) {
  EntryMeta m;
  if (!i.disk) {
    m.kind = EntryKind::Other;
  } else if (is_surrogate_link(i.attributes, i.tag)) {
    m.kind = EntryKind::Symlink;
  } else if (i.attributes & FILE_ATTRIBUTE_DIRECTORY) {
    m.kind = EntryKind::Dir;
  } else {
    m.kind = EntryKind::File;
  }
  m.size = i.size;
  m.mtime_secs = whole_seconds(i.write_time);
  m.device = i.volume;
  m.inode = i.file_id;
  return m;
}

FileResult<Info> info_of(HANDLE h) {
  // A pipe or a device (Wine shows a Unix FIFO or device so) has no file information to ask:
  // told apart here, so that it is refused as what it is, never read.
  const DWORD type = ::GetFileType(h);
  if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR) return fail_last();
  if (type != FILE_TYPE_DISK) return Info{.disk = false};
  BY_HANDLE_FILE_INFORMATION bh{};
  if (!::GetFileInformationByHandle(h, &bh)) return fail_last();
  Info i;
  i.attributes = bh.dwFileAttributes;
  i.size = (static_cast<uint64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow;
  i.write_time = static_cast<int64_t>((static_cast<uint64_t>(bh.ftLastWriteTime.dwHighDateTime) << 32) |
                                      bh.ftLastWriteTime.dwLowDateTime);
  i.volume = bh.dwVolumeSerialNumber;
  i.file_id = (static_cast<uint64_t>(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow;
  if (i.attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO t{};
    if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &t, sizeof t)) return fail_last();
    i.tag = t.ReparseTag;
  }
  return i;
}

FileResult<std::wstring> final_path(HANDLE h) {
  std::wstring buf(512, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return fail_last();
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(n + 1);
  }
}

// Windows never leads an open elsewhere once FILE_OPEN_REPARSE_POINT is given. Wine does: it
// follows a Unix symbolic link and shows a link to a file as a plain file. Under Wine, an object
// opened by name counts as a link when its final path is not that name in that folder.
bool under_wine() {
  static const bool wine = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

bool redirected(HANDLE dir, const std::wstring& name, HANDLE opened) {
  if (!under_wine()) return false;
  auto at = final_path(dir);
  auto got = final_path(opened);
  if (!at || !got) return true;
  std::wstring want = std::move(*at);
  if (want.empty() || want.back() != L'\\') want += L'\\';
  want += name;
  return ::CompareStringOrdinal(want.data(), static_cast<int>(want.size()), got->data(), static_cast<int>(got->size()),
                                TRUE) != CSTR_EQUAL;
}

// NtCreateFile of one name (or, empty, the folder itself) relative to `dir`.
NTSTATUS open_relative(HANDLE dir, std::wstring_view name, ACCESS_MASK access, ULONG options, HANDLE& out) {
  UNICODE_STRING us;
  us.Buffer = const_cast<wchar_t*>(name.data());
  us.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  us.MaximumLength = us.Length;
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, dir, nullptr);
  IO_STATUS_BLOCK io{};
  out = nullptr;
  return ::NtCreateFile(&out, access | SYNCHRONIZE, &oa, &io, nullptr, 0, kShareAll, FILE_OPEN,
                        options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
}

// One name below `dir`, never through a link: a name-surrogate reparse point is kLink.
FileResult<Handle> open_one(HANDLE dir, std::string_view name, ACCESS_MASK access, ULONG options) {
  auto w = plain_name(name);
  if (!w) return fail(kInvalidName);
  if (w->size() > 32767) return fail(ERROR_FILENAME_EXCED_RANGE);
  HANDLE h = nullptr;
  const NTSTATUS s = open_relative(dir, *w, access | FILE_READ_ATTRIBUTES, options | FILE_OPEN_REPARSE_POINT, h);
  if (!NT_SUCCESS(s)) return fail_status(s);
  Handle owned(h);
  auto i = info_of(h);
  if (!i) return std::unexpected(i.error());
  if (is_surrogate_link(i->attributes, i->tag) || redirected(dir, *w, h)) return fail(tree_errors::kLink);
  return owned;
}

// Names joined by '/', each plain.
bool plain_rel(std::string_view rel) {
  if (rel.empty()) return true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rel.find('/', start);
    const auto name = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!plain_name(name)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

FileResult<Handle> reopen_self(HANDLE dir, ACCESS_MASK access) {
  HANDLE h = nullptr;
  const NTSTATUS s = open_relative(dir, L"", access, FILE_DIRECTORY_FILE, h);
  if (!NT_SUCCESS(s)) return fail_status(s);
  return Handle(h);
}

FileResult<Handle> open_beneath(const Handle& base, std::string_view rel, ACCESS_MASK access) {
  if (!plain_rel(rel)) return fail(kInvalidName);
  if (rel.empty()) return reopen_self(base.native(), access);
  Handle cur;
  HANDLE at = base.native();
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rel.find('/', start);
    const bool last = slash == std::string_view::npos;
    auto h = open_one(at, rel.substr(start, last ? std::string_view::npos : slash - start), last ? access : kDirAccess,
                      FILE_DIRECTORY_FILE);
    if (!h) {
      // A file where a folder was asked for.
      if (h.error().code == ERROR_DIRECTORY || h.error().code == ERROR_PATH_NOT_FOUND) {
        return fail(tree_errors::kNotDir);
      }
      return h;
    }
    cur = std::move(*h);
    at = cur.native();
    if (last) return cur;
    start = slash + 1;
  }
}

HANDLE create_following(const std::filesystem::path& p, DWORD access) {
  return ::CreateFileW(p.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

Handle::~Handle() {
  if (fd_ != kNoHandle) ::CloseHandle(fd_);
}

Handle& Handle::operator=(Handle&& o) noexcept {
  if (this != &o) {
    if (fd_ != kNoHandle) ::CloseHandle(fd_);
    fd_ = o.fd_;
    o.fd_ = kNoHandle;
  }
  return *this;
}

std::string native_text(const std::filesystem::path& p) { return to_text(p.native().data(), p.native().size()); }

std::filesystem::path native_path(std::string_view text) {
  auto wide = to_wide(text);
  std::wstring w = wide ? std::move(*wide) : win32::widen(text);  // not the tree's: UTF-8, replaced
  std::replace(w.begin(), w.end(), L'/', L'\\');
  return std::filesystem::path(std::move(w));
}

FileResult<std::filesystem::path> canonical_path(const std::filesystem::path& p) {
  HANDLE raw = create_following(p, FILE_READ_ATTRIBUTES);
  if (raw == INVALID_HANDLE_VALUE) return fail_last();
  Handle h(raw);
  auto final = final_path(raw);
  if (!final) return std::unexpected(final.error());
  return std::filesystem::path(std::move(*final));
}

FileResult<EntryMeta> stat_path(const std::filesystem::path& p) {
  HANDLE raw = create_following(p, FILE_READ_ATTRIBUTES);
  if (raw == INVALID_HANDLE_VALUE) return fail_last();
  Handle h(raw);
  auto i = info_of(raw);
  if (!i) return std::unexpected(i.error());
  return meta_of(*i);
}

FileResult<Handle> open_root(const std::filesystem::path& canonical) {
  const auto& text = canonical.native();
  if (text.empty() || text.find(L'\0') != std::wstring::npos) return fail(kInvalidName);
  HANDLE raw = ::CreateFileW(text.c_str(), kDirAccess, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return fail_last();
  Handle h(raw);
  auto i = info_of(raw);
  if (!i) return std::unexpected(i.error());
  if (!(i->attributes & FILE_ATTRIBUTE_DIRECTORY)) return fail(tree_errors::kNotDir);
  // What was opened is the canonical path itself: a link put on the way since is refused.
  auto final = final_path(raw);
  if (!final) return std::unexpected(final.error());
  if (*final != text) return fail(tree_errors::kLink);
  return h;
}

FileResult<Handle> open_dir_path(const Handle& base, std::string_view rel) {
  return open_beneath(base, rel, kDirAccess);
}

FileResult<Handle> open_dir_beneath(const Handle& base, std::string_view rel) {
  return open_beneath(base, rel, kDirAccess);
}

FileResult<EntryMeta> stat_at(const Handle& dir, std::string_view name) {
  auto w = plain_name(name);
  if (!w) return fail(kInvalidName);
  HANDLE h = nullptr;
  const NTSTATUS s = open_relative(dir.native(), *w, FILE_READ_ATTRIBUTES, FILE_OPEN_REPARSE_POINT, h);
  if (NT_SUCCESS(s)) {
    Handle owned(h);
    auto i = info_of(h);
    if (!i) return std::unexpected(i.error());
    auto m = meta_of(*i);
    if (redirected(dir.native(), *w, h)) m.kind = EntryKind::Symlink;
    return m;
  }
  const int code = static_cast<int>(::RtlNtStatusToDosError(s));
  if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) return fail(code);
  // Held without sharing, or no right to open it: the folder's own record of the name. A fresh
  // handle, as a search name sticks to the handle it was first given on.
  auto listing = reopen_self(dir.native(), FILE_LIST_DIRECTORY);
  if (!listing) return fail(code);
  alignas(8) unsigned char buf[sizeof(FILE_FULL_DIR_INFORMATION) + 2 * MAX_PATH * sizeof(wchar_t)];
  UNICODE_STRING mask;
  mask.Buffer = w->data();
  mask.Length = static_cast<USHORT>(w->size() * sizeof(wchar_t));
  mask.MaximumLength = mask.Length;
  IO_STATUS_BLOCK io{};
  const NTSTATUS q = NtQueryDirectoryFile(listing->native(), nullptr, nullptr, nullptr, &io, buf, sizeof buf,
                                          FileFullDirectoryInformation, TRUE, &mask, TRUE);
  if (!NT_SUCCESS(q)) return fail(code);
  const auto* e = reinterpret_cast<const FILE_FULL_DIR_INFORMATION*>(buf);
  Info i;
  i.attributes = e->FileAttributes;
  i.tag = (e->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? e->EaSize : 0;  // EaSize holds the tag then
  i.size = static_cast<uint64_t>(e->EndOfFile.QuadPart);
  i.write_time = e->LastWriteTime.QuadPart;
  return meta_of(i);
}

FileResult<EntryMeta> stat_handle(const Handle& h) {
  auto i = info_of(h.native());
  if (!i) return std::unexpected(i.error());
  return meta_of(*i);
}

FileResult<std::string> read_link_at(const Handle& dir, std::string_view name) {
  auto w = plain_name(name);
  if (!w) return fail(kInvalidName);
  HANDLE h = nullptr;
  // Followed on purpose: the caller checks where it leads against the root.
  const NTSTATUS s = open_relative(dir.native(), *w, FILE_READ_ATTRIBUTES, 0, h);
  if (!NT_SUCCESS(s)) return fail_status(s);
  Handle owned(h);
  auto final = final_path(h);
  if (!final) return std::unexpected(final.error());
  return to_text(final->data(), final->size());
}

FileResult<Handle> open_file_at(const Handle& dir, std::string_view name) {
  return open_one(dir.native(), name, FILE_READ_DATA, FILE_NON_DIRECTORY_FILE);
}

FileResult<std::size_t> read_some(const Handle& h, char* buf, std::size_t n) {
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
  if (!::ReadFile(h.native(), buf, want, &got, nullptr)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
    return fail_last();
  }
  return static_cast<std::size_t>(got);
}

DirReader::DirReader(Handle dir) : dir_(std::move(dir)), buf_(64 * 1024) {}

FileResult<std::optional<DirReader::Entry>> DirReader::next() {
  for (;;) {
    while (pos_ < end_) {
      const auto* e = reinterpret_cast<const FILE_FULL_DIR_INFORMATION*>(buf_.data() + pos_);
      pos_ = e->NextEntryOffset == 0 ? end_ : pos_ + e->NextEntryOffset;
      const std::size_t len = e->FileNameLength / sizeof(wchar_t);
      const std::wstring_view wname(e->FileName, len);
      if (wname == L"." || wname == L"..") continue;
      name_ = to_text(e->FileName, len);
      Entry out{name_, std::nullopt};
      if (is_surrogate_link(e->FileAttributes, e->EaSize)) {
        out.kind = EntryKind::Symlink;
      } else if (!(e->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        out.kind = (e->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::Dir : EntryKind::File;
      }
      // Another reparse point: its kind comes from stat_at, which reads the tag itself.
      return std::optional<Entry>(out);
    }
    if (done_) return std::optional<Entry>();
    IO_STATUS_BLOCK io{};
    const NTSTATUS s = NtQueryDirectoryFile(dir_.native(), nullptr, nullptr, nullptr, &io, buf_.data(),
                                            static_cast<ULONG>(buf_.size()), FileFullDirectoryInformation, FALSE,
                                            nullptr, FALSE);
    if (s == kNoMoreFiles || s == kNoSuchFile) {
      done_ = true;
      return std::optional<Entry>();
    }
    if (!NT_SUCCESS(s)) {
      done_ = true;
      return fail_status(s);
    }
    pos_ = 0;
    end_ = static_cast<std::size_t>(io.Information);
    if (end_ == 0) {
      done_ = true;
      return std::optional<Entry>();
    }
  }
}

ScopedNameByNameOpens::ScopedNameByNameOpens() : saved_(t_name_by_name) { t_name_by_name = true; }
ScopedNameByNameOpens::~ScopedNameByNameOpens() { t_name_by_name = saved_; }

}  // namespace pellox_connect::platform

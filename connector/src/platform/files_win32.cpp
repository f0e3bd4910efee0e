#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <optional>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/new_file.hpp"
#include "platform/platform.hpp"
#include "platform/win32_acl.hpp"
#include "platform/win32_text.hpp"

namespace pellox_connect::platform {

namespace {

OsError last_error() {
  const int code = static_cast<int>(::GetLastError());
  return OsError{code, os_error_text(code)};
}

std::unexpected<OsError> fail_last() { return std::unexpected(last_error()); }

// Closes on every path out of a function.
class Owned {
 public:
  explicit Owned(HANDLE h) : h_(h) {}
  ~Owned() { close(); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  HANDLE get() const { return h_; }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  void close() {
    if (ok()) ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

FileResult<void> write_all(HANDLE h, std::string_view content) {
  while (!content.empty()) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h, content.data(), want, &n, nullptr)) return fail_last();
    if (n == 0) return std::unexpected(OsError{0, "failed to write whole buffer"});
    content.remove_prefix(n);
  }
  return {};
}

std::wstring wide(const std::filesystem::path& p) { return p.native(); }

}  // namespace

FileResult<void> write_std(StdStream stream, std::string_view text) {
  HANDLE h = ::GetStdHandle(stream == StdStream::Err ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) {
    return std::unexpected(OsError{ERROR_INVALID_HANDLE, os_error_text(ERROR_INVALID_HANDLE)});
  }
  DWORD mode = 0;
  if (!::GetConsoleMode(h, &mode)) return write_all(h, text);
  std::wstring wide_text = win32::widen(text);
  std::wstring_view left(wide_text);
  while (!left.empty()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(left.size(), 16384));
    if (!::WriteConsoleW(h, left.data(), want, &n, nullptr)) return fail_last();
    if (n == 0) return std::unexpected(OsError{0, "failed to write whole buffer"});
    left.remove_prefix(n);
  }
  return {};
}

bool OsError::not_found() const { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// A folder on the way that is a file reads as ERROR_PATH_NOT_FOUND or ERROR_DIRECTORY; a drive,
// share or server that is not there as absent too.
bool OsError::missing() const {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DIRECTORY:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return true;
    default: return false;
  }
}

namespace {

// Opens for reading, sharing everything: a reader must not stop the writer's rename. A named
// pipe or device opens without waiting and is refused by its type in read_opened.
HANDLE open_for_read(const std::filesystem::path& path, DWORD extra_access = 0) {
  return ::CreateFileW(wide(path).c_str(), GENERIC_READ | extra_access, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool is_regular(HANDLE h) {
  if (::GetFileType(h) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  return ::GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Reads an open file whole, to kMaxReadBytes, after read_file's checks on its type.
FileResult<std::string> read_opened(HANDLE h) {
  if (::GetFileType(h) != FILE_TYPE_DISK) return std::unexpected(OsError{0, "not a regular file"});
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return fail_last();
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    return std::unexpected(OsError{ERROR_ACCESS_DENIED, os_error_text(ERROR_ACCESS_DENIED)});
  }
  const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  std::string out;
  // The size is a hint only: the file may grow while it is read.
  out.reserve(static_cast<std::size_t>(std::min<uint64_t>(size, kMaxReadBytes)) + 1);
  char buf[16384];
  for (;;) {
    const DWORD want = static_cast<DWORD>(std::min(sizeof buf, kMaxReadBytes + 1 - out.size()));
    DWORD n = 0;
    if (!::ReadFile(h, buf, want, &n, nullptr)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return fail_last();
    }
    if (n == 0) break;
    out.append(buf, n);
    if (out.size() > kMaxReadBytes) return std::unexpected(OsError{0, "larger than the 64 MiB limit"});
  }
  return out;
}

std::wstring sid_string(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return L"?";
  std::wstring out(text);
  ::LocalFree(text);
  return out;
}

// "BUILTIN\Users (S-1-5-32-545)", or the SID alone when it names no known account.
std::string account_text(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD name_n = 256, domain_n = 256;
  SID_NAME_USE use;
  const std::string id = win32::narrow_lossy(sid_string(sid));
  if (!::LookupAccountSidW(nullptr, sid, name, &name_n, domain, &domain_n, &use) || name_n == 0) return id;
  std::wstring who = domain_n > 0 ? std::wstring(domain, domain_n) + L"\\" + std::wstring(name, name_n)
                                  : std::wstring(name, name_n);
  return fmt::format("{} ({})", win32::narrow_lossy(who), id);
}

// Why an open object's security stops it from being trusted, or nothing: owned by the process's
// account, SYSTEM or Administrators, and (a file) no access entry lets anyone else change it or its
// access list. Of a link (a name surrogate: a symbolic link or a junction) only the owner counts:
// whoever owns it picks what it leads to.
FileResult<std::optional<std::string>> distrust(HANDLE h, bool link = false) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD got = ::GetSecurityInfo(h, SE_FILE_OBJECT,
                                      OWNER_SECURITY_INFORMATION | (link ? 0 : DACL_SECURITY_INFORMATION), &owner,
                                      nullptr, link ? nullptr : &dacl, nullptr, &sd);
  if (got != ERROR_SUCCESS) return std::unexpected(OsError{static_cast<int>(got), os_error_text(static_cast<int>(got))});
  struct Free {
    PSECURITY_DESCRIPTOR sd;
    ~Free() { ::LocalFree(sd); }
  } free_sd{sd};
  auto self = win32::current_account_sid();
  if (!self) return std::unexpected(self.error());
  const auto trusted = [&](PSID sid) {
    const std::wstring s = sid_string(sid);
    return s == *self || s == L"S-1-5-18" || s == L"S-1-5-32-544";
  };
  if (owner == nullptr || !trusted(owner)) {
    return fmt::format("{}owned by {}, neither this process's account ({}) nor SYSTEM or Administrators",
                       link ? "a symbolic link " : "", owner ? account_text(owner) : std::string("no one"),
                       win32::narrow_lossy(*self));
  }
  if (link) return std::nullopt;
  if (dacl == nullptr) return std::string("writable by everyone (no access list)");
  // What lets an account change the content, or give itself the right to.
  constexpr DWORD kWrites =
      FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!::GetAce(dacl, i, reinterpret_cast<void**>(&header))) return fail_last();
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;  // applies to what the folder creates, not to it
    if (header->AceType == ACCESS_DENIED_ACE_TYPE || header->AceType == ACCESS_DENIED_CALLBACK_ACE_TYPE ||
        header->AceType == ACCESS_DENIED_OBJECT_ACE_TYPE || header->AceType == ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE)
      continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) {
      return fmt::format("its access list holds an entry of type {} that cannot be judged", header->AceType);
    }
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    const PSID sid = &ace->SidStart;
    // OWNER RIGHTS: the owner, already found trusted.
    if ((ace->Mask & kWrites) == 0 || trusted(sid) || sid_string(sid) == L"S-1-3-4") continue;
    return fmt::format("writable by {}", account_text(sid));
  }
  return std::nullopt;
}

}  // namespace

FileResult<std::string> read_file(const std::filesystem::path& path) {
  Owned h(open_for_read(path));
  if (!h.ok()) return fail_last();
  return read_opened(h.get());
}

std::expected<std::string, TrustedReadError> read_trusted_file(const std::filesystem::path& path) {
  const auto failed = [](OsError e) { return std::unexpected(TrustedReadError{false, std::move(e)}); };
  // The name itself first, without following it. Held without sharing deletion until the file
  // is open, so the link looked at cannot be renamed away and replaced meanwhile.
  Owned link(::CreateFileW(wide(path).c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!link.ok()) return failed(last_error());
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(link.get(), FileAttributeTagInfo, &tag, sizeof tag)) return failed(last_error());
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(tag.ReparseTag)) {
    auto why = distrust(link.get(), true);
    if (!why) return failed(std::move(why.error()));
    if (*why) return std::unexpected(TrustedReadError{true, OsError{0, std::move(**why)}});
  }
  // The checks are made on the file that was opened, so a swap after them changes nothing.
  Owned h(open_for_read(path, READ_CONTROL));
  if (!h.ok()) return failed(last_error());
  if (is_regular(h.get())) {
    auto why = distrust(h.get());
    if (!why) return failed(std::move(why.error()));
    if (*why) return std::unexpected(TrustedReadError{true, OsError{0, std::move(**why)}});
  }
  auto text = read_opened(h.get());
  if (!text) return failed(std::move(text.error()));
  return std::move(*text);
}

bool has_metadata(const std::filesystem::path& path) {
  // Backup semantics opens folders too; no access asked, links followed.
  Owned h(::CreateFileW(wide(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                        nullptr));
  return h.ok();
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  const auto identity = [](const std::filesystem::path& p) -> std::optional<std::tuple<DWORD, DWORD, DWORD>> {
    // No access asked: a running program's image opens too.
    Owned h(::CreateFileW(wide(p).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!h.ok() || !::GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
    return std::tuple{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  };
  const auto ia = identity(a);
  return ia && ia == identity(b);
}

FileResult<PathKind> path_kind(const std::filesystem::path& path) {
  const DWORD attrs = ::GetFileAttributesW(wide(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return PathKind::Missing;
    return std::unexpected(OsError{static_cast<int>(code), os_error_text(static_cast<int>(code))});
  }
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return PathKind::Dir;
  Owned h(::CreateFileW(wide(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.ok()) return fail_last();
  return ::GetFileType(h.get()) == FILE_TYPE_DISK ? PathKind::File : PathKind::Other;
}

FileResult<void> create_directories(const std::filesystem::path& path) {
  if (path.empty()) return {};
  const DWORD attrs = ::GetFileAttributesW(wide(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return std::unexpected(OsError{ERROR_ALREADY_EXISTS, os_error_text(ERROR_ALREADY_EXISTS)});
  }
  const auto parent = path.parent_path();
  if (!parent.empty() && parent != path && parent != path.root_path()) {
    if (auto r = platform::create_directories(parent); !r) return r;
  }
  if (!::CreateDirectoryW(wide(path).c_str(), nullptr)) {
    const DWORD code = ::GetLastError();
    // Another creator got there first.
    if (code == ERROR_ALREADY_EXISTS) {
      const DWORD now = ::GetFileAttributesW(wide(path).c_str());
      if (now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY)) return {};
    }
    return std::unexpected(OsError{static_cast<int>(code), os_error_text(static_cast<int>(code))});
  }
  return {};
}

FileResult<void> remove_file(const std::filesystem::path& path) {
  if (!::DeleteFileW(wide(path).c_str())) return fail_last();
  return {};
}

FileResult<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!::MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail_last();
  return {};
}

FileResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!::MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_WRITE_THROUGH)) return fail_last();
  return {};
}

FileResult<void> copy_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  const DWORD attrs = ::GetFileAttributesW(wide(from).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return fail_last();
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
    return std::unexpected(OsError{ERROR_INVALID_PARAMETER, os_error_text(ERROR_INVALID_PARAMETER)});
  }
  if (!::CopyFileW(wide(from).c_str(), wide(to).c_str(), FALSE)) return fail_last();
  Owned out(::CreateFileW(wide(to).c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                          nullptr));
  if (!out.ok()) return fail_last();
  if (!::FlushFileBuffers(out.get())) return fail_last();
  return {};
}

// Windows renames the image of a running program but never replaces or deletes it, so the
// target goes aside first and the incoming file (complete and flushed by the caller) follows;
// each rename is written through before the next step. The window Windows leaves lies between
// the two: a crash there leaves no target, with the old executable at `aside` and the new one
// at `incoming`, both whole, for the operator (or a service install) to put back.
std::expected<void, SwapError> swap_in(const std::filesystem::path& incoming, const std::filesystem::path& target,
                                       const std::optional<std::filesystem::path>& aside) {
  if (aside && !::MoveFileExW(wide(target).c_str(), wide(*aside).c_str(), MOVEFILE_WRITE_THROUGH))
    return std::unexpected(SwapError{SwapError::Step::Aside, last_error()});
  if (!::MoveFileExW(wide(incoming).c_str(), wide(target).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const OsError e = last_error();
    if (aside) (void)::MoveFileExW(wide(*aside).c_str(), wide(target).c_str(), MOVEFILE_WRITE_THROUGH);
    return std::unexpected(SwapError{SwapError::Step::Install, e});
  }
  return {};
}

FileResult<std::filesystem::path> make_private_temp_folder(std::string_view prefix) {
  wchar_t base[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
  if (n == 0 || n > MAX_PATH) return fail_last();
  auto sa = win32::PrivateSecurity::this_account();
  if (!sa) return std::unexpected(sa.error());
  for (int attempt = 0;; ++attempt) {
    LARGE_INTEGER now{};
    ::QueryPerformanceCounter(&now);
    const std::string name = fmt::format("{}{:08x}{:04x}", prefix, static_cast<uint32_t>(now.QuadPart),
                                         static_cast<uint32_t>(::GetCurrentProcessId() & 0xffff));
    const std::filesystem::path dir = std::filesystem::path(base) / win32::widen(name);
    if (::CreateDirectoryW(dir.c_str(), sa->attributes())) return dir;
    if (::GetLastError() != ERROR_ALREADY_EXISTS || attempt >= 100) return fail_last();
  }
}

bool running_as_program(const std::filesystem::path& path) {
  // The image of a running program cannot be opened for writing.
  Owned h(::CreateFileW(wide(path).c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                        nullptr));
  if (h.ok()) return false;
  return ::GetLastError() == ERROR_SHARING_VIOLATION;
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::CloseHandle(reinterpret_cast<HANDLE>(fd_));
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::CloseHandle(reinterpret_cast<HANDLE>(fd_));
}

namespace {

// The lock's handle, or INVALID_HANDLE_VALUE when another process holds it and `wait` is false.
FileResult<HANDLE> lock_file(const std::filesystem::path& path, bool wait) {
  auto sa = win32::PrivateSecurity::connector_file();
  if (!sa) return std::unexpected(sa.error());
  HANDLE h = ::CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, sa->attributes(),
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail_last();
  OVERLAPPED at{};
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY), 0, 1, 0, &at)) {
    const OsError e = last_error();
    ::CloseHandle(h);
    if (e.code == ERROR_LOCK_VIOLATION) return INVALID_HANDLE_VALUE;
    return std::unexpected(e);
  }
  return h;
}

}  // namespace

FileResult<FileLock> FileLock::try_lock(const std::filesystem::path& path) {
  auto h = lock_file(path, false);
  if (!h) return std::unexpected(h.error());
  return *h == INVALID_HANDLE_VALUE ? FileLock() : FileLock(reinterpret_cast<std::intptr_t>(*h));
}

FileResult<FileLock> FileLock::lock(const std::filesystem::path& path) {
  auto h = lock_file(path, true);
  if (!h) return std::unexpected(h.error());
  return FileLock(reinterpret_cast<std::intptr_t>(*h));
}

std::expected<void, ReplaceError> replace_file_steps(const std::filesystem::path& target, std::string_view content,
                                                     Access access) {
  using Step = ReplaceError::Step;
  const auto fail = [](Step step, const std::filesystem::path& path, OsError e) {
    return std::unexpected(ReplaceError{step, path, std::move(e)});
  };
  const auto tmp = temp_sibling(target);
  const auto parent = target.parent_path();
  if (!parent.empty()) {
    if (auto r = platform::create_directories(parent); !r) return fail(Step::CreateFolder, parent, r.error());
  }
  // Writers of one target take turns until the rename is done (a foreground run beside the
  // service must not rename the other's half-written tmp): a named mutex per target, across
  // sessions where the system allows it.
  std::error_code ec;
  std::wstring key = std::filesystem::absolute(target, ec).native();
  if (ec) key = target.native();
  std::transform(key.begin(), key.end(), key.begin(), [](wchar_t c) { return c == L'\\' ? L'/' : static_cast<wchar_t>(std::towlower(c)); });
  wchar_t name_buf[64];
  std::swprintf(name_buf, 64, L"pellox-connect-replace-%016llx",
                static_cast<unsigned long long>(std::hash<std::wstring>{}(key)));
  const std::wstring name(name_buf);
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, (L"Global\\" + name).c_str());
  if (mutex == nullptr) mutex = ::CreateMutexW(nullptr, FALSE, (L"Local\\" + name).c_str());
  Owned turn(mutex);
  if (turn.ok()) (void)::WaitForSingleObject(mutex, INFINITE);  // WAIT_ABANDONED still hands it over
  struct Release {
    HANDLE m;
    ~Release() {
      if (m != nullptr) ::ReleaseMutex(m);
    }
  } release{turn.ok() ? mutex : nullptr};

  if (!::DeleteFileW(wide(tmp).c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
    return fail(Step::Create, tmp, last_error());
  }
  std::optional<win32::PrivateSecurity> sa;
  if (access == Access::Private) {
    auto made = win32::PrivateSecurity::connector_file();
    if (!made) return fail(Step::Create, tmp, made.error());
    sa = std::move(*made);
  }
  // CREATE_NEW: nothing, a link included, may already be there.
  Owned h(::CreateFileW(wide(tmp).c_str(), GENERIC_WRITE, 0, sa ? sa->attributes() : nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.ok()) return fail(Step::Create, tmp, last_error());
  if (auto r = write_all(h.get(), content); !r) return fail(Step::Write, tmp, r.error());
  if (!::FlushFileBuffers(h.get())) return fail(Step::Fsync, tmp, last_error());
  h.close();
  // Write-through: the rename is on disk when the call returns, so there is no folder to sync.
  if (auto r = rename_file(tmp, target); !r) return fail(Step::Rename, target, r.error());
  return {};
}

}  // namespace pellox_connect::platform

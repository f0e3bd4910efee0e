#include <windows.h>
#include <shlobj.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/host_facts.hpp"
#include "platform/platform.hpp"
#include "platform/win32_text.hpp"
#include "runtime/log.hpp"

namespace pellox_connect::platform {

namespace win32 {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

namespace {

std::string to_utf8(std::wstring_view utf16, DWORD flags) {
  const int n = ::WideCharToMultiByte(CP_UTF8, flags, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    ::WideCharToMultiByte(CP_UTF8, flags, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr,
                          nullptr);
  return out;
}

}  // namespace

std::optional<std::string> narrow(std::wstring_view utf16) {
  if (utf16.empty()) return std::string();
  auto out = to_utf8(utf16, WC_ERR_INVALID_CHARS);
  if (out.empty()) return std::nullopt;
  return out;
}

std::string narrow_lossy(std::wstring_view utf16) { return to_utf8(utf16, 0); }

std::wstring without_inserts(std::wstring_view message) {
  std::wstring raw;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const wchar_t c = message[i];
    if (c != L'%' || i + 1 == message.size()) {
      raw += c;
      continue;
    }
    const wchar_t next = message[++i];
    if (next >= L'1' && next <= L'9') {
      // %1 to %99, with an optional !printf format!
      while (i + 1 < message.size() && message[i + 1] >= L'0' && message[i + 1] <= L'9') ++i;
      if (i + 1 < message.size() && message[i + 1] == L'!') {
        const auto end = message.find(L'!', i + 2);
        i = end == std::wstring_view::npos ? message.size() : end;
      }
    } else if (next == L'0') {
      break;  // the message ends here
    } else if (next == L'n' || next == L'r' || next == L't' || next == L'b') {
      raw += L' ';
    } else {
      raw += next;  // %% %. %! and the like: the character itself
    }
  }
  // One blank between words, none before a closing mark or after an opening one, none at the ends.
  std::wstring out;
  for (const wchar_t c : raw) {
    const bool blank = c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
    if (blank) {
      if (!out.empty() && out.back() != L' ' && out.back() != L'(') out += L' ';
      continue;
    }
    if (std::wstring_view(L".,;:!?)").find(c) != std::wstring_view::npos) {
      if (!out.empty() && out.back() == L' ') out.pop_back();
      // A separator whose next part was an insert goes with it ("Number: %3)" reads "Number)").
      while (!out.empty() && std::wstring_view(L",;:").find(out.back()) != std::wstring_view::npos) out.pop_back();
    }
    out += c;
  }
  if (!out.empty() && out.back() == L' ') out.pop_back();
  return out;
}

}  // namespace win32

namespace {

std::filesystem::path known_folder(const KNOWNFOLDERID& id, const wchar_t* fallback) {
  PWSTR p = nullptr;
  std::filesystem::path out(fallback);
  if (::SHGetKnownFolderPath(id, 0, nullptr, &p) == S_OK && p != nullptr) out = std::filesystem::path(p);
  ::CoTaskMemFree(p);
  return out;
}

// The C runtime here has no at_quick_exit.
constexpr std::size_t kMaxCleanups = 8;
std::atomic<std::size_t> g_cleanup_count{0};
void (*g_cleanups[kMaxCleanups])() = {};

void run_exit_now_cleanups() {
  for (std::size_t i = std::min(g_cleanup_count.load(), kMaxCleanups); i-- > 0;) {
    if (g_cleanups[i]) g_cleanups[i]();
  }
}

}  // namespace

void on_exit_now(void (*cleanup)()) {
  const std::size_t i = g_cleanup_count.fetch_add(1);
  if (i < kMaxCleanups) g_cleanups[i] = cleanup;
}

std::optional<std::string> env_var(std::string_view name) {
  const std::wstring wname = win32::widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      // An empty value is set; an absent one is not.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return win32::narrow(value);
    }
    value.resize(n);
  }
}

void set_env_var(std::string_view name, std::string_view value) {
  // _wputenv_s sets the OS's variable too, and keeps the C runtime's copy (getenv) in step.
  const std::wstring wname = win32::widen(name);
  (void)::_wputenv_s(wname.c_str(), win32::widen(value).c_str());
  // The C runtime removes a variable given the empty value; an empty value still counts as set.
  if (value.empty()) (void)::SetEnvironmentVariableW(wname.c_str(), L"");
}

std::filesystem::path program_files_fallback() { return known_folder(FOLDERID_ProgramFiles, L"C:\\Program Files"); }
std::filesystem::path program_data_fallback() { return known_folder(FOLDERID_ProgramData, L"C:\\ProgramData"); }
std::string_view executable_name() { return "pellox-connect.exe"; }

bool same_entry_name(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const std::wstring wa = win32::widen(a), wb = win32::widen(b);
  // Ordinal, ignoring case by the system's upper-case table: how NTFS matches names.
  return ::CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(), static_cast<int>(wb.size()), TRUE) ==
         CSTR_EQUAL;
}
std::string_view os_name() { return "windows"; }
std::string_view arch_name() { return "x86_64"; }

long process_id() { return static_cast<long>(::GetCurrentProcessId()); }

bool process_alive(long pid) {
  if (pid <= 0) return false;
  HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;  // exists, but not ours to look at
  const bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return running;
}

void exit_now(int status) {
  pellox_channel::log::flush();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  run_exit_now_cleanups();
  // Nothing else runs: no static destructors, no DLL detach, no waiting for other threads.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  std::abort();  // not reached
}

void ignore_broken_pipe() {}  // a write to a closed pipe fails with an error on Windows

namespace {

bool valid_handle(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  // A handle value left over from a parent that no longer names an object of ours.
  DWORD flags = 0;
  return ::GetHandleInformation(h, &flags) != 0;
}

}  // namespace

// A service, or a program started without a console, has no standard handles: output written
// there must go nowhere rather than fail. The C runtime's stream is reopened where the runtime
// allows it (Wine's msvcrt refuses a stream it started without a descriptor).
ClosedStreams fill_closed_standard_streams() {
  struct Stream {
    DWORD id;
    FILE* file;
    const char* mode;
    DWORD access;
    bool* closed;
  };
  ClosedStreams closed;
  for (const Stream& s : {Stream{STD_INPUT_HANDLE, stdin, "r", GENERIC_READ, &closed.in},
                          Stream{STD_OUTPUT_HANDLE, stdout, "w", GENERIC_WRITE, &closed.out},
                          Stream{STD_ERROR_HANDLE, stderr, "w", GENERIC_WRITE, &closed.err}}) {
    if (valid_handle(::GetStdHandle(s.id))) continue;
    *s.closed = true;
    // The C runtime's reopen may set the system's handle itself.
    (void)std::freopen("NUL", s.mode, s.file);
    if (valid_handle(::GetStdHandle(s.id))) continue;
    HANDLE nul = ::CreateFileW(L"NUL", s.access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (nul != INVALID_HANDLE_VALUE) ::SetStdHandle(s.id, nul);
  }
  return closed;
}

bool stdout_is_terminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

void release_free_memory() {
  // The C runtime's free blocks, then the process heap's free pages: best effort.
  (void)::_heapmin();
  (void)::HeapCompact(::GetProcessHeap(), 0);
}

std::optional<std::string> system_host_name() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  if (!::GetComputerNameW(buf, &n) || n == 0) return std::nullopt;
  return win32::narrow(std::wstring_view(buf, n));
}

std::string os_error_text(int code) {
  wchar_t* buf = nullptr;
  // Inserts cannot be filled (no arguments are known here): they come back as written ("%1")
  // and are taken out.
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) text = win32::narrow_lossy(win32::without_inserts(std::wstring_view(buf, n)));
  ::LocalFree(buf);
  if (text.empty()) text = fmt::format("Unknown error {}", code);
  return fmt::format("{} (os error {})", text, code);
}

std::string os_error_text(const std::error_code& ec) {
  // The standard library reports some failures by the system's number, others by errno's.
  if (ec.category() == std::system_category()) return os_error_text(ec.value());
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

std::string path_text(const std::filesystem::path& p) { return win32::narrow_lossy(p.native()); }

std::filesystem::path utf8_path(std::string_view utf8) { return std::filesystem::path(win32::widen(utf8)); }

bool is_administrator() {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  if (!::AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                  &admins))
    return false;
  // Under UAC a filtered token holds the group deny-only, so this is true only when elevated.
  BOOL member = FALSE;
  if (!::CheckTokenMembership(nullptr, admins, &member)) member = FALSE;
  ::FreeSid(admins);
  return member != FALSE;
}

FileResult<std::filesystem::path> current_executable() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      const int code = static_cast<int>(::GetLastError());
      return std::unexpected(OsError{code, os_error_text(code)});
    }
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace pellox_connect::platform

/*
 * Starts the child with CreateProcessW and holds on to its process handle, which wait() and the
 * destructor work on. The constructor turns the options into what that call takes: one quoted
 * command line, one environment block and three inheritable stream handles, which an attribute
 * list makes the only ones the child inherits. wait() caches the exit code, and the destructor
 * terminates the child only while no code is cached.
 */
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <stdexcept>

#include "platform/win32_text.hpp"
#include "process/process.hpp"

namespace pellox_testing {

namespace {

namespace win32 = pellox_connect::platform::win32;

// Ours, with the changes; names without case, as Windows reads them.
std::wstring environment_block(const std::map<std::string, std::optional<std::string>>& changes) {
  // Upper case is used for lookup only, so a change to "PATH" replaces an inherited "Path"; the
  // block carries the name as written.
  const auto key = [](std::wstring name) {
    std::transform(name.begin(), name.end(), name.begin(), [](wchar_t c) { return std::towupper(c); });
    return name;
  };
  std::map<std::wstring, std::wstring> env;  // key -> "NAME=value"
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) {
    const std::wstring kv(e);
    // "=C:=C:\..." entries (a drive's folder) start with the '='.
    env[key(kv.substr(0, kv.find(L'=', 1)))] = kv;
  }
  ::FreeEnvironmentStringsW(block);
  for (const auto& [name, value] : changes) {
    const std::wstring wname = win32::widen(name);
    if (value) {
      env[key(wname)] = wname + L"=" + win32::widen(*value);
    } else {
      env.erase(key(wname));
    }
  }
  std::wstring out;
  // Each entry ends in a NUL and one more NUL ends the block: A=1 and B=2 give "A=1\0B=2\0\0".
  for (const auto& [k, kv] : env) out += kv + L'\0';
  out += L'\0';
  return out;
}

// The caller closes the handle. Sharing for read, write and delete lets the test read the file
// while the child has it open.
HANDLE inheritable(const std::filesystem::path& p, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = ::CreateFileW(p.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                           disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    throw std::runtime_error("open " + p.string() + ": error " + std::to_string(::GetLastError()));
  }
  return h;
}

}  // namespace

Process::Process(ProcessOptions options) {
  set_output_paths(options);
  // A path without a drive (as CMake gives one under Wine) is on the current drive.
  const auto program = std::filesystem::absolute(win32::widen(options.args.at(0))).make_preferred();
  std::wstring line;
  win32::append_quoted(line, program.native());
  for (std::size_t i = 1; i < options.args.size(); ++i) {
    line += L' ';
    win32::append_quoted(line, win32::widen(options.args[i]));
  }
  std::wstring env = environment_block(options.env);

  HANDLE streams[3] = {inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING),
                       inheritable(out_path_, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS),
                       inheritable(err_path_, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS)};
  // The child gets these three and none of ours (the test control plane's sockets among them).
  SIZE_T size = 0;
  (void)::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  // The first call only reports the size needed. buf holds the list itself and the list refers to
  // streams, so both must stay until it is deleted.
  std::vector<char> buf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf.data());
  const bool listed = ::InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
                      ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, streams, sizeof streams,
                                                  nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = streams[0];
  si.StartupInfo.hStdOutput = streams[1];
  si.StartupInfo.hStdError = streams[2];
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  const bool started =
      listed && ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                 EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, env.data(),
                                 options.cwd.empty() ? nullptr : options.cwd.c_str(), &si.StartupInfo, &pi);
  // Read before the cleanup below, whose calls could overwrite the error.
  const DWORD error = started ? 0 : ::GetLastError();
  if (listed) ::DeleteProcThreadAttributeList(attrs);
  // The child has its own inherited copies, so closing these does not cut its output.
  for (HANDLE h : streams) ::CloseHandle(h);
  if (!started) throw std::runtime_error("start " + program.string() + ": error " + std::to_string(error));
  ::CloseHandle(pi.hThread);
  // While this handle is open the exit code stays readable and Windows does not reuse the pid.
  process_ = pi.hProcess;
  pid_ = pi.dwProcessId;
}

Process::~Process() {
  if (!status_ && process_) {
    ::TerminateProcess(process_, 1);
    ::WaitForSingleObject(process_, INFINITE);
  }
  if (process_) ::CloseHandle(process_);
  remove_output_files();
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  // Capped at INFINITE - 1, since INFINITE itself would wait without end and larger counts would
  // not fit a DWORD.
  const DWORD ms = static_cast<DWORD>(std::min<long long>(timeout.count(), INFINITE - 1));
  DWORD code = 0;
  if (::WaitForSingleObject(process_, ms) == WAIT_OBJECT_0 && ::GetExitCodeProcess(process_, &code)) {
    status_ = static_cast<int>(code);
  }
  return status_;
}

}  // namespace pellox_testing

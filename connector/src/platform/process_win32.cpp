/*
 * Starts a child process on Windows and waits for it to end. The argument vector is flattened into
 * one quoted command line, and the three standard streams become inheritable handles named in an
 * attribute list, which limits what the child receives. With a time-out, the child is created
 * suspended, put into a job and only then resumed, so that killing the job also ends its
 * descendants. Owning wrappers release the handles and the attribute list on every return path.
 */
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "platform/win32_text.hpp"

namespace pellox_connect::platform {

namespace {

OsError os_error(DWORD code) { return OsError{static_cast<int>(code), os_error_text(static_cast<int>(code))}; }
// Call this straight after the failed call, before anything else can replace the thread's last
// error.
std::unexpected<OsError> fail_last() { return std::unexpected(os_error(::GetLastError())); }

struct HandleCloser {
  void operator()(HANDLE h) const {
    // CreateFileW reports failure as INVALID_HANDLE_VALUE, which unique_ptr takes for a held
    // pointer, so both empty values are tested here.
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};
using Owned = std::unique_ptr<void, HandleCloser>;

// An inheritable copy of one of our standard handles, or of the null device.
Owned child_stream(DWORD which, ChildOutput to, DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  if (to == ChildOutput::Null) {
    return Owned(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  }
  HANDLE own = ::GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return Owned(nullptr);  // a service has none
  HANDLE copy = nullptr;
  // The copy is inheritable, while our own handle keeps its inheritance flag unchanged.
  if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return Owned(nullptr);
  return Owned(copy);
}

}  // namespace

void win32::append_quoted(std::wstring& line, std::wstring_view arg) {
  // An empty argument needs the quotes, or it would vanish from the child's argument list.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t slashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes are special only before a quote: each is doubled and one more escapes the quote,
    // so a\"b (one backslash) becomes "a\\\"b".
    if (c == L'"') line.append(slashes * 2 + 1, L'\\');
    else line.append(slashes, L'\\');
    slashes = 0;
    line += c;
  }
  line.append(slashes * 2, L'\\');
  line += L'"';
}

std::string exit_status_text(const ExitStatus& status) {
  if (status.code & 0x80000000u) return fmt::format("exit code: 0x{:x}", status.code);
  return fmt::format("exit code: {}", status.code);
}

FileResult<ProcessOutcome> run_process(const ProcessSpec& spec) {
  const std::wstring program = win32::widen(spec.program);
  std::wstring line;
  win32::append_quoted(line, program);
  for (const auto& a : spec.args) {
    line += L' ';
    win32::append_quoted(line, win32::widen(a));
  }

  Owned in = child_stream(STD_INPUT_HANDLE, ChildOutput::Inherit, GENERIC_READ);
  Owned out = child_stream(STD_OUTPUT_HANDLE, spec.stdout_to, GENERIC_WRITE);
  Owned err = child_stream(STD_ERROR_HANDLE, spec.stderr_to, GENERIC_WRITE);
  // The child inherits these three and nothing else of ours (the channel's sockets, the log,
  // the state lock): a child that hangs must not keep them open.
  std::vector<HANDLE> inherit;
  for (HANDLE h : {in.get(), out.get(), err.get()}) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) inherit.push_back(h);
  }
  // The first call is expected to fail; it only reports the buffer size needed.
  SIZE_T attr_size = 0;
  (void)::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return fail_last();
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrGuard() { ::DeleteProcThreadAttributeList(a); }
  } attr_guard{attrs};
  // The list keeps a pointer to these handles rather than a copy, so the vector must stay
  // unchanged until the process is created.
  if (!inherit.empty() && !::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                                       inherit.size() * sizeof(HANDLE), nullptr, nullptr))
    return fail_last();

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.get();
  si.StartupInfo.hStdOutput = out.get();
  si.StartupInfo.hStdError = err.get();
  si.lpAttributeList = attrs;

  // Under a time-out the child runs in a job of its own, so what it starts goes with it.
  Owned job;
  if (spec.timeout) {
    job.reset(::CreateJobObjectW(nullptr, nullptr));
    if (!job) return fail_last();
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // Closing the job's last handle kills whatever is still in it, so early returns leave nothing
    // running, and neither does a child that ends in time but leaves descendants.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
      return fail_last();
  }

  // A path runs as is; a bare name is looked up the usual way (the application's folder, the
  // system folders, PATH).
  const bool bare = spec.program.find_first_of("/\\") == std::string::npos;
  PROCESS_INFORMATION pi{};
  // Suspended, the child cannot start anything before it belongs to the job.
  const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | (job ? CREATE_SUSPENDED : 0);
  if (!::CreateProcessW(bare ? nullptr : program.c_str(), line.data(), nullptr, nullptr, !inherit.empty(), flags,
                        nullptr, nullptr, &si.StartupInfo, &pi))
    return fail_last();
  Owned process(pi.hProcess);
  Owned thread(pi.hThread);
  if (job) {
    if (!::AssignProcessToJobObject(job.get(), pi.hProcess)) {
      const DWORD code = ::GetLastError();
      ::TerminateProcess(pi.hProcess, 1);
      ::WaitForSingleObject(pi.hProcess, INFINITE);
      return std::unexpected(os_error(code));
    }
    ::ResumeThread(pi.hThread);
  }
  thread.reset();
  in.reset();
  out.reset();
  err.reset();

  ProcessOutcome outcome;
  DWORD wait_ms = INFINITE;
  // Capped one below INFINITE, so a huge time-out never turns into an endless wait.
  if (spec.timeout) wait_ms = static_cast<DWORD>(std::min<long long>(spec.timeout->count(), INFINITE - 1));
  const DWORD w = ::WaitForSingleObject(pi.hProcess, wait_ms);
  if (w == WAIT_FAILED) return fail_last();
  if (w == WAIT_TIMEOUT) {
    // Never left running: the whole job goes, then the child is waited for.
    ::TerminateJobObject(job.get(), 1);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    outcome.timed_out = true;
  }
  // After a time-out this is normally the 1 passed to TerminateJobObject.
  DWORD code = 0;
  if (!::GetExitCodeProcess(pi.hProcess, &code)) return fail_last();
  outcome.status.code = code;
  return outcome;
}

}  // namespace pellox_connect::platform

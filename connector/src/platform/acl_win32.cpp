#include "platform/win32_acl.hpp"

#include <sddl.h>

#include "platform/platform.hpp"

namespace pellox_connect::platform::win32 {

namespace {

std::unexpected<OsError> fail_last() {
  const int code = static_cast<int>(::GetLastError());
  return std::unexpected(OsError{code, os_error_text(code)});
}

}  // namespace

FileResult<std::wstring> current_account_sid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return fail_last();
  DWORD size = 0;
  (void)::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  if (size == 0 || !::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    auto e = fail_last();
    ::CloseHandle(token);
    return e;
  }
  ::CloseHandle(token);
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) return fail_last();
  std::wstring sid(text);
  ::LocalFree(text);
  return sid;
}

FileResult<PrivateSecurity> PrivateSecurity::make() {
  auto sid = current_account_sid();
  if (!sid) return std::unexpected(sid.error());
  // D:P = a protected DACL (nothing inherited from the folder); FA = full access.
  const std::wstring sddl = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + *sid + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
    return fail_last();
  PrivateSecurity out;
  out.descriptor_.reset(sd);
  out.attrs_.nLength = sizeof out.attrs_;
  out.attrs_.lpSecurityDescriptor = sd;
  out.attrs_.bInheritHandle = FALSE;
  return out;
}

}  // namespace pellox_connect::platform::win32

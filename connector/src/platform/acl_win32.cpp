/*
 * Builds Windows security attributes whose protected DACL grants full access to a short list of
 * accounts. make() finds the SID the process runs under, writes the list as an SDDL string and
 * converts it to a descriptor owned by the returned object. The two factories differ only in
 * whether NetworkService is on the list.
 */
#include "platform/win32_acl.hpp"

#include <sddl.h>

#include <vector>

#include "platform/platform.hpp"

namespace pellox_connect::platform::win32 {

namespace {

// Call it straight after the failed API, before another call such as CloseHandle can overwrite the
// last error.
std::unexpected<OsError> fail_last() {
  const int code = static_cast<int>(::GetLastError());
  return std::unexpected(OsError{code, os_error_text(code)});
}

}  // namespace

FileResult<std::wstring> current_account_sid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return fail_last();
  // The first query is meant to fail and only fills in the size needed.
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
  // User.Sid points into buf, which must outlive this call.
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) return fail_last();
  std::wstring sid(text);
  ::LocalFree(text);
  return sid;
}

FileResult<PrivateSecurity> PrivateSecurity::connector_file() { return make(true); }
FileResult<PrivateSecurity> PrivateSecurity::this_account() { return make(false); }

FileResult<PrivateSecurity> PrivateSecurity::make(bool service_account) {
  auto sid = current_account_sid();
  if (!sid) return std::unexpected(sid.error());
  // D:P = a protected DACL (nothing inherited from the folder); FA = full access. SY is SYSTEM,
  // BA Administrators, NS NetworkService (the service's account).
  std::vector<std::wstring> accounts{L"SY", L"BA"};
  if (service_account) accounts.emplace_back(L"NS");
  // The writing account, unless it is one of those already (the service itself, or SYSTEM).
  if (*sid != L"S-1-5-18" && *sid != L"S-1-5-32-544" && !(service_account && *sid == L"S-1-5-20"))
    accounts.push_back(*sid);
  PrivateSecurity out;
  out.sddl_ = L"D:P";
  // Run as SYSTEM, connector_file() gives D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;NS).
  for (const auto& a : accounts) out.sddl_ += L"(A;;FA;;;" + a + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(out.sddl_.c_str(), SDDL_REVISION_1, &sd, nullptr))
    return fail_last();
  out.descriptor_.reset(sd);
  out.attrs_.nLength = sizeof out.attrs_;
  // Points at the block descriptor_ owns, so the attributes must not be used after that owner is
  // gone.
  out.attrs_.lpSecurityDescriptor = sd;
  out.attrs_.bInheritHandle = FALSE;
  return out;
}

}  // namespace pellox_connect::platform::win32

// Access lists for what the connector creates owner-only. For the platform's Win32 sources only
// (and the Windows tests).
#pragma once

#include <windows.h>

#include <expected>
#include <memory>
#include <string>

#include "platform/files.hpp"

namespace pellox_connect::platform::win32 {

// A protected access list (nothing inherited from the folder), full access for each account named.
class PrivateSecurity {
 public:
  // The connector's own files (state, configuration, markers, override, locks): SYSTEM,
  // Administrators, the service account NetworkService and the writing account, so that the
  // service reads what an operator's install or foreground run wrote and the other way round.
  static FileResult<PrivateSecurity> connector_file();
  // What only this process's account uses (a private temp folder): SYSTEM, Administrators and it.
  static FileResult<PrivateSecurity> this_account();

  SECURITY_ATTRIBUTES* attributes() { return &attrs_; }
  // The list as SDDL text ("D:P(A;;FA;;;SY)...").
  const std::wstring& sddl() const { return sddl_; }

 private:
  static FileResult<PrivateSecurity> make(bool service_account);
  struct Free {
    void operator()(void* p) const { ::LocalFree(p); }
  };
  std::unique_ptr<void, Free> descriptor_;
  SECURITY_ATTRIBUTES attrs_{};
  std::wstring sddl_;
};

// The calling process's account as SID text ("S-1-5-20" for NetworkService).
FileResult<std::wstring> current_account_sid();

}  // namespace pellox_connect::platform::win32

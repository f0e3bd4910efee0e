// Files only the connector's account, SYSTEM and Administrators may open (what icacls sets on
// install): a protected access list, nothing inherited. For the platform's Win32 sources only.
#pragma once

#include <windows.h>

#include <expected>
#include <memory>
#include <string>

#include "platform/files.hpp"

namespace pellox_connect::platform::win32 {

class PrivateSecurity {
 public:
  static FileResult<PrivateSecurity> make();
  SECURITY_ATTRIBUTES* attributes() { return &attrs_; }

 private:
  struct Free {
    void operator()(void* p) const { ::LocalFree(p); }
  };
  std::unique_ptr<void, Free> descriptor_;
  SECURITY_ATTRIBUTES attrs_{};
};

// The calling process's account as SID text ("S-1-5-20" for NetworkService).
FileResult<std::wstring> current_account_sid();

}  // namespace pellox_connect::platform::win32

// Checks on what the system says about files, written once for both systems: the system's part
// of an error text, and whether a file is private to the connector's accounts.
#pragma once

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

namespace pellox_testing {

// One fault as each system reports it: POSIX's exact text, Windows' error number (its text
// follows the system's language).
struct SystemError {
  std::string posix;
  unsigned long windows = 0;
};
// A folder where a file is expected: read, unlinked, or renamed over.
inline const SystemError kFolderInTheWay{"Is a directory (os error 21)", 5};  // ERROR_ACCESS_DENIED
inline const SystemError kNoSuchFile{"No such file or directory (os error 2)", 2};  // ERROR_FILE_NOT_FOUND

// Whether `actual` is the product's own text `product` followed by the system's text for `error`:
// on POSIX exactly its text; on Windows FormatMessageW's message (one line, found for the number)
// and " (os error N)".
inline ::testing::AssertionResult has_os_error(const std::string& actual, const std::string& product,
                                               const SystemError& error) {
  if (!actual.starts_with(product)) {
    return ::testing::AssertionFailure() << "\"" << actual << "\" does not start with \"" << product << "\"";
  }
  const std::string os = actual.substr(product.size());
#ifdef _WIN32
  const std::string number = " (os error " + std::to_string(error.windows) + ")";
  const std::string message = os.ends_with(number) ? os.substr(0, os.size() - number.size()) : std::string();
  if (!message.empty() && message.find_first_of("\r\n") == std::string::npos && message.front() != ' ' &&
      message.back() != ' ' && !message.starts_with("Unknown error")) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "\"" << os << "\" is not the system's message for error " << error.windows
                                       << " in the form \"<message>" << number << "\"";
#else
  if (os == error.posix) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << os << "\" is not \"" << error.posix << "\"";
#endif
}

// Whether only the connector's accounts may open the file: POSIX mode 0600; on Windows an access
// list whose every grant names this account, SYSTEM, Administrators or NetworkService (the
// service's account), with this account among them, and NetworkService granted read and write.
// Wine keeps no access list of its own: it reports one made from the file's Unix mode bits
// (SYSTEM, the owner, and Everyone for what "others" may do), so there NetworkService is not
// looked for; an Everyone entry still shows a file created without the connector's list.
inline ::testing::AssertionResult only_connector_accounts_may_open(const std::filesystem::path& p) {
#ifdef _WIN32
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return ::testing::AssertionFailure() << "no token";
  char user[256];
  DWORD n = 0;
  const bool got_user = ::GetTokenInformation(token, TokenUser, user, sizeof user, &n);
  ::CloseHandle(token);
  if (!got_user) return ::testing::AssertionFailure() << "no token user";
  const PSID self = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  const bool wine = ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;

  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL acl = nullptr;
  const DWORD got = ::GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                            &acl, nullptr, &sd);
  if (got != ERROR_SUCCESS) return ::testing::AssertionFailure() << "reading the access list failed: " << got;
  struct Free {
    PSECURITY_DESCRIPTOR sd;
    ~Free() { ::LocalFree(sd); }
  } free_sd{sd};
  if (acl == nullptr) return ::testing::AssertionFailure() << "no access list: everyone may open it";
  bool self_granted = false, service_granted = false;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!::GetAce(acl, i, reinterpret_cast<void**>(&header))) return ::testing::AssertionFailure() << "bad entry";
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    const PSID sid = &ace->SidStart;
    wchar_t* text = nullptr;
    ::ConvertSidToStringSidW(sid, &text);
    const std::wstring name = text ? text : L"?";
    ::LocalFree(text);
    constexpr DWORD kReadWrite = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
    if (::EqualSid(sid, self)) self_granted = true;
    if (name == L"S-1-5-20") service_granted = (ace->Mask & kReadWrite) == kReadWrite;
    if (!::EqualSid(sid, self) && name != L"S-1-5-18" && name != L"S-1-5-32-544" && name != L"S-1-5-20") {
      std::ostringstream what;
      what << "the access list grants " << std::string(name.begin(), name.end()) << " access 0x" << std::hex
           << ace->Mask;
      return ::testing::AssertionFailure() << what.str();
    }
  }
  if (!self_granted) return ::testing::AssertionFailure() << "the access list grants this account nothing";
  if (!service_granted && !wine)
    return ::testing::AssertionFailure() << "the access list does not let NetworkService read and write";
  return ::testing::AssertionSuccess();
#else
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return ::testing::AssertionFailure() << "no such file";
  if ((st.st_mode & 0777) == 0600) return ::testing::AssertionSuccess();
  std::ostringstream mode;
  mode << "mode 0" << std::oct << (st.st_mode & 0777) << ", not 0600";
  return ::testing::AssertionFailure() << mode.str();
#endif
}

}  // namespace pellox_testing

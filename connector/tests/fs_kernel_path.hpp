// The kernel's own resolution of a request path below a root, to check the sandbox against:
// the request's names (empty and "." names dropped, '/' and '\' both separating) joined to the
// root and resolved by realpath (on Windows opened, following links, for its final path). Its
// final path after "ok:", or the system's error text.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>

#include <cerrno>
#endif

#include <filesystem>
#include <string>

#include "platform/platform.hpp"
#include "platform/tree.hpp"

namespace fs_test {

inline std::string kernel_resolution(const std::filesystem::path& root, const std::string& request) {
  std::filesystem::path full = root;
  std::size_t start = 0;
  while (start <= request.size()) {
    std::size_t sep = request.find_first_of("/\\", start);
    if (sep == std::string::npos) sep = request.size();
    const std::string name = request.substr(start, sep - start);
    if (!name.empty() && name != ".") full /= pellox_connect::platform::utf8_path(name);
    start = sep + 1;
  }
#ifdef _WIN32
  HANDLE h = ::CreateFileW(full.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return pellox_connect::platform::os_error_text(static_cast<int>(::GetLastError()));
  std::wstring final(32768, L'\0');
  const DWORD n = ::GetFinalPathNameByHandleW(h, final.data(), static_cast<DWORD>(final.size()), 0);
  const int code = static_cast<int>(::GetLastError());
  ::CloseHandle(h);
  if (n == 0 || n >= final.size()) return pellox_connect::platform::os_error_text(code);
  final.resize(n);
  return "ok:" + pellox_connect::platform::native_text(final);
#else
  char* resolved = ::realpath(full.c_str(), nullptr);
  if (resolved == nullptr) return pellox_connect::platform::os_error_text(errno);
  std::string out = resolved;
  std::free(resolved);
  return "ok:" + out;
#endif
}

}  // namespace fs_test

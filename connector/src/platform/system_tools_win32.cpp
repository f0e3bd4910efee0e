// The system tools the service commands run, from the system folder.
#include <windows.h>

#include <string>

#include "platform/process.hpp"

namespace pellox_connect::platform {

std::string system_program(std::string_view name) {
  wchar_t dir[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};  // no system folder: nothing to start, never a search
  std::wstring path(dir, n);
  path += L'\\';
  for (char c : name) path += static_cast<wchar_t>(static_cast<unsigned char>(c));
  if (path.find(L'.', path.rfind(L'\\')) == std::wstring::npos) path += L".exe";
  std::string out;
  const int len = ::WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(len > 0 ? len : 0));
  if (len > 0) ::WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), out.data(), len, nullptr, nullptr);
  return out;
}

}  // namespace pellox_connect::platform

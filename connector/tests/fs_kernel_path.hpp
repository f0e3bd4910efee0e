// The kernel's own resolution of a request path below a root, to check the sandbox against:
// the request's names (empty and "." names dropped, '/' and '\' both separating) joined to the
// root and resolved by realpath. Its final path after "ok:", or the system's error text.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/platform.hpp"

namespace fs_test {

inline std::string kernel_resolution(const std::filesystem::path& root, const std::string& request) {
  std::string full = root.native();
  std::size_t start = 0;
  while (start <= request.size()) {
    std::size_t sep = request.find_first_of("/\\", start);
    if (sep == std::string::npos) sep = request.size();
    const std::string name = request.substr(start, sep - start);
    if (!name.empty() && name != ".") full += "/" + name;
    start = sep + 1;
  }
  char* resolved = ::realpath(full.c_str(), nullptr);
  if (resolved == nullptr) return pellox_connect::platform::os_error_text(errno);
  std::string out = resolved;
  std::free(resolved);
  return "ok:" + out;
}

}  // namespace fs_test

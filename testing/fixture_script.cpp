#include "fixture_script.hpp"

#include <array>
#include <cstdio>
#include <stdexcept>

namespace pellox_testing {

// The checkout's root comes from the build: __FILE__ may be relative to the build folder (the
// shared compiler cache rewrites it), which breaks when the program runs from anywhere else.
std::filesystem::path fixture_script(std::string_view name) {
  return std::filesystem::path(PELLOX_SOURCE_DIR) / "scripts" / name;
}

std::string run_capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run " + command);
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int rc = pclose(p);
  if (rc != 0) throw std::runtime_error(command + " failed");
  return out;
}

std::string export_value(const std::string& text, std::string_view name) {
  std::string key = "export " + std::string(name) + "=";
  auto at = text.find(key);
  if (at == std::string::npos) return {};
  auto begin = at + key.size();
  auto end = text.find('\n', begin);
  return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

}  // namespace pellox_testing

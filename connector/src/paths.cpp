#include "paths.hpp"

#include <fmt/format.h>

#include "platform/platform.hpp"

namespace pellox_connect::paths {

namespace {

constexpr std::string_view kProduct = "PelloxConnect";

std::filesystem::path data_file(std::string_view name) { return data_root() / kProduct / name; }

}  // namespace

std::filesystem::path install_root() {
  auto base = platform::env_var("ProgramFiles");
  return (base ? platform::utf8_path(*base) : platform::program_files_fallback()) / kProduct;
}

std::filesystem::path release_dir(std::string_view version) { return install_root() / "releases" / version; }

std::expected<void, std::string> check_release_name(std::string_view version) {
  bool usable = !version.empty() && version != "." && version != "..";
  for (const char c : version) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7f) usable = false;
  }
  if (usable) return {};
  return std::unexpected(fmt::format("version {:?} is not usable as a release folder name", version));
}

std::filesystem::path current_exe() { return install_root() / "current" / platform::executable_name(); }

std::filesystem::path data_root() {
  auto base = platform::env_var("ProgramData");
  return base ? platform::utf8_path(*base) : platform::program_data_fallback();
}

std::filesystem::path state_json() { return data_file("state.json"); }
std::filesystem::path config_json() { return data_file("config.json"); }
std::filesystem::path connections_json() { return data_file("connections.json"); }

std::string host_name() {
  if (auto v = platform::env_var("COMPUTERNAME"); v && !v->empty()) return *v;
  if (auto v = platform::env_var("HOSTNAME")) return *v;
  if (auto v = platform::system_host_name()) return *v;
  return "unknown";
}

}  // namespace pellox_connect::paths

/*
 * Builds the paths of the install and data trees from environment variables or platform fallbacks,
 * and decides which version strings may name a release folder. Release and executable paths hang
 * off install_root(), the JSON files off data_root() plus the product folder. The path builders
 * check nothing they are given, so check_release_name() comes before release_dir().
 */
#include "paths.hpp"

#include <fmt/format.h>

#include "platform/platform.hpp"

namespace pellox_connect::paths {

namespace {

constexpr std::string_view kProduct = "PelloxConnect";

std::filesystem::path data_file(std::string_view name) { return data_root() / kProduct / name; }

// Folds ASCII letters only; other bytes must match exactly, whatever the locale.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A name Windows opens as a device in any folder: the part before the first dot, blanks at its
// end dropped, is CON, PRN, AUX, NUL, CONIN$, CONOUT$, or COM or LPT with a digit 1 to 9 (or a
// superscript 1, 2 or 3), in any case.
bool device_name(std::string_view name) {
  // "nul.txt" and "nul .txt" both leave "nul"; without a dot the whole name is the stem.
  std::string_view stem = name.substr(0, name.find('.'));
  while (stem.ends_with(' ')) stem.remove_suffix(1);
  for (std::string_view fixed : {"con", "prn", "aux", "nul", "conin$", "conout$"})
    if (ascii_iequal(stem, fixed)) return true;
  // The length test guarantees something after the prefix, so plain "com" is no device.
  if (stem.size() < 4 || (!ascii_iequal(stem.substr(0, 3), "com") && !ascii_iequal(stem.substr(0, 3), "lpt")))
    return false;
  const std::string_view digit = stem.substr(3);
  // "com1" matches, "com0" and "com10" do not. The superscripts take two bytes in UTF-8, hence the
  // string comparison.
  return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\u00b9" || digit == "\u00b2" ||
         digit == "\u00b3";
}

}  // namespace

std::filesystem::path install_root() {
  auto base = platform::env_var("ProgramFiles");
  return (base ? platform::utf8_path(*base) : platform::program_files_fallback()) / kProduct;
}

// operator/ lets an absolute right-hand side replace the left, so `version` must have been checked
// already.
std::filesystem::path release_dir(std::string_view version) { return install_root() / "releases" / version; }

std::expected<void, std::string> check_release_name(std::string_view version) {
  // "." and ".." end in a dot too.
  bool usable = !version.empty() && !version.ends_with('.') && !version.ends_with(' ') && !device_name(version);
  for (std::size_t i = 0; i < version.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters,
    // refusing every non-ASCII version.
    const auto u = static_cast<unsigned char>(version[i]);
    if (u < 0x20 || u == 0x7f || std::string_view("/\\:<>\"|?*").find(version[i]) != std::string_view::npos)
      usable = false;
    // "rel~1" is refused; "rel~x" and a final "~" pass.
    if (version[i] == '~' && i + 1 < version.size() && version[i + 1] >= '0' && version[i + 1] <= '9') usable = false;
  }
  if (usable) return {};
  // {:?} quotes and escapes the version, so control characters stay visible in the message.
  return std::unexpected(fmt::format("version {:?} is not usable as a release folder name", version));
}

bool same_release(std::string_view a, std::string_view b) { return platform::same_entry_name(a, b); }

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

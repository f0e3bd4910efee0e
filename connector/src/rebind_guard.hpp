// Moving to another channel URL without losing the connector when the new URL does not work:
// rebind.json in the install root records the target. Unconfirmed, it gets three trial starts;
// an enrollment over the target itself makes it durable; a target that never enrolls is dropped
// for the configured URL. The operator's configuration is never changed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pellox_connect::rebind_guard {

inline constexpr uint32_t kTrialBudget = 3;

struct Marker {
  std::string target_url;
  bool confirmed = false;
  uint32_t attempts = 0;
  bool operator==(const Marker&) const = default;
};

struct UrlChoice {
  enum class Kind { Configured, Confirmed, Trial };
  Kind kind = Kind::Configured;
  std::string target_url;  // Confirmed and Trial
};

struct Peek {
  std::string target_url;
  bool confirmed = false;
  bool operator==(const Peek&) const = default;
};

// install_root / "rebind.json"
std::filesystem::path marker_path();

// The rules a rebind target must pass: the channel URL rules (strict unless `relaxed`), and a
// host the dialer reads the same way: a plain host name (letters, digits, '-', '.') or an IP
// address; percent-escapes and other characters are refused.
std::expected<void, std::string> check_target_url(std::string_view url, bool relaxed);

// An accepted rebind: the new target, unconfirmed, no attempts yet.
std::expected<void, std::string> record_target(const std::string& url);
// Every daemon start, after the configuration is loaded: which URL to dial.
UrlChoice on_boot();
// True when no trial is pending (no marker, or a confirmed one).
bool is_confirmed();
// After every accepted enrollment over `enrolled_url`: confirms the target only when that is the
// target itself. True when the target is confirmed (or there is none) afterwards, in memory at
// least: a confirmation that could not be written still holds for this process.
bool confirm(std::string_view enrolled_url);
std::optional<Peek> peek();

std::optional<Marker> read_marker(const std::filesystem::path& path);
std::expected<void, std::string> write_marker(const std::filesystem::path& path, const Marker& marker);
std::string encode_marker(const Marker& marker);

}  // namespace pellox_connect::rebind_guard

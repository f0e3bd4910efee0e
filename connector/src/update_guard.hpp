// The trial of a freshly self-updated executable: update.json in the install root names the
// version on trial and the one before it. Each start of that version counts a trial boot; one
// that enrolls clears the marker; one that lives 90 s resets the count; the start after three
// failed trial boots puts the previous executable back as `current`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace pellox_connect::update_guard {

inline constexpr uint32_t kTrialBudget = 3;

struct Marker {
  std::string pending_version;
  std::string previous_version;
  uint32_t trial_boots = 0;
  bool operator==(const Marker&) const = default;
};

enum class BootOutcome { Normal, OnTrial, RolledBack };

// install_root / "update.json"
std::filesystem::path marker_path();

// Before installing `target_version` as current: a fresh marker with no trial boots yet.
std::expected<void, std::string> arm(const std::string& target_version);
// First step of every daemon start.
BootOutcome on_boot();
// 90 s into a trial boot.
void mark_stable();
// After every accepted enrollment.
void confirm();

// Nothing when the file is missing, unreadable or corrupt (a corrupt one is logged and deleted;
// so is one naming a version that cannot be a release folder).
std::optional<Marker> read_marker(const std::filesystem::path& path);
std::expected<void, std::string> write_marker(const std::filesystem::path& path, const Marker& marker);
std::string encode_marker(const Marker& marker);

}  // namespace pellox_connect::update_guard

// The connection and filesystem maps pushed by the control plane, kept in the data folder's
// config.override.json until cleared; every configuration load takes them in place of the
// operator's maps.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "protocol/json.hpp"

namespace pellox_connect::local_config_guard {

namespace json = pellox_channel::protocol::json;

template <class T>
using Result = std::expected<T, std::string>;

// The file's content and a push: raw values, converted anew at every load. An absent map
// differs from an empty one.
struct LocalConfigOverride {
  std::optional<json::Object> connections;
  std::optional<json::Object> filesystems;
  bool operator==(const LocalConfigOverride&) const = default;
};

struct LoadedOverride {
  std::optional<config::ConnectionMap> connections;
  std::optional<config::FilesystemMap> filesystems;
  std::vector<config::SkippedMember> skipped_members;  // of `connections`
};

struct OverrideSummary {
  std::optional<std::size_t> connections;
  std::optional<std::size_t> filesystems;
  bool operator==(const OverrideSummary&) const = default;
};

// data_root / "PelloxConnect" / "config.override.json"
std::filesystem::path override_path();

// Nothing when there is no readable override; a corrupt one, or one whose entries no longer
// convert, is logged and deleted.
std::optional<LoadedOverride> load();
Result<void> validate_push(const std::optional<json::Object>& connections,
                           const std::optional<json::Object>& filesystems);
Result<void> apply_push(std::optional<json::Object> connections, std::optional<json::Object> filesystems);
// true: removed; false: nothing to remove.
Result<bool> clear();
std::optional<OverrideSummary> summary();

// The file format: read with the JSON reader's positioned errors, written two-space pretty.
Result<LocalConfigOverride> parse_override(std::string text);
std::string encode_override(const LocalConfigOverride& o);

}  // namespace pellox_connect::local_config_guard

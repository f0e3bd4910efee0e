// The guards' marker files (update.json, rebind.json in the install root): read whole, parsed
// as one record, written whole and atomically as two-space pretty JSON. Every change is one
// read-modify-write ending in one rename, taken in turn within the process (take_turn); the
// install root's daemon lock keeps a second daemon away.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/json.hpp"

namespace pellox_connect::marker_file {

namespace json = pellox_channel::protocol::json;

// Held across a marker's read, decision and write or removal. The daemon's tasks run on several
// threads: a trial reset racing the confirmation at enrollment would bring a cleared marker back,
// and a confirmation racing a rebind just recorded would put the old target back. One turn for
// both markers; nothing that holds it waits on another task.
[[nodiscard]] std::unique_lock<std::mutex> take_turn();

// The file's text; nothing on any read error (a missing file included).
std::optional<std::string> read_text(const std::filesystem::path& path);

// A marker that did not parse: WARN `message` {path, error} on `target`, then the file is
// deleted (a failed delete is ignored).
void discard_corrupt(const std::filesystem::path& path, std::string_view target, std::string_view message,
                     const std::string& error);

// The marker at `path` through `parse` (text to a json::Result<Marker>): nothing when the file
// cannot be read, or when it does not parse (then discarded as corrupt).
template <class Marker, class Parse>
std::optional<Marker> read(const std::filesystem::path& path, std::string_view target,
                           std::string_view corrupt_message, Parse&& parse) {
  auto text = read_text(path);
  if (!text) return std::nullopt;
  json::Result<Marker> m = parse(std::move(*text));
  if (!m) {
    discard_corrupt(path, target, corrupt_message, m.error());
    return std::nullopt;
  }
  return std::move(*m);
}

// Replaces the file through "<name>.tmp", file and folder flushed to disk, owner-only (the
// service and the operator both). The folder is not created. Errors: "create {}: {}", "write {}: {}", "fsync {}: {}", "rename {} -> {}: {}".
std::expected<void, std::string> write(const std::filesystem::path& path, std::string_view content);

// The positioned text of a member of the wrong type, as the reader reports it.
std::string type_error(json::ValueRef v, std::string_view expected);

}  // namespace pellox_connect::marker_file

// What the connector remembers across restarts (its identity and each job's last cursor), the
// state.json format, and the synchronous file work under the asynchronous store.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "protocol/cursor.hpp"
#include "protocol/json.hpp"
#include "protocol/uuid.hpp"

namespace pellox_connect::state {

namespace json = pellox_channel::protocol::json;
using pellox_channel::protocol::Cursor;
using pellox_channel::protocol::Uuid;

template <class T>
using Result = std::expected<T, std::string>;

using CursorMap = std::unordered_map<Uuid, Cursor>;

struct Persist {
  std::optional<Uuid> connector_id;
  std::optional<std::string> credential;
  CursorMap cursors;
  bool operator==(const Persist&) const = default;
};

// Two-space pretty JSON, members connector_id, credential, cursors; no final line break.
std::string encode_persist(const Persist& p);
// The member "cursors": the map from job id to cursor, in the map's order.
void serialize_persist_cursors(json::Writer& w, const CursorMap& cursors);
// The JSON reader's error text when the file is unparseable.
Result<Persist> decode_persist(std::string text);

enum class FileCondition {
  Missing,     // no such file: a first start
  Loaded,
  Unreadable,  // exists but could not be read
  Corrupt,     // read but not decodable (logged)
};

struct LoadedFile {
  Persist persist;
  FileCondition condition = FileCondition::Missing;
  std::string error;  // why the file could not be read (Unreadable)
};

// Blocking. Never fails: anything but a decodable file gives a fresh Persist.
LoadedFile read_state_file(const std::filesystem::path& path);

// Blocking atomic replace of the state file (created private: it holds the credential).
// Errors: "create {}: {}", "write {}: {}", "fsync {}: {}", "rename {} -> {}: {}".
Result<void> save(const std::filesystem::path& path, const Persist& p);

// Moves a file the store could not use out of the way before it is first replaced, so a stored
// credential is never destroyed silently: "<path>.corrupt-<unix seconds>". A file that has gone
// meanwhile is fine; a folder stays where it is.
Result<void> move_aside(const std::filesystem::path& path);

}  // namespace pellox_connect::state

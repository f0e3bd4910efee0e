/*
 * Turns a Persist into JSON text and back, and does the blocking file work that State runs on the
 * blocking pool. On load, read_state_file reads the bytes and decode_persist checks them against
 * kShape; the FileCondition it returns tells State whether the file is unusable. In that case
 * move_aside has to succeed before the first save, because save replaces whatever file is at the
 * path. Nothing here takes a lock: State's mutex keeps saves from overlapping.
 */
#include "state/persist.hpp"

#include <chrono>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "runtime/log.hpp"

namespace pellox_connect::state {

namespace {

using json::FieldSpec;
using json::Presence;
using json::Status;
using json::ValueRef;

constexpr std::string_view kLogTarget = "pellox_connect::state";

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// The position in this table is the field number that decode_persist tests: 0 connector_id, 1
// credential, 2 cursors. Reordering the entries means changing those tests too.
constexpr FieldSpec kFields[] = {
    {"connector_id", Presence::Optional}, {"credential", Presence::Optional}, {"cursors", Presence::Default}};
constexpr json::RecordShape kShape{"struct Persist", kFields};

std::string at(std::string text, ValueRef v) { return json::with_position(std::move(text), v.type_error_position()); }

Status read_cursors(CursorMap& out, ValueRef v) {
  if (!v.is_object()) return fail(at(json::invalid_type(v, "a map"), v));
  for (const json::Member m : v.members()) {
    auto id = Uuid::parse(m.key);
    if (!id) return fail(json::with_position("UUID parsing failed: " + id.error(), m.key_end()));
    auto cursor = pellox_channel::protocol::deserialize_cursor_json(m.value());
    if (!cursor) return fail(std::move(cursor.error()));
    // Two keys that parse to the same UUID leave one entry, the later one.
    out.insert_or_assign(*id, std::move(*cursor));
  }
  return {};
}

}  // namespace

// CursorMap is unordered, so equal Persists can encode to different texts; compare decoded values,
// not bytes.
void serialize_persist_cursors(json::Writer& w, const CursorMap& cursors) {
  w.begin_object();
  for (const auto& [job_id, cursor] : cursors) {
    w.key(job_id.to_string());
    pellox_channel::protocol::write_state_cursor(w, cursor);
  }
  w.end_object();
}

std::string encode_persist(const Persist& p) {
  std::string out;
  json::Writer w(out, true);
  w.begin_object();
  w.key("connector_id");
  // An absent value is written as null, which decode_persist reads back as absent.
  if (p.connector_id) {
    pellox_channel::protocol::write_uuid(w, *p.connector_id);
  } else {
    w.null();
  }
  w.key("credential");
  if (p.credential) {
    w.string(*p.credential);
  } else {
    w.null();
  }
  w.key("cursors");
  serialize_persist_cursors(w, p.cursors);
  w.end_object();
  return out;
}

Result<Persist> decode_persist(std::string text) {
  auto doc = json::Document::parse(std::move(text));
  if (!doc) return fail(std::move(doc.error()));
  Persist p;
  auto st = json::read_record(doc->root(), kShape, [&](std::size_t field, ValueRef v) -> Status {
    // Cursors are handled before the null test, so a null there is a type error, while a null
    // connector_id or credential just leaves its optional empty.
    if (field == 2) return read_cursors(p.cursors, v);
    if (v.is_null()) return {};
    if (field == 0) {
      auto id = pellox_channel::protocol::read_uuid(v);
      if (!id) return fail(at(std::move(id.error()), v));
      p.connector_id = *id;
      return {};
    }
    if (!v.is_string()) return fail(at(json::invalid_type(v, "a string"), v));
    p.credential = std::string(v.as_string());
    return {};
  }, json::Mode::Positioned);
  if (!st) return fail(std::move(st.error()));
  return p;
}

LoadedFile read_state_file(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) {
    if (bytes.error().not_found()) return {{}, FileCondition::Missing, {}};
    return {{}, FileCondition::Unreadable, bytes.error().message};
  }
  auto p = decode_persist(std::move(*bytes));
  if (!p) {
    pellox_channel::log::warn(kLogTarget, "state file unparseable; starting fresh", {{"error", p.error()}});
    return {{}, FileCondition::Corrupt, {}};
  }
  return {std::move(*p), FileCondition::Loaded, {}};
}

Result<void> save(const std::filesystem::path& path, const Persist& p) {
  return platform::replace_file(path, encode_persist(p), platform::Access::Private);
}

Result<void> move_aside(const std::filesystem::path& path) {
  // A folder at the state path (a misconfigured path, perhaps the data folder itself) is never
  // moved; the save then fails on it instead.
  std::error_code ec;
  // The overload with ec does not throw. If the path cannot be examined it gives false, and the
  // rename below then reports the real reason or finds the file gone.
  if (std::filesystem::is_directory(path, ec)) return {};
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
  auto aside = path;
  // Appends to the file name without a separator: state.json becomes state.json.corrupt-1700000000
  // in the same folder.
  aside += fmt::format(".corrupt-{}", secs);
  auto r = platform::rename_file(path, aside);
  if (!r) {
    if (r.error().not_found()) return {};
    return fail(fmt::format("rename {} -> {}: {}", platform::path_text(path), platform::path_text(aside),
                            r.error().message));
  }
  pellox_channel::log::warn(kLogTarget, "unusable state file moved aside",
                            {{"path", platform::path_text(path)}, {"moved_to", platform::path_text(aside)}});
  return {};
}

}  // namespace pellox_connect::state

/*
 * Stores one set of pushed maps as raw JSON in a single file, and turns it into typed maps when
 * read. A push is converted once as a check and the result is thrown away; the raw values are
 * written, and load() converts them again. The file is the only state kept here, so each call
 * reads it afresh. load() deletes content it cannot parse or convert, whereas summary() only looks
 * and leaves the file alone.
 */
#include "config/local_config_guard.hpp"

#include <fmt/format.h>

#include "paths.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "runtime/log.hpp"

namespace pellox_connect::local_config_guard {

namespace {

using json::FieldSpec;
using json::Presence;
using json::Status;
using json::ValueRef;

constexpr std::string_view kLogTarget = "pellox_connect::local_config_guard";
constexpr std::string_view kNoLongerParses =
    "local-config override no longer parses; deleting and falling back to operator config";

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Order matters: parse_override tells the two maps apart by field index, 0 being connections.
constexpr FieldSpec kFields[] = {{"connections", Presence::OptionalDefault}, {"filesystems", Presence::OptionalDefault}};
constexpr json::RecordShape kShape{"struct Marker", kFields};

// An explicit null ends up the same as a missing key, an empty slot, while {} gives a present map
// with no entries. Any other type is an error carrying its position in the text.
Status read_map(std::optional<json::Object>& slot, ValueRef v) {
  if (v.is_null()) {
    slot.reset();
    return {};
  }
  if (!v.is_object()) return fail(json::with_position(json::invalid_type(v, "a map"), v.type_error_position()));
  slot = std::get<json::Object>(json::Value::from(v).v);
  return {};
}

// Converts each entry (fn(name, value)) in stored order; the first failure names its entry.
template <class Map, class Convert>
Result<Map> convert(const json::Object& entries, Convert&& fn, std::string_view prefix) {
  Map out;
  for (const auto& [name, value] : entries) {
    auto r = fn(name, value);
    // With prefix "connections." and an entry "main" the text reads "connections.main: ...".
    // load() passes an empty prefix and gets "main: ...".
    if (!r) return fail(fmt::format("{}{}: {}", prefix, name, r.error()));
    out.insert_or_assign(name, std::move(*r));
  }
  return out;
}

// Drops the names of skipped members, since a validation needs only success or failure.
Result<config::Connection> to_connection(const std::string&, const json::Value& v) {
  return config::connection_from_value(v);
}
Result<config::FilesystemRoot> to_root(const std::string&, const json::Value& v) {
  return config::filesystem_root_from_value(v);
}

void discard(const std::filesystem::path& path, std::string_view message, const std::string& error) {
  pellox_channel::log::warn(kLogTarget, message, {{"path", platform::path_text(path)}, {"error", error}});
  (void)platform::remove_file(path);  // a file that cannot be deleted is met again next time
}

}  // namespace

std::filesystem::path override_path() { return paths::data_root() / "PelloxConnect" / "config.override.json"; }

Result<LocalConfigOverride> parse_override(std::string text) {
  auto doc = json::Document::parse(std::move(text));
  if (!doc) return fail(std::move(doc.error()));
  LocalConfigOverride o;
  auto st = json::read_record(doc->root(), kShape, [&](std::size_t field, ValueRef v) -> Status {
    return read_map(field == 0 ? o.connections : o.filesystems, v);
  }, json::Mode::Positioned);
  if (!st) return fail(std::move(st.error()));
  return o;
}

// An absent map writes no key and an empty one writes {}, so parse_override gets the same
// distinction back.
std::string encode_override(const LocalConfigOverride& o) {
  std::string out;
  json::Writer w(out, true);
  w.begin_object();
  if (o.connections) {
    w.key("connections");
    w.value(json::Value{*o.connections});
  }
  if (o.filesystems) {
    w.key("filesystems");
    w.value(json::Value{*o.filesystems});
  }
  w.end_object();
  return out;
}

// All or nothing: one entry that fails to convert discards the whole file, including a map that
// converted well. A file holding just {} still yields a value, with both maps absent.
std::optional<LoadedOverride> load() {
  const auto path = override_path();
  // Bytes, not text: content that is not UTF-8 is a corrupt override, dropped like any other.
  auto text = platform::read_file(path);
  // A failed read returns without logging or deleting.
  if (!text) return std::nullopt;
  auto parsed = parse_override(std::move(*text));
  if (!parsed) {
    discard(path, "ignoring corrupt local-config override", parsed.error());
    return std::nullopt;
  }
  LoadedOverride loaded;
  if (parsed->connections) {
    std::vector<config::SkippedMember> skipped;
    // Does the work of to_connection but also pairs each skipped member with its connection's
    // name.
    const auto naming_skipped = [&](const std::string& name, const json::Value& v) {
      std::vector<std::string> members;
      auto c = config::connection_from_value(v, &members);
      for (auto& m : members) skipped.push_back({name, std::move(m)});
      return c;
    };
    auto map = convert<config::ConnectionMap>(*parsed->connections, naming_skipped, "");
    if (!map) {
      discard(path, kNoLongerParses, map.error());
      return std::nullopt;
    }
    loaded.connections = std::move(*map);
    loaded.skipped_members = std::move(skipped);
  }
  if (parsed->filesystems) {
    auto map = convert<config::FilesystemMap>(*parsed->filesystems, to_root, "");
    if (!map) {
      discard(path, kNoLongerParses, map.error());
      return std::nullopt;
    }
    loaded.filesystems = std::move(*map);
  }
  return loaded;
}

// Connections are checked first and the first failure ends the check, so a push with several bad
// entries reports one.
Result<void> validate_push(const std::optional<json::Object>& connections,
                           const std::optional<json::Object>& filesystems) {
  if (connections) {
    auto r = convert<config::ConnectionMap>(*connections, to_connection, "connections.");
    if (!r) return fail(std::move(r.error()));
  }
  if (filesystems) {
    auto r = convert<config::FilesystemMap>(*filesystems, to_root, "filesystems.");
    if (!r) return fail(std::move(r.error()));
  }
  return {};
}

// The file is replaced, not merged: a push with only filesystems drops connections stored earlier.
// An empty map counts as carried.
Result<void> apply_push(std::optional<json::Object> connections, std::optional<json::Object> filesystems) {
  if (!connections && !filesystems) return fail("push carries neither connections nor filesystems");
  // Must come before the write, as load() would delete a file whose entries do not convert, and
  // before the moves below empty the arguments.
  if (auto r = validate_push(connections, filesystems); !r) return r;
  const LocalConfigOverride o{std::move(connections), std::move(filesystems)};
  // Entries may carry connection passwords.
  return platform::replace_file(override_path(), encode_override(o), platform::Access::Private);
}

// Never parses the file, so a corrupt override can be cleared too.
Result<bool> clear() {
  const auto path = override_path();
  if (!platform::has_metadata(path)) return false;
  if (auto r = platform::remove_file(path); !r) {
    return fail(fmt::format("remove {}: {}", platform::path_text(path), r.error().message));
  }
  return true;
}

// Counts raw entries without converting them, so it may count ones load() would reject. An empty
// map gives 0, an absent one no count.
std::optional<OverrideSummary> summary() {
  auto text = platform::read_file(override_path());
  if (!text) return std::nullopt;
  auto parsed = parse_override(std::move(*text));
  if (!parsed) return std::nullopt;
  OverrideSummary s;
  if (parsed->connections) s.connections = parsed->connections->size();
  if (parsed->filesystems) s.filesystems = parsed->filesystems->size();
  return s;
}

}  // namespace pellox_connect::local_config_guard

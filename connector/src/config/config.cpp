/*
 * Builds the effective configuration from environment variables, JSON files, built-in paths and a
 * local override. JSON text is parsed to a document, and one small reader per type walks it
 * through the shared record and tag decoders, returning either a value or an error text. The
 * readers take a mode that says whether errors carry a position: file text does, values handed
 * over already parsed do not. load() ties it together: it reads the main file first, settles each
 * setting by precedence, applies the override after the connection sources, and checks the j4
 * section at the end.
 */
#include "config/config.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>

#include "config/local_config_guard.hpp"
#include "paths.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "runtime/log.hpp"
#include "text/unicode_space.hpp"

namespace pellox_connect::config {

namespace {

using json::FieldSpec;
using json::Mode;
using json::Presence;
using json::RecordShape;
using json::Status;
using json::ValueRef;

constexpr std::string_view kLogTarget = "pellox_connect::config";

// Converts to a Result of any type, so each reader can return it whatever it decodes.
std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Errors raised by our own field readers: positioned where the reader stood on the value.
std::string placed(std::string text, ValueRef v, Mode mode) {
  // In Content mode the text passes through unchanged, as there is no file position to name.
  return mode == Mode::Positioned ? json::with_position(std::move(text), v.type_error_position()) : text;
}

Result<std::string> read_text(ValueRef v, Mode mode) {
  if (!v.is_string()) return fail(placed(json::invalid_type(v, "a string"), v, mode));
  return std::string(v.as_string());
}

Result<std::filesystem::path> read_path(ValueRef v, Mode mode) {
  if (!v.is_string()) return fail(placed(json::invalid_type(v, "path string"), v, mode));
  return platform::utf8_path(v.as_string());
}

// ----- Connection -----------------------------------------------------------------------------

constexpr std::string_view kEngines[] = {"postgres", "sql_server", "mysql"};
// The tag's index in kEngines is cast straight to Engine, so the list and the enumerators must
// keep the same order.
constexpr json::TaggedShape kConnectionShape{"internally tagged enum Connection", "kind", kEngines, true};
constexpr FieldSpec kDsnQuery[] = {{"dsn", Presence::Required}, {"query", Presence::Default}};
constexpr FieldSpec kDsnAuthQuery[] = {
    {"dsn", Presence::Required}, {"auth", Presence::Default}, {"query", Presence::Default}};
constexpr RecordShape kPostgres{"struct variant Connection::Postgres", kDsnQuery};
constexpr RecordShape kSqlServer{"struct variant Connection::SqlServer", kDsnAuthQuery};
constexpr RecordShape kMySql{"struct variant Connection::MySql", kDsnQuery};

// In the order of QueryAccess: access_named casts the index of the match, so "write", found at 2,
// becomes the enumerator with value 2.
constexpr std::string_view kAccess[] = {"none", "read", "write"};

Result<QueryAccess> access_named(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kAccess); ++i) {
    if (name == kAccess[i]) return static_cast<QueryAccess>(i);
  }
  return fail(json::unknown_variant(name, kAccess));
}

// A unit enumeration read from set-aside members: a string, or a one-member map whose value is null.
Result<QueryAccess> read_query_access(ValueRef v) {
  if (v.is_string()) return access_named(v.as_string());
  if (!v.is_object()) return fail(json::invalid_type(v, "string or map"));
  if (v.size() != 1) return fail(json::invalid_value("map", "map with a single key"));
  // The size check above guarantees that there is a first member.
  const json::Member m = *v.members().begin();
  auto access = access_named(m.key);
  // The name is judged before the value: {"bogus": 1} is reported as an unknown variant, {"read":
  // 1} as a wrong type, and {"read": null} means the same as "read".
  if (access && !m.value().is_null()) return fail(json::invalid_type(m.value(), "unit"));
  return access;
}

// In the order of SqlServerAuth::Mode, as read_auth casts the index.
constexpr std::string_view kAuthModes[] = {"sql", "integrated", "windows"};
constexpr json::TaggedShape kAuthShape{"internally tagged enum SqlServerAuth", "mode", kAuthModes};
// The modes that take no fields, "sql" and "integrated", are read with this empty shape.
constexpr RecordShape kAuthUnit{"unit variant", {}};
constexpr FieldSpec kWindowsFields[] = {{"user", Presence::Required}, {"password", Presence::Required}};
constexpr RecordShape kAuthWindows{"struct variant SqlServerAuth::Windows", kWindowsFields};

Result<SqlServerAuth> read_auth(ValueRef v) {
  auto tag = json::read_tag(v, kAuthShape);
  if (!tag) return fail(std::move(tag.error()));
  SqlServerAuth auth;
  auth.mode = static_cast<SqlServerAuth::Mode>(tag->variant);
  const bool windows = auth.mode == SqlServerAuth::Mode::Windows;
  // The field number is the index in kWindowsFields: 0 is user, 1 is password. Reordering that
  // table without changing the test below would swap the two.
  auto st = json::read_record(tag->body, windows ? kAuthWindows : kAuthUnit, [&](std::size_t field, ValueRef f) -> Status {
    auto text = read_text(f, Mode::Content);
    if (!text) return fail(std::move(text.error()));
    (field == 0 ? auth.user : auth.password) = std::move(*text);
    return {};
  });
  if (!st) return fail(std::move(st.error()));
  return auth;
}

// Every key a connection of any kind reads.
constexpr std::string_view kConnectionKeys[] = {"kind", "dsn", "query", "auth"};

// The key `name` differs from only by letter case, '-' or '_' ("Query", "D-S-N"), if any.
std::optional<std::string_view> resembled_key(std::string_view name) {
  // Lowers ASCII letters only and drops '-' and '_', so "D-S-N" and "dsn_" both fold to "dsn".
  // Other bytes stay as they are.
  const auto fold = [](std::string_view s) {
    std::string out;
    for (char ch : s) {
      if (ch == '-' || ch == '_') continue;
      out += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    }
    return out;
  };
  const std::string folded = fold(name);
  for (std::string_view key : kConnectionKeys)
    if (name != key && folded == fold(key)) return key;
  return std::nullopt;
}

// A connection is decoded from its set-aside members, so its errors never carry a position.
// Members no key of its kind reads are skipped (and named in `skipped`); one that is a key but
// for its spelling is refused, as skipping it would quietly change what the connection allows
// ("Query": "none" read as the default, read access).
Result<Connection> read_connection(ValueRef v, std::vector<std::string>* skipped) {
  // Runs before the tag is read, so "Kind" gets the spelling hint and not an error about a missing
  // tag. Keys of every kind count here: "Auth" is refused on a Postgres connection too, while the
  // exact "auth" there is merely skipped. A value that is no object is left to read_tag, which
  // reports it.
  if (v.is_object()) {
    for (const json::Member m : v.members()) {
      if (auto key = resembled_key(m.key)) {
        return fail(fmt::format("unknown field `{}`, did you mean `{}`? (keys are matched exactly; this one would "
                                "be skipped)",
                                m.key, *key));
      }
    }
  }
  auto tag = json::read_tag(v, kConnectionShape);
  if (!tag) return fail(std::move(tag.error()));
  Connection c;
  c.engine = static_cast<Engine>(tag->variant);
  const RecordShape& shape = c.engine == Engine::Postgres ? kPostgres : c.engine == Engine::SqlServer ? kSqlServer : kMySql;
  auto st = json::read_record(tag->body, shape, [&](std::size_t field, ValueRef f) -> Status {
    // Chosen by name and not by index, because the shapes differ: field 1 is query for Postgres
    // and MySQL but auth for SQL Server.
    const std::string_view name = shape.fields[field].name;
    if (name == "dsn") {
      auto dsn = read_text(f, Mode::Content);
      if (!dsn) return fail(std::move(dsn.error()));
      c.dsn = std::move(*dsn);
    } else if (name == "query") {
      auto q = read_query_access(f);
      if (!q) return fail(std::move(q.error()));
      c.query = *q;
    } else {
      auto a = read_auth(f);
      if (!a) return fail(std::move(a.error()));
      c.auth = std::move(*a);
    }
    return {};
  });
  if (!st) return fail(std::move(st.error()));
  // Reached only once the connection has decoded, so a refused one adds nothing to the list. The
  // tag key is passed over by hand, since it is not among the shape's fields.
  if (skipped && v.is_object()) {
    for (const json::Member m : v.members()) {
      if (m.key == kConnectionShape.tag_key) continue;
      bool known = false;
      for (const FieldSpec& f : shape.fields) known = known || f.name == m.key;
      // A member written twice in the object is named once.
      if (!known && std::find(skipped->begin(), skipped->end(), m.key) == skipped->end()) skipped->emplace_back(m.key);
    }
  }
  return c;
}

// From file text: the reader stands past the end of the connection's value.
Result<ConnectionMap> read_connection_map(ValueRef v, std::vector<SkippedMember>* skipped) {
  if (!v.is_object()) return fail(placed(json::invalid_type(v, "a map"), v, Mode::Positioned));
  ConnectionMap out;
  std::map<std::string, std::vector<std::string>> skipped_by_name;  // a name given twice: its last value
  for (const json::Member m : v.members()) {
    std::vector<std::string> members;
    auto c = read_connection(m.value(), &members);
    if (!c) return fail(json::with_position(std::move(c.error()), m.value().end()));
    // When a name is repeated the last value wins, but each earlier one must still decode, as its
    // error returns at once.
    out.insert_or_assign(std::string(m.key), std::move(*c));
    // Replaced even by an empty list. If "db" is given twice and only the first has a stray
    // member, nothing is reported, as that first value is no longer in the map.
    skipped_by_name.insert_or_assign(std::string(m.key), std::move(members));
  }
  // The caller's list is touched only after the whole map has decoded. Entries come out in order
  // of connection name, as std::map iterates by key.
  if (skipped) {
    for (auto& [name, members] : skipped_by_name)
      for (auto& member : members) skipped->push_back({name, std::move(member)});
  }
  return out;
}

// ----- FilesystemRoot -------------------------------------------------------------------------

constexpr FieldSpec kRootFields[] = {{"path", Presence::Required}};
constexpr RecordShape kRootShape{"struct FilesystemRoot", kRootFields, true};

Result<FilesystemRoot> read_root(ValueRef v, Mode mode) {
  FilesystemRoot root;
  // The index is ignored because the shape has a single field.
  const auto on_path = [&](std::size_t, ValueRef f) -> Status {
    auto p = read_path(f, mode);
    if (!p) return fail(std::move(p.error()));
    root.path = std::move(*p);
    return {};
  };
  // A parsed value's array form reads its one element, then refuses the rest.
  if (mode == Mode::Content && v.is_array() && v.size() > 1) {
    // The element is decoded before the length is refused, so [1, 2] complains about the type of
    // 1, while ["/a", "/b"] complains about a length of 2.
    if (auto st = on_path(0, *v.items().begin()); !st) return fail(std::move(st.error()));
    return fail(json::invalid_length(v.size(), "fewer elements in array"));
  }
  auto st = json::read_record(v, kRootShape, on_path, mode);
  if (!st) return fail(std::move(st.error()));
  return root;
}

// A repeated name keeps its last root. Unlike connections, the position is added by read_root
// itself, at the value that failed, so the error is passed on as it is.
Result<FilesystemMap> read_root_map(ValueRef v) {
  if (!v.is_object()) return fail(placed(json::invalid_type(v, "a map"), v, Mode::Positioned));
  FilesystemMap out;
  for (const json::Member m : v.members()) {
    auto r = read_root(m.value(), Mode::Positioned);
    if (!r) return fail(std::move(r.error()));
    out.insert_or_assign(std::string(m.key), std::move(*r));
  }
  return out;
}

// ----- J4Config -------------------------------------------------------------------------------

constexpr FieldSpec kJ4Fields[] = {
    {"base_path", Presence::OptionalDefault}, {"engine_bin", Presence::OptionalDefault},
    {"listen", Presence::OptionalDefault},    {"token", Presence::OptionalDefault},
    {"tunnel", Presence::Default},            {"env", Presence::Default}};
constexpr RecordShape kJ4Shape{"struct J4Config", kJ4Fields, true};

// Takes an IP address and a port, never a host name. "[::1]:8080" splits at its last colon into
// "[::1]" and "8080", and the brackets are then removed. An IPv6 address without brackets falls
// through to the IPv4 parser and is refused, as is "localhost:80".
bool is_socket_address(std::string_view s) {
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = s.substr(0, colon);
  const std::string_view port = s.substr(colon + 1);
  // At most five digits, so n stays at or below 99999 and cannot overflow before the range check.
  if (port.empty() || port.size() > 5) return false;
  unsigned long n = 0;
  for (char ch : port) {
    if (ch < '0' || ch > '9') return false;
    n = n * 10 + static_cast<unsigned long>(ch - '0');
  }
  // 65535 passes and 65536 does not; port 0 is accepted.
  if (n > 65535) return false;
  // The address by RFC 3986's grammar, not by the system's parser: Windows' also takes "1.2.3",
  // "127.1", "010.0.0.1" (as octal) and "[::1]:80" for an address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    // A zone ("%eth0", "%3") is taken as written, as it always was.
    return bool(boost::urls::parse_ipv6_address(host.substr(0, host.find('%'))));
  }
  return bool(boost::urls::parse_ipv4_address(host));
}

// kJ4Fields by name (see ConfigKey).
enum class J4Key : std::size_t { BasePath, EngineBin, Listen, Token, Tunnel, Env };
static_assert(std::size(kJ4Fields) == static_cast<std::size_t>(J4Key::Env) + 1);

Result<J4Config> read_j4(ValueRef v) {
  J4Config j4;
  auto st = json::read_record(v, kJ4Shape, [&](std::size_t field, ValueRef f) -> Status {
    // The first four keys are the optional ones, for which null means unset. A null tunnel or env
    // goes on to its own type check and is refused. The 4 depends on the order of kJ4Fields.
    if (field < 4 && f.is_null()) return {};
    switch (static_cast<J4Key>(field)) {
      case J4Key::BasePath:
      case J4Key::EngineBin: {
        // Both path keys share this branch; the field number, 0 for base_path, picks the target
        // below.
        auto p = read_path(f, Mode::Positioned);
        if (!p) return fail(std::move(p.error()));
        (field == 0 ? j4.base_path : j4.engine_bin) = std::move(*p);
        return {};
      }
      case J4Key::Listen:
        if (!f.is_string()) return fail(placed(json::invalid_type(f, "socket address"), f, Mode::Positioned));
        if (!is_socket_address(f.as_string())) return fail(placed("invalid socket address syntax", f, Mode::Positioned));
        // The address is only checked here and kept as written, so whoever uses it has to parse it
        // again.
        j4.listen = std::string(f.as_string());
        return {};
      case J4Key::Token: {
        auto t = read_text(f, Mode::Positioned);
        if (!t) return fail(std::move(t.error()));
        j4.token = std::move(*t);
        return {};
      }
      case J4Key::Tunnel: {
        if (f.kind() != json::Kind::Bool) return fail(placed(json::invalid_type(f, "a boolean"), f, Mode::Positioned));
        j4.tunnel = f.as_bool();
        return {};
      }
      case J4Key::Env: {
        if (!f.is_object()) return fail(placed(json::invalid_type(f, "a map"), f, Mode::Positioned));
        // Emptied first, so that should the key be handed over more than once, the last map
        // replaces the earlier one and does not merge with it.
        j4.env.clear();
        for (const json::Member m : f.members()) {
          auto t = read_text(m.value(), Mode::Positioned);
          if (!t) return fail(std::move(t.error()));
          // Within one map a repeated variable keeps its last value. Values must be strings: a
          // bare number is refused, not converted.
          j4.env.insert_or_assign(std::string(m.key), std::move(*t));
        }
        return {};
      }
    }
    return {};  // not reached: read_record passes only the indices of kJ4Fields
  }, Mode::Positioned);
  if (!st) return fail(std::move(st.error()));
  return j4;
}

// ----- ConfigFile -----------------------------------------------------------------------------

constexpr FieldSpec kConfigFields[] = {
    {"url", Presence::Optional},         {"enrollment_token", Presence::Optional},
    {"state_path", Presence::Optional},  {"connections_path", Presence::Optional},
    {"connections", Presence::Optional}, {"filesystems", Presence::Optional},
    {"features", Presence::Optional},    {"j4", Presence::Optional}};
constexpr RecordShape kConfigShape{"struct ConfigFile", kConfigFields, true};
// kConfigFields by name: a key added there and not here fails the assertion, and one added
// here and not to the switch below is named by the compiler.
enum class ConfigKey : std::size_t { Url, EnrollmentToken, StatePath, ConnectionsPath, Connections, Filesystems, Features, J4 };
static_assert(std::size(kConfigFields) == static_cast<std::size_t>(ConfigKey::J4) + 1);

// Moves a decoded value into its slot, or passes the error on and leaves the slot as it was. This
// lets each case of the switch below be a single return.
template <class T>
Status store(std::optional<T>& slot, Result<T> r) {
  if (!r) return fail(std::move(r.error()));
  slot = std::move(*r);
  return {};
}

// The caller has already made sure that the value is an array.
Result<std::vector<std::string>> read_features(ValueRef v) {
  return json::read_list(v, [](ValueRef e) { return read_text(e, Mode::Positioned); });
}

Result<ConfigFile> read_config_file(ValueRef root) {
  ConfigFile file;
  auto st = json::read_record(root, kConfigShape, [&](std::size_t field, ValueRef f) -> Status {
    // Null counts as absent for every top-level key. A file with "connections": null and a
    // connections_path therefore does not trip the check in load() against setting both.
    if (f.is_null()) return {};
    switch (static_cast<ConfigKey>(field)) {
      case ConfigKey::Url: return store(file.url, read_text(f, Mode::Positioned));
      case ConfigKey::EnrollmentToken: return store(file.enrollment_token, read_text(f, Mode::Positioned));
      case ConfigKey::StatePath: return store(file.state_path, read_path(f, Mode::Positioned));
      case ConfigKey::ConnectionsPath: return store(file.connections_path, read_path(f, Mode::Positioned));
      case ConfigKey::Connections:
        // read_connection_map appends, so the list is emptied first to match the map stored with
        // it.
        file.skipped_members.clear();
        return store(file.connections, read_connection_map(f, &file.skipped_members));
      case ConfigKey::Filesystems: return store(file.filesystems, read_root_map(f));
      case ConfigKey::Features:
        if (!f.is_array()) return fail(placed(json::invalid_type(f, "a sequence"), f, Mode::Positioned));
        return store(file.features, read_features(f));
      case ConfigKey::J4: return store(file.j4, read_j4(f));
    }
    return {};  // not reached: read_record passes only the indices of kConfigFields
  }, Mode::Positioned);
  if (!st) return fail(std::move(st.error()));
  return file;
}

// A parsed value goes back through the reader so both entry points share one decoder.
Result<json::Document> reparse(const json::Value& v) { return json::Document::parse(json::to_compact(v)); }

// The layout takes the path first and the cause second. fmt::runtime turns off the compile-time
// check of the format string, so a layout with a third placeholder would throw when the error is
// reported.
std::unexpected<std::string> fail_at(std::string_view layout, const std::filesystem::path& p, const std::string& cause) {
  return fail(fmt::format(fmt::runtime(layout), platform::path_text(p), cause));
}

// An empty string counts as blank, as does one made only of Unicode spaces.
bool is_blank(std::string_view s) { return pellox_channel::text::trim_unicode_space(s).empty(); }

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A whole file's text: the value is decoded before the text after it is looked at, so an error
// inside the value wins over trailing characters. Editors on Windows (PowerShell 5.1's UTF8,
// older Notepad) start a file with a byte order mark: it is no part of the value.
template <class Decode>
auto decode_file(std::string text, Decode&& decode) -> decltype(decode(ValueRef{})) {
  if (text.starts_with(kByteOrderMark)) text.erase(0, kByteOrderMark.size());
  json::ParseOptions options;
  options.defer_trailing = true;
  auto doc = json::Document::parse(std::move(text), options);
  if (!doc) return fail(std::move(doc.error()));
  // The document ends with this call, so the decoded value has to own its text; the readers copy
  // each string out for that reason.
  auto decoded = decode(doc->root());
  if (!decoded) return decoded;
  if (auto rest = doc->trailing(); !rest) return fail(std::move(rest.error()));
  return decoded;
}

}  // namespace

Result<ConfigFile> parse_config_file(std::string text) {
  return decode_file(std::move(text), read_config_file);
}

Result<ConnectionMap> parse_connections(std::string text, std::vector<SkippedMember>* skipped) {
  // Collected apart and appended only on success. A failed parse leaves the caller's list alone,
  // and a good one adds to what is already there.
  std::vector<SkippedMember> found;
  auto map = decode_file(std::move(text), [&](ValueRef v) { return read_connection_map(v, &found); });
  if (map && skipped) skipped->insert(skipped->end(), found.begin(), found.end());
  return map;
}

Result<Connection> connection_from_value(const json::Value& v, std::vector<std::string>* skipped) {
  auto doc = reparse(v);
  if (!doc) return fail(std::move(doc.error()));
  // No position is added: it would point into the compact text made by reparse, which the user
  // never wrote.
  return read_connection(doc->root(), skipped);
}

Result<FilesystemRoot> filesystem_root_from_value(const json::Value& v) {
  auto doc = reparse(v);
  if (!doc) return fail(std::move(doc.error()));
  // Content mode, as any position would refer to the re-serialised text.
  return read_root(doc->root(), Mode::Content);
}

// Failing to read and failing to parse give different messages, both with the path. `skipped` may
// be null.
Result<ConnectionMap> read_connections_file(const std::filesystem::path& path, std::vector<SkippedMember>* skipped) {
  auto text = platform::read_text_file(path);
  if (!text) return fail_at("read connections file '{}': {}", path, text.error().message);
  auto map = parse_connections(std::move(*text), skipped);
  if (!map) return fail_at("parse connections file '{}': {}", path, map.error());
  return map;
}

// Splits at commas, trims each piece and drops the empty ones: " a, ,b," gives "a" and "b". Order
// and duplicates are kept.
std::vector<std::string> parse_features(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t start = 0;;) {
    const std::size_t comma = text.find(',', start);
    const std::size_t len = comma == std::string_view::npos ? std::string_view::npos : comma - start;
    const std::string_view name = pellox_channel::text::trim_unicode_space(text.substr(start, len));
    if (!name.empty()) out.emplace_back(name);
    if (comma == std::string_view::npos) break;
    // After a trailing comma start equals the text's size, which substr still accepts; the last
    // piece is then empty and dropped.
    start = comma + 1;
  }
  return out;
}

Result<Config> load() {
  const auto config_env = platform::env_var("PELLOX_CONNECT_CONFIG");
  const std::filesystem::path config_path = config_env ? platform::utf8_path(*config_env) : paths::config_json();
  ConfigFile file;
  // A missing file is an error only if the environment named it. Without the default file the load
  // goes on with an empty ConfigFile, and the url must then come from the environment.
  if (!platform::has_metadata(config_path)) {
    if (config_env) return fail("config file not found: " + platform::path_text(config_path));
  } else {
    auto text = platform::read_text_file(config_path);
    if (!text) return fail_at("read config file '{}': {}", config_path, text.error().message);
    auto parsed = parse_config_file(std::move(*text));
    if (!parsed) return fail_at("parse config file '{}': {}", config_path, parsed.error());
    file = std::move(*parsed);
  }

  Config cfg;
  // Recorded even if the file does not exist.
  cfg.own_files.push_back(config_path);
  if (auto url = platform::env_var("PELLOX_CONNECT_URL")) {
    cfg.url = std::move(*url);
  } else if (file.url) {
    cfg.url = std::move(*file.url);
  } else {
    // Unlike state_path, the url has no built-in default to fall back on.
    return fail("PELLOX_CONNECT_URL not set and no `url` in config file");
  }

  if (auto token = platform::env_var("PELLOX_CONNECT_ENROLLMENT_TOKEN")) {
    cfg.enrollment_token = std::move(*token);
  } else {
    // May stay empty; a missing token is not an error here.
    cfg.enrollment_token = std::move(file.enrollment_token);
  }

  if (auto state = platform::env_var("PELLOX_CONNECT_STATE_PATH")) {
    cfg.state_path = platform::utf8_path(*state);
  } else {
    cfg.state_path = file.state_path ? std::move(*file.state_path) : paths::state_json();
  }
  cfg.own_files.push_back(cfg.state_path);

  // Checked before the environment is consulted, so the conflict is refused even when
  // PELLOX_CONNECT_CONNECTIONS_PATH would replace both.
  if (file.connections && file.connections_path) {
    return fail(
        "config file sets both `connections` (inline) and `connections_path`; keep exactly one \xE2\x80\x94 move "
        "the map into config.json and drop `connections_path`");
  }
  // The first source present supplies the whole map and nothing is merged: the environment's path,
  // then connections_path, then the inline map, then the default file. With none of them the map
  // stays empty, which is no error.
  if (auto env_path = platform::env_var("PELLOX_CONNECT_CONNECTIONS_PATH")) {
    cfg.own_files.emplace_back(platform::utf8_path(*env_path));
    auto map = read_connections_file(platform::utf8_path(*env_path), &cfg.skipped_members);
    if (!map) return fail(std::move(map.error()));
    cfg.connections = std::move(*map);
  } else if (file.connections_path) {
    cfg.own_files.push_back(*file.connections_path);
    auto map = read_connections_file(*file.connections_path, &cfg.skipped_members);
    if (!map) return fail(std::move(map.error()));
    cfg.connections = std::move(*map);
  } else if (file.connections) {
    cfg.connections = std::move(*file.connections);
    cfg.skipped_members = std::move(file.skipped_members);
  } else if (const auto fallback = paths::connections_json(); platform::has_metadata(fallback)) {
    // The default file is used only if it exists, whereas a path that was named explicitly and is
    // missing fails in the read.
    cfg.own_files.push_back(fallback);
    auto map = read_connections_file(fallback, &cfg.skipped_members);
    if (!map) return fail(std::move(map.error()));
    cfg.connections = std::move(*map);
  }

  if (file.filesystems) cfg.filesystems = std::move(*file.filesystems);

  // Applied after the ordinary sources, which must already have loaded: a broken connections file
  // fails load() even where the override would have replaced its map. Each of the two maps is
  // replaced whole, and one the override does not carry keeps its earlier value.
  if (auto override_maps = local_config_guard::load()) {
    pellox_channel::log::info(
        kLogTarget,
        "remote local-config override is active (state-dir config.override.json wins over /etc; "
        "`pellox-connect local-config clear` reverts)",
        {{"connections", override_maps->connections ? "true" : "false"},
         {"filesystems", override_maps->filesystems ? "true" : "false"}});
    if (override_maps->connections) {
      cfg.connections = std::move(*override_maps->connections);
      // The list moves together with its map, so the warnings below speak of the connections in
      // force and not of those just replaced.
      cfg.skipped_members = std::move(override_maps->skipped_members);
    }
    if (override_maps->filesystems) cfg.filesystems = std::move(*override_maps->filesystems);
  }
  for (const SkippedMember& s : cfg.skipped_members) {
    pellox_channel::log::warn(kLogTarget, "connection member is no key of its kind; skipped",
                              {{"connection", s.connection}, {"member", s.member}});
  }

  // A variable that is set replaces the file's list even when it names nothing: "," parses to an
  // empty list and switches off what the file asked for.
  if (auto features = platform::env_var("PELLOX_CONNECT_FEATURES")) {
    cfg.features = parse_features(*features);
  } else if (file.features) {
    cfg.features = std::move(*file.features);
  }

  if (file.j4) {
    // A reference into file.j4, so the move into cfg has to come after both checks.
    const J4Config& j4 = *file.j4;
    // Either way in is enough: a listen address or the tunnel. A null listen counts as unset.
    if (!j4.listen && !j4.tunnel) {
      return fail("config `j4` disables the tunnel and sets no `listen`; the node would be unreachable");
    }
    // A token made only of spaces counts as empty. Without listen no token is asked for.
    if (j4.listen && (!j4.token || is_blank(*j4.token))) {
      return fail("config `j4.listen` is set but `j4.token` is empty; the plain listener must be bearer-gated");
    }
    cfg.j4 = std::move(file.j4);
  }
  return cfg;
}

}  // namespace pellox_connect::config

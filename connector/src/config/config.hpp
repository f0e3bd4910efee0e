// The operator's configuration: the records config.json and connections files decode into, and
// the effective `Config` built from them, the environment and a pushed local-config override.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json.hpp"

namespace pellox_connect::config {

namespace json = pellox_channel::protocol::json;

template <class T>
using Result = std::expected<T, std::string>;

// The database engine a connection talks to (its "kind" tag).
enum class Engine : uint8_t { Postgres, SqlServer, MySql };

// Ad-hoc query policy of a connection, enforced by the source layer.
enum class QueryAccess : uint8_t {
  None,   // every ad-hoc query refused
  Read,   // read-mode queries served, write-mode refused (the default)
  Write,  // both modes served
};

// How a SQL Server connection authenticates.
struct SqlServerAuth {
  enum class Mode : uint8_t { Sql, Integrated, Windows };
  Mode mode = Mode::Sql;
  std::string user;      // Windows only
  std::string password;  // Windows only
  bool operator==(const SqlServerAuth&) const = default;
};

// One named database connection.
struct Connection {
  Engine engine = Engine::Postgres;
  std::string dsn;  // the engine's connection string, passed unchanged to the driver
  QueryAccess query = QueryAccess::Read;
  SqlServerAuth auth;  // meaningful for Engine::SqlServer only
  bool operator==(const Connection&) const = default;
};

// A named directory that filesystem requests may browse and copy from.
struct FilesystemRoot {
  std::filesystem::path path;
  bool operator==(const FilesystemRoot&) const = default;
};

using ConnectionMap = std::map<std::string, Connection>;
using FilesystemMap = std::map<std::string, FilesystemRoot>;

// A member of a connection that no key of its kind reads: skipped, and named at load (a WARN)
// and by the doctor. A member that is a key but for letter case, '-' or '_' is refused instead.
struct SkippedMember {
  std::string connection;
  std::string member;
  bool operator==(const SkippedMember&) const = default;
};

// The engine section.
struct J4Config {
  std::optional<std::filesystem::path> base_path;
  std::optional<std::filesystem::path> engine_bin;
  std::optional<std::string> listen;  // an IP socket address, already checked ("1.2.3.4:80", "[::1]:80")
  std::optional<std::string> token;
  bool tunnel = true;
  std::map<std::string, std::string> env;
  bool operator==(const J4Config&) const = default;
};

// The root record of config.json; every field optional.
struct ConfigFile {
  std::optional<std::string> url;
  std::optional<std::string> enrollment_token;
  std::optional<std::filesystem::path> state_path;
  std::optional<std::filesystem::path> connections_path;
  std::optional<ConnectionMap> connections;
  std::optional<FilesystemMap> filesystems;
  std::optional<std::vector<std::string>> features;
  std::optional<J4Config> j4;
  std::vector<SkippedMember> skipped_members;  // of the inline connections
};

// The effective configuration.
struct Config {
  std::string url;
  std::optional<std::string> enrollment_token;
  std::filesystem::path state_path;
  ConnectionMap connections;
  FilesystemMap filesystems;
  std::vector<std::string> features;
  std::optional<J4Config> j4;
  // The files this configuration was read from (config.json, the connections file) and its
  // state file: the connector's own, never served from a filesystem root.
  std::vector<std::filesystem::path> own_files;
  // The skipped members of the connections in use (the override's when it replaced them).
  std::vector<SkippedMember> skipped_members;
};

// Decoding straight from a file's text: every error ends with " at line L column C". A UTF-8
// byte order mark before the value is skipped (positions count from after it).
Result<ConfigFile> parse_config_file(std::string text);
Result<ConnectionMap> parse_connections(std::string text, std::vector<SkippedMember>* skipped = nullptr);

// Conversion of an already parsed value (override and pushed maps): errors carry no position.
// `skipped` receives the names of the members skipped.
Result<Connection> connection_from_value(const json::Value& v, std::vector<std::string>* skipped = nullptr);
Result<FilesystemRoot> filesystem_root_from_value(const json::Value& v);

// Builds the effective configuration from the environment, config.json, the connections file
// and the local-config override. Blocking file reads on the calling thread.
Result<Config> load();

Result<ConnectionMap> read_connections_file(const std::filesystem::path& path,
                                           std::vector<SkippedMember>* skipped = nullptr);

// "a, b ,,c" -> {"a", "b", "c"}: split at commas, trim Unicode white space, drop empty names.
std::vector<std::string> parse_features(std::string_view text);

}  // namespace pellox_connect::config

// The ADO connection string of a SQL Server connection: the settings the client honours (by the
// ADO.NET rules: ";"-separated key=value pieces, quoted values, keys without regard to case),
// the connector's own reading of the server key, and the doctor's SQL Browser note.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pellox_connect::source::sqlserver {

enum class Encryption : uint8_t {
  LoginOnly,  // "encrypt" false or absent: TLS for the login when the server offers it
  Required,   // "encrypt" true: TLS for the whole connection
  Off,        // "DANGER_PLAINTEXT": no TLS at all
};

struct DsnSettings {
  std::string server;  // the server value as written (see parse_server for its parts)
  std::string user;
  std::string password;
  bool integrated = false;
  std::string database;
  std::string application_name;
  Encryption encryption = Encryption::LoginOnly;
  bool trust_server_certificate = false;
  std::optional<std::string> trust_ca_file;
  bool read_only_intent = false;
};

// The client's reading of the whole string; a failure is the client's error text.
std::expected<DsnSettings, std::string> read_dsn(std::string_view dsn);

// host: every "(local)" replaced by "localhost"; instance: after the first "\" (before the
// first ","); port: after the first ",", when it parses as an unsigned 16-bit number.
struct ServerAddress {
  std::string host;
  std::optional<std::string> instance;
  std::optional<uint16_t> port;
  bool operator==(const ServerAddress&) const = default;
};

// The connector's own reading of the server key. Knows no quoting; never fails.
ServerAddress parse_server(std::string_view dsn);
std::string localhost_alias(std::string_view host);
// "instance '{}' on '{}' -> resolving TCP port via SQL Browser (UDP 1434)" for a named
// instance without a port; no network access.
std::optional<std::string> browser_lookup_note(std::string_view dsn);

// `text` with every password the DSN carries replaced by "********".
std::string mask_dsn_secrets(std::string text, std::string_view dsn);

}  // namespace pellox_connect::source::sqlserver

#include "source/sqlserver/dsn.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include <fmt/core.h>

namespace pellox_connect::source::sqlserver {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct Piece {
  std::string key;  // lower-cased, blanks inside kept
  std::string value;
};

// ADO.NET rules: a key runs to the first "=" ("==" stands for a literal "="); a value may be
// quoted with ' or " (the quote doubled inside stands for itself) and then ends at the closing
// quote; an unquoted value ends at the next ";". Blanks around keys and values are dropped.
// A piece without "=" is not quoted in the error: it may be the tail of a password that held a
// ";" without quotes.
std::expected<std::vector<Piece>, std::string> split_pieces(std::string_view s) {
  std::vector<Piece> out;
  std::size_t i = 0;
  auto no_equals = [&] {
    return fail(fmt::format("Connection string: piece {} has no '=' (pieces are key=value, separated by ';')",
                            out.size() + 1));
  };
  while (i < s.size()) {
    while (i < s.size() && (is_blank(s[i]) || s[i] == ';')) ++i;
    if (i >= s.size()) break;
    std::string key;
    for (;;) {
      if (i >= s.size()) return no_equals();
      if (s[i] == '=') {
        if (i + 1 < s.size() && s[i + 1] == '=') {
          key.push_back('=');
          i += 2;
          continue;
        }
        ++i;
        break;
      }
      if (s[i] == ';') return no_equals();
      key.push_back(s[i++]);
    }
    while (i < s.size() && is_blank(s[i])) ++i;
    std::string value;
    if (i < s.size() && (s[i] == '\'' || s[i] == '"')) {
      const char quote = s[i++];
      for (;;) {
        if (i >= s.size()) return fail("Connection string: unterminated quoted value");
        if (s[i] == quote) {
          if (i + 1 < s.size() && s[i + 1] == quote) {
            value.push_back(quote);
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        value.push_back(s[i++]);
      }
      while (i < s.size() && is_blank(s[i])) ++i;
      if (i < s.size() && s[i] != ';') return fail("Connection string: unexpected text after a quoted value");
    } else {
      std::size_t end = s.find(';', i);
      if (end == std::string_view::npos) end = s.size();
      value = std::string(trim(s.substr(i, end - i)));
      i = end;
    }
    out.push_back(Piece{lower(trim(key)), std::move(value)});
  }
  return out;
}

std::expected<bool, std::string> parse_bool(std::string_view v) {
  std::string l = lower(trim(v));
  if (l == "true" || l == "yes") return true;
  if (l == "false" || l == "no") return false;
  return fail("Connection string: Not a valid boolean");
}

bool is_key(const std::string& key, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), key) != names.end();
}

std::optional<uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

std::expected<DsnSettings, std::string> read_dsn(std::string_view dsn) {
  auto pieces = split_pieces(dsn);
  if (!pieces) return fail(std::move(pieces.error()));
  DsnSettings out;
  bool have_ca = false;
  for (auto& p : *pieces) {
    const std::string& k = p.key;
    if (is_key(k, {"server", "data source"})) {
      out.server = p.value;
    } else if (is_key(k, {"user id", "uid", "username", "user"})) {
      out.user = p.value;
    } else if (is_key(k, {"password", "pwd"})) {
      out.password = p.value;
    } else if (is_key(k, {"integrated security", "integratedsecurity"})) {
      if (lower(trim(p.value)) == "sspi") {
        out.integrated = true;
      } else {
        auto b = parse_bool(p.value);
        if (!b) return fail(std::move(b.error()));
        out.integrated = *b;
      }
    } else if (is_key(k, {"database", "initial catalog", "databasename"})) {
      out.database = p.value;
    } else if (is_key(k, {"application name", "applicationname"})) {
      out.application_name = p.value;
    } else if (k == "encrypt") {
      if (trim(p.value) == "DANGER_PLAINTEXT") {
        out.encryption = Encryption::Off;
      } else {
        auto b = parse_bool(p.value);
        if (!b) return fail(std::move(b.error()));
        out.encryption = *b ? Encryption::Required : Encryption::LoginOnly;
      }
    } else if (k == "trustservercertificate") {
      auto b = parse_bool(p.value);
      if (!b) return fail(std::move(b.error()));
      out.trust_server_certificate = *b;
    } else if (k == "trustservercertificateca") {
      out.trust_ca_file = p.value;
      have_ca = true;
    } else if (k == "applicationintent") {
      out.read_only_intent = p.value == "ReadOnly";
    }
    // Keys the client does not know are left alone, as ADO-style readers commonly do.
  }
  // Both go into the client's configuration file, one setting a line.
  auto has_control = [](std::string_view v) {
    return std::any_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  };
  if (has_control(out.server)) return fail("Connection string: the server name contains a control character");
  if (out.trust_ca_file && has_control(*out.trust_ca_file))
    return fail("Connection string: the TrustServerCertificateCA path contains a control character");
  if (out.trust_server_certificate && have_ca) {
    return fail(
        "Connection string: TrustServerCertificate and TrustServerCertificateCA cannot both be set (trust every "
        "certificate, or validate against the given CA)");
  }
  return out;
}

std::string localhost_alias(std::string_view host) {
  std::string out;
  constexpr std::string_view local = "(local)";
  std::size_t i = 0;
  while (i < host.size()) {
    if (host.substr(i, local.size()) == local) {
      out += "localhost";
      i += local.size();
    } else {
      out.push_back(host[i++]);
    }
  }
  return out;
}

ServerAddress parse_server(std::string_view dsn) {
  std::size_t start = 0;
  while (start <= dsn.size()) {
    std::size_t end = dsn.find(';', start);
    if (end == std::string_view::npos) end = dsn.size();
    std::string_view piece = dsn.substr(start, end - start);
    start = end + 1;
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = lower(trim(piece.substr(0, eq)));
    if (key != "server" && key != "data source") continue;
    std::string_view value = trim(piece.substr(eq + 1));
    if (value.substr(0, 4) == "tcp:") value.remove_prefix(4);
    ServerAddress out;
    std::string_view head = value;
    if (std::size_t comma = value.find(','); comma != std::string_view::npos) {
      out.port = parse_port(trim(value.substr(comma + 1)));
      head = value.substr(0, comma);
    }
    if (std::size_t bs = head.find('\\'); bs != std::string_view::npos) {
      out.host = localhost_alias(head.substr(0, bs));
      out.instance = std::string(head.substr(bs + 1));
    } else {
      out.host = localhost_alias(head);
    }
    return out;
  }
  return ServerAddress{};
}

std::optional<std::string> browser_lookup_note(std::string_view dsn) {
  ServerAddress a = parse_server(dsn);
  if (!a.instance || a.port) return std::nullopt;
  return fmt::format("instance '{}' on '{}' -> resolving TCP port via SQL Browser (UDP 1434)", *a.instance, a.host);
}

std::string mask_dsn_secrets(std::string text, std::string_view dsn) {
  std::vector<std::string> secrets;
  if (auto pieces = split_pieces(dsn)) {
    for (const auto& p : *pieces)
      if ((p.key == "password" || p.key == "pwd") && !p.value.empty()) secrets.push_back(p.value);
  }
  // A string that does not split still shows its password as written after the key.
  for (std::size_t start = 0; start <= dsn.size();) {
    std::size_t end = dsn.find(';', start);
    if (end == std::string_view::npos) end = dsn.size();
    std::string_view piece = dsn.substr(start, end - start);
    start = end + 1;
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = lower(trim(piece.substr(0, eq)));
    std::string_view value = trim(piece.substr(eq + 1));
    if ((key == "password" || key == "pwd") && !value.empty()) secrets.emplace_back(value);
  }
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& secret : secrets) {
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 8)) {
      text.replace(at, secret.size(), "********");
    }
  }
  return text;
}

}  // namespace pellox_connect::source::sqlserver

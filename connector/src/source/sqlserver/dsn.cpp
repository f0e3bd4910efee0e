/*
 * Reads a connection string in two ways and hides its passwords in texts. read_dsn goes through
 * split_pieces, which knows quoting, and turns the pieces into settings, stopping at the first
 * error. parse_server cuts plainly at ";" and "=" to get host, instance and port, and
 * browser_lookup_note builds on it. mask_dsn_secrets uses both ways of cutting to find where
 * passwords are written, so it also works on a string that split_pieces refuses.
 */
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
  std::size_t begin = 0, value_begin = 0, value_end = 0;  // where the piece and its value are written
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
    // Counts the pieces already parsed, not the separators: "a=1;;b" reports piece 2, because
    // empty pieces are skipped.
    return fail(fmt::format("Connection string: piece {} has no '=' (pieces are key=value, separated by ';')",
                            out.size() + 1));
  };
  while (i < s.size()) {
    while (i < s.size() && (is_blank(s[i]) || s[i] == ';')) ++i;
    // Reached after trailing blanks or semicolons, which therefore add no piece and are no error.
    if (i >= s.size()) break;
    const std::size_t begin = i;
    std::string key;
    for (;;) {
      if (i >= s.size()) return no_equals();
      if (s[i] == '=') {
        // "a==b=1" gives the key "a=b" and the value "1". It follows that a value which itself
        // begins with "=" has to be quoted, or its first character is taken into the key.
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
    // The span covers the value as written, with its quotes and doubled quotes, because masking
    // has to find the raw text; `value` holds the unquoted form.
    const std::size_t value_begin = i;
    std::size_t value_end = i;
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
      value_end = i;
      while (i < s.size() && is_blank(s[i])) ++i;
      // Only blanks may stand between a closing quote and the next ";", so pwd="a"b is refused
      // rather than cut short.
      if (i < s.size() && s[i] != ';') return fail("Connection string: unexpected text after a quoted value");
    } else {
      std::size_t end = s.find(';', i);
      if (end == std::string_view::npos) end = s.size();
      value = std::string(trim(s.substr(i, end - i)));
      // Blanks in front were skipped already, so trim only shortens the tail and the start stays
      // at `i`. For "pwd=ab ;x=1" the value begins at 4 and ends at 6, while `i` moves on to the
      // ";" at 7.
      value_end = i + value.size();
      i = end;
    }
    out.push_back(Piece{lower(trim(key)), std::move(value), begin, value_begin, value_end});
  }
  return out;
}

// Takes true, yes, false and no in any case; "1", "0" and an empty value are errors, not defaults.
std::expected<bool, std::string> parse_bool(std::string_view v) {
  std::string l = lower(trim(v));
  if (l == "true" || l == "yes") return true;
  if (l == "false" || l == "no") return false;
  return fail("Connection string: Not a valid boolean");
}

// Compares exactly, so `key` must already be lower-cased, as split_pieces leaves it, and `names`
// must be written in lower case.
bool is_key(const std::string& key, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), key) != names.end();
}

// Accepts one leading "+", then digits only: "+1433" gives 1433 and "0" gives 0, while "", "-1",
// "++1" and "65536" give nothing. The sign is removed by hand because from_chars does not take a
// "+".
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

// Pieces are applied in the order written, so when a key or one of its synonyms is repeated the
// last one stands.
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
      // This word must match exactly, capitals included; any other spelling falls through to
      // parse_bool and fails there, so encryption is not switched off by a near miss.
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
    // The cast matters where char is signed: bytes from 0x80 up would be negative, pass as below
    // 0x20, and get non-ASCII names refused.
    return std::any_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  };
  if (has_control(out.server)) return fail("Connection string: the server name contains a control character");
  // A comma promises a port, so "host," and "host,abc" both fail here. The number is only checked;
  // out.server keeps the value as written.
  if (std::size_t comma = out.server.find(','); comma != std::string::npos) {
    const std::string_view port = trim(std::string_view(out.server).substr(comma + 1));
    if (!parse_port(port)) {
      return fail(fmt::format("Connection string: the port '{}' of the server value '{}' is not a number from 0 to 65535",
                              port, out.server));
    }
  }
  if (out.trust_ca_file && has_control(*out.trust_ca_file))
    return fail("Connection string: the TrustServerCertificateCA path contains a control character");
  // Checked after the loop so that the order of the two keys does not matter.
  // TrustServerCertificate=false beside a CA file is accepted.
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

// The first server key found decides the result. "Server=tcp:db\X,1433" gives host "db", instance
// "X" and port 1433. A port that does not parse is left unset, and a string without a server key
// gives an empty address.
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
    // The comma is cut off before the backslash is looked for, otherwise the port would end up in
    // the instance name.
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
  // With a port given the client can connect directly, so there is no lookup to report.
  if (!a.instance || a.port) return std::nullopt;
  return fmt::format("instance '{}' on '{}' -> resolving TCP port via SQL Browser (UDP 1434)", *a.instance, a.host);
}

std::string mask_dsn_secrets(std::string text, std::string_view dsn) {
  // Where each password value is written in the DSN, within its piece.
  struct Secret {
    std::size_t begin, value_begin, value_end;
  };
  std::vector<Secret> secrets;
  if (auto pieces = split_pieces(dsn)) {
    for (const auto& p : *pieces)
      if ((p.key == "password" || p.key == "pwd") && p.value_end > p.value_begin)
        secrets.push_back({p.begin, p.value_begin, p.value_end});
  }
  // A string that does not split still shows its password as written after the key.
  for (std::size_t start = 0; start <= dsn.size();) {
    // This pass also runs when the string did split, so one password can be listed twice,
    // sometimes with different ends; the sort and the skip below deal with that.
    std::size_t end = dsn.find(';', start);
    if (end == std::string_view::npos) end = dsn.size();
    std::string_view piece = dsn.substr(start, end - start);
    std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      std::string key = lower(trim(piece.substr(0, eq)));
      std::string_view value = trim(piece.substr(eq + 1));
      if ((key == "password" || key == "pwd") && !value.empty()) {
        // `value` is still a view into `dsn`, so the pointer difference is its offset there.
        // Copying the piece into a string first would break this.
        const auto at = static_cast<std::size_t>(value.data() - dsn.data());
        secrets.push_back({start, at, at + value.size()});
      }
    }
    start = end + 1;
  }
  if (secrets.empty()) return text;
  auto replace_all = [&text](std::string_view from, const std::string& to) {
    if (from.empty()) return;
    // The search goes on behind the inserted text. With the password "*", "pwd=*" becomes
    // "pwd=********", which contains "pwd=*" again and would otherwise be replaced without end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  };
  // The whole DSN where a text shows it, then each password piece shown on its own: only the
  // DSN's own text is masked, never the same characters in a server's message.
  std::sort(secrets.begin(), secrets.end(), [](const Secret& a, const Secret& b) {
    // At the same start the longer span comes first. For pwd="a;b" the quoted span is 4 to 9 and
    // the plain one 4 to 6; taking the short one first would leave the rest of the password in the
    // masked DSN.
    return a.value_begin != b.value_begin ? a.value_begin < b.value_begin : a.value_end > b.value_end;
  });
  std::string masked;
  std::size_t at = 0;
  for (const auto& s : secrets) {
    // Skips a span that starts inside one already masked, duplicates included.
    if (s.value_begin < at) continue;
    masked.append(dsn.substr(at, s.value_begin - at));
    masked += "********";
    at = s.value_end;
  }
  masked.append(dsn.substr(at));
  replace_all(dsn, masked);
  for (const auto& s : secrets) {
    // Keeps the key and the blanks as written, so "Pwd = x" is shown as "Pwd = ********".
    const std::string shown(dsn.substr(s.begin, s.value_begin - s.begin));
    replace_all(dsn.substr(s.begin, s.value_end - s.begin), shown + "********");
  }
  return text;
}

}  // namespace pellox_connect::source::sqlserver

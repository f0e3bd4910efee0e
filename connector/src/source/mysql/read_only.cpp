#include "source/mysql/read_only.hpp"

#include <algorithm>
#include <vector>

#include <fmt/core.h>

namespace pellox_connect::source::mysql {

namespace {

struct Token {
  enum class Kind { Word, String, Semicolon, Colon, Other };
  Kind kind;
  std::string text;  // words upper-cased; strings decoded
};

bool word_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' || u >= 0x80;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// MySQL's lexing as far as statement boundaries go. `backslash`: whether a backslash escapes
// inside quotes, which depends on the session's sql_mode (NO_BACKSLASH_ESCAPES), and the batch
// may change that mode itself, so callers read the text both ways. Executable comments
// (/*! ... */, /*M! ... */) are code.
std::vector<Token> lex(std::string_view s, bool backslash) {
  std::vector<Token> out;
  std::size_t i = 0;
  int executable = 0;  // open executable comments
  auto skip_version = [&] {
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  };
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (c == '#' || (c == '-' && i + 1 < s.size() && s[i + 1] == '-' &&
                            (i + 2 >= s.size() || static_cast<unsigned char>(s[i + 2]) <= ' '))) {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      if (i + 2 < s.size() && s[i + 2] == '!') {
        i += 3;
        skip_version();
        ++executable;
      } else if (i + 3 < s.size() && (s[i + 2] == 'M' || s[i + 2] == 'm') && s[i + 3] == '!') {
        i += 4;
        skip_version();
        ++executable;
      } else {
        auto end = s.find("*/", i + 2);
        i = end == std::string_view::npos ? s.size() : end + 2;
      }
    } else if (c == '*' && executable > 0 && i + 1 < s.size() && s[i + 1] == '/') {
      --executable;
      i += 2;
    } else if (c == '\'' || c == '"') {
      std::string value;
      ++i;
      while (i < s.size()) {
        char d = s[i];
        if (backslash && d == '\\' && i + 1 < s.size()) {
          char e = s[i + 1];
          switch (e) {
            case 'n': value.push_back('\n'); break;
            case 't': value.push_back('\t'); break;
            case 'r': value.push_back('\r'); break;
            case '0': value.push_back('\0'); break;
            case 'b': value.push_back('\b'); break;
            case 'Z': value.push_back('\x1a'); break;
            case '%': case '_': value.push_back('\\'); value.push_back(e); break;
            default: value.push_back(e); break;
          }
          i += 2;
        } else if (d == c) {
          if (i + 1 < s.size() && s[i + 1] == c) {
            value.push_back(c);
            i += 2;
          } else {
            ++i;
            break;
          }
        } else {
          value.push_back(d);
          ++i;
        }
      }
      out.push_back(Token{Token::Kind::String, std::move(value)});
    } else if (c == '`') {
      ++i;
      while (i < s.size()) {
        if (s[i] == '`') {
          if (i + 1 < s.size() && s[i + 1] == '`') {
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        ++i;
      }
      out.push_back(Token{Token::Kind::Other, "`"});
    } else if (word_char(c)) {
      std::size_t b = i;
      while (i < s.size() && word_char(s[i])) ++i;
      out.push_back(Token{Token::Kind::Word, upper(s.substr(b, i - b))});
    } else if (c == ';') {
      out.push_back(Token{Token::Kind::Semicolon, ";"});
      ++i;
    } else if (c == ':' && !(i + 1 < s.size() && s[i + 1] == '=')) {
      out.push_back(Token{Token::Kind::Colon, ":"});
      ++i;
    } else {
      out.push_back(Token{Token::Kind::Other, std::string(1, c)});
      ++i;
    }
  }
  return out;
}

bool is_word(const std::vector<Token>& t, std::size_t i, std::string_view w) {
  return i < t.size() && t[i].kind == Token::Kind::Word && t[i].text == w;
}

std::string refusal(std::string_view what) {
  return fmt::format(
      "read mode refuses {}: it would end or change the read-only transaction the batch runs in; run it with "
      "\"mode\": \"write\" on a connection that allows writes",
      what);
}

// The statement's first words, as the refusal names it.
std::string lead(const std::vector<Token>& t, std::size_t from, std::size_t words) {
  std::string out;
  for (std::size_t i = from; i < t.size() && words > 0; ++i) {
    if (t[i].kind != Token::Kind::Word) break;
    if (!out.empty()) out += ' ';
    out += t[i].text;
    --words;
  }
  return out;
}

std::optional<std::string> check_batch(std::string_view sql, int depth);

// The text of a statement prepared from string literals only (adjacent literals join).
std::optional<std::string> literal_text(const std::vector<Token>& t, std::size_t from, std::size_t to) {
  std::string out;
  std::size_t i = from;
  for (; i < to && t[i].kind == Token::Kind::String; ++i) out += t[i].text;
  if (i == from) return std::nullopt;
  if (i < to && !is_word(t, i, "USING")) return std::nullopt;
  return out;
}

std::optional<std::string> check_statement(const std::vector<Token>& t, std::size_t b, std::size_t e, int depth) {
  if (b >= e) return std::nullopt;
  if (t[b].kind != Token::Kind::Word) return std::nullopt;
  if (b + 1 < e && t[b + 1].kind == Token::Kind::Colon) return refusal("a labelled compound statement");
  const std::string& kw = t[b].text;
  static const std::vector<std::string_view> refused = {
      // transaction control
      "COMMIT", "ROLLBACK", "BEGIN", "START", "SAVEPOINT", "RELEASE", "XA",
      // statements that commit the open transaction first
      "LOCK", "UNLOCK", "CREATE", "ALTER", "DROP", "RENAME", "TRUNCATE", "GRANT", "REVOKE", "OPTIMIZE", "REPAIR",
      "CACHE", "FLUSH", "RESET", "INSTALL", "UNINSTALL", "CHANGE", "STOP", "BINLOG", "BACKUP",
      // compound statements, which may hold any of the above
      "IF", "CASE", "LOOP", "REPEAT", "WHILE", "FOR"};
  if (std::find(refused.begin(), refused.end(), kw) != refused.end()) return refusal(lead(t, b, 2));
  if ((kw == "ANALYZE" || kw == "CHECK") &&
      (is_word(t, b + 1, "TABLE") || is_word(t, b + 1, "TABLES") || is_word(t, b + 1, "LOCAL") ||
       is_word(t, b + 1, "NO_WRITE_TO_BINLOG"))) {
    return refusal(lead(t, b, 2));
  }
  if (kw == "LOAD" && is_word(t, b + 1, "INDEX")) return refusal(lead(t, b, 2));
  if (kw == "SET") {
    std::size_t end = e;
    if (is_word(t, b + 1, "STATEMENT")) {
      for (std::size_t i = b + 2; i < e; ++i) {
        if (is_word(t, i, "FOR")) {
          end = i;
          if (auto r = check_statement(t, i + 1, e, depth)) return r;
          break;
        }
      }
    }
    for (std::size_t i = b + 1; i < end; ++i) {
      if (t[i].kind != Token::Kind::Word) continue;
      const std::string& w = t[i].text;
      if (w == "TRANSACTION" || w == "AUTOCOMMIT" || w == "TX_READ_ONLY" || w == "TRANSACTION_READ_ONLY" ||
          w == "PASSWORD") {
        return refusal("SET " + w);
      }
    }
    return std::nullopt;
  }
  if (kw == "PREPARE" || (kw == "EXECUTE" && is_word(t, b + 1, "IMMEDIATE"))) {
    std::size_t from = b + 2;
    if (kw == "PREPARE") {
      from = e;
      for (std::size_t i = b + 1; i < e; ++i) {
        if (is_word(t, i, "FROM")) {
          from = i + 1;
          break;
        }
      }
    }
    auto text = literal_text(t, from, e);
    if (!text) return refusal(kw == "PREPARE" ? "PREPARE from anything but a string literal (it cannot be checked)"
                                              : "EXECUTE IMMEDIATE of anything but a string literal (it cannot be checked)");
    return check_batch(*text, depth + 1);
  }
  return std::nullopt;
}

std::optional<std::string> check_batch(std::string_view sql, int depth) {
  if (depth > 8) return refusal("statements prepared this deep (they cannot be checked)");
  for (bool backslash : {true, false}) {
    auto tokens = lex(sql, backslash);
    std::size_t b = 0;
    for (std::size_t i = 0; i <= tokens.size(); ++i) {
      if (i == tokens.size() || tokens[i].kind == Token::Kind::Semicolon) {
        if (auto r = check_statement(tokens, b, i, depth)) return r;
        b = i + 1;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> read_mode_refusal(std::string_view sql) { return check_batch(sql, 0); }

}  // namespace pellox_connect::source::mysql

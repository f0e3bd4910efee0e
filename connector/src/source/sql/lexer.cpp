#include "source/sql/lexer.hpp"

#include <algorithm>

namespace pellox_connect::source::sql {

namespace {

bool letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80; }
bool digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

char upper_char(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool hex_digit(unsigned char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The length of the currency sign at the start of `s` (UTF-8), or 0. SQL Server takes "$" and
// the other currency signs as the prefix of a money constant; the signs beyond its own list are
// counted too, since reading one more word apart hides nothing.
std::size_t currency_sign(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  if (b(0) == '$') return 1;
  uint32_t cp = 0;
  std::size_t len = 0;
  if ((b(0) & 0xE0) == 0xC0) cp = b(0) & 0x1F, len = 2;
  else if ((b(0) & 0xF0) == 0xE0) cp = b(0) & 0x0F, len = 3;
  else return 0;
  if (s.size() < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  if (cp >= 0x20A0 && cp <= 0x20CF) return len;
  for (uint32_t sign : {0xA2u, 0xA3u, 0xA4u, 0xA5u, 0x58Fu, 0x60Bu, 0x9F2u, 0x9F3u, 0x9FBu, 0xAF1u, 0xBF9u, 0xE3Fu,
                        0x17DBu, 0xA838u, 0xFDFCu, 0xFE69u, 0xFF04u, 0xFFE0u, 0xFFE1u, 0xFFE5u, 0xFFE6u}) {
    if (cp == sign) return len;
  }
  return 0;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper_char(c);
  return out;
}

// What a backslash and the character after it stand for inside a string that has escapes.
char unescape(Dialect d, char c) {
  switch (c) {
    case 'n':
      return '\n';
    case 't':
      return '\t';
    case 'r':
      return '\r';
    case 'b':
      return '\b';
    case 'f':
      return d == Dialect::Postgres ? '\f' : 'f';
    case '0':
      return d == Dialect::MySql ? '\0' : '0';
    case 'Z':
      return d == Dialect::MySql ? '\x1a' : 'Z';
    default:
      return c;
  }
}

class Scanner {
 public:
  Scanner(std::string_view sql, const Reading& reading) : s_(sql), r_(reading) {}

  std::vector<Statement> run() {
    std::vector<Statement> out;
    Statement current;
    auto finish = [&] {
      if (unsettled_ && !current.unsettled) current.unsettled = unsettled_;
      unsettled_.reset();
      if (current.tokens.empty() && !current.unsettled) return;
      if (current.tokens.empty()) {
        current.text = current.unsettled->comment;
      } else {
        const auto& first = current.tokens.front().text;
        const auto& last = current.tokens.back().text;
        current.text = std::string_view(first.data(), static_cast<std::size_t>(last.data() + last.size() - first.data()));
      }
      current.number = out.size() + 1;
      current.reading = r_;
      out.push_back(std::move(current));
      current = Statement{};
    };
    while (skip_blanks()) {
      Token t = next();
      if (t.is_symbol(';')) {
        // The server may end a versioned comment's code at its statement's end, or go on with
        // it: its "*/" later is then either an end or two symbols, which can open a comment.
        if (in_code_comment_) unsettle(code_comment_, "its code holds a semicolon, after which servers differ on whether it is still open");
        finish();
        continue;
      }
      current.tokens.push_back(std::move(t));
    }
    finish();
    return out;
  }

 private:
  bool at(std::size_t k, char c) const { return i_ + k < s_.size() && s_[i_ + k] == c; }
  unsigned char peek(std::size_t k = 0) const {
    return i_ + k < s_.size() ? static_cast<unsigned char>(s_[i_ + k]) : 0;
  }
  bool more(std::size_t k = 0) const { return i_ + k < s_.size(); }

  bool word_char(unsigned char c) const {
    if (letter(c) || digit(c) || c == '$') return true;
    return r_.dialect == Dialect::TSql && (c == '@' || c == '#');
  }

  // Skips white space and comments; false at the end of the text.
  bool skip_blanks() {
    while (more()) {
      unsigned char c = peek();
      if (space(c)) {
        ++i_;
      } else if (c == '-' && at(1, '-') && line_comment_dashes()) {
        skip_line();
      } else if (c == '#' && r_.dialect == Dialect::MySql) {
        skip_line();
      } else if (c == '/' && at(1, '*')) {
        block_comment();
      } else if (c == '*' && at(1, '/') && in_code_comment_) {
        in_code_comment_ = false;  // the end of a MySQL /*! ... */
        i_ += 2;
      } else {
        return true;
      }
    }
    return false;
  }

  // MySQL takes "--" as a comment only before white space, a control character or the end.
  bool line_comment_dashes() const {
    if (r_.dialect != Dialect::MySql) return true;
    unsigned char after = peek(2);
    return !more(2) || after <= 0x20 || after == 0x7f;
  }

  void skip_line() {
    while (more() && peek() != '\n' && !(r_.cr_ends_comment && peek() == '\r')) ++i_;
  }

  void block_comment() {
    if (r_.dialect == Dialect::MySql) return mysql_block_comment();
    int depth = 0;
    while (more()) {
      if (peek() == '/' && at(1, '*')) {
        ++depth;
        i_ += 2;
      } else if (peek() == '*' && at(1, '/')) {
        i_ += 2;
        if (--depth == 0) return;
      } else {
        ++i_;
      }
    }
  }

  // MySQL: "/*!" (and on MariaDB "/*M!") opens a versioned comment, whose text the server
  // runs as code when it has no version or one not above the server's own, and otherwise skips
  // to its end, quotes and all. Any other comment ends at the first "*/".
  void mysql_block_comment() {
    const std::size_t start = i_;
    const bool maria_form = at(2, 'M') && at(3, '!');
    const bool known = r_.server.version != 0;
    if (!at(2, '!') && !(maria_form && (r_.server.mariadb || !known))) {
      skip_past_end(i_ + 2);
      return;
    }
    const std::size_t from = i_ + (maria_form ? 4 : 3);
    std::size_t digits = 0;
    while (digits < 7 && digit(peek(from - i_ + digits))) ++digits;
    const std::string_view opening = s_.substr(start, from - start + std::min<std::size_t>(digits, 6));
    const Versioned v = versioned(from, digits, maria_form);
    if (v.why) unsettle(opening, v.why);
    if (!v.code) {
      skip_versioned(from);
      return;
    }
    i_ = from + v.skip;
    in_code_comment_ = true;
    code_comment_ = opening;
  }

  struct Versioned {
    bool code = true;
    std::size_t skip = 0;      // version digits before the code
    const char* why = nullptr;  // set when the server may read it either way
  };

  // How the server reads a versioned comment whose digits start at `from` (`digits` of them,
  // counted up to 7). The server takes five digits, or six: MariaDB whenever a sixth follows,
  // MySQL (in its later releases) when a blank follows the sixth. Fewer than five: code.
  Versioned versioned(std::size_t from, std::size_t digits, bool maria_form) const {
    if (digits < 5 && !maria_form) return {};
    const MySqlServer& server = r_.server;
    if (server.version == 0) return {true, std::min<std::size_t>(digits, 6), "the server's version is not known"};
    if (digits < 5) return {};
    auto number = [&](std::size_t n) {
      uint32_t v = 0;
      for (std::size_t k = 0; k < n; ++k) v = v * 10 + static_cast<uint32_t>(s_[from + k] - '0');
      return v;
    };
    if (server.mariadb) {
      const std::size_t n = digits >= 6 ? 6 : 5;
      const uint32_t v = number(n);
      // A Galera node with wsrep on runs /*!99997 ... */ as code (a consistency check).
      if (!maria_form && v == 99997) return {true, 5, "MariaDB runs it as code on a Galera node and skips it elsewhere"};
      // MariaDB skips MySQL's versions from 5.7 on, unless the comment is its own /*M! form.
      const bool code = v <= server.version && (maria_form || v < 50700 || v > 99999);
      return {code, n, nullptr};
    }
    const Versioned five{number(5) <= server.version, 5, nullptr};
    if (digits < 6 || !space(peek(from - i_ + 6))) return five;
    const Versioned six{number(6) <= server.version, 6, nullptr};
    if (!five.code && !six.code) return five;
    return {true, 5, "MySQL releases differ on whether a sixth digit before a blank belongs to the version"};
  }

  void unsettle(std::string_view comment, const char* why) {
    if (!unsettled_) unsettled_ = Unsettled{comment, why};
  }

  void skip_past_end(std::size_t from) {
    auto end = s_.find("*/", from);
    i_ = end == std::string_view::npos ? s_.size() : end + 2;
  }

  // A skipped versioned comment ends at the first "*/" outside the one plain comment it may
  // hold.
  void skip_versioned(std::size_t from) {
    for (std::size_t k = from; k < s_.size(); ++k) {
      if (s_[k] == '/' && k + 1 < s_.size() && s_[k + 1] == '*') {
        auto end = s_.find("*/", k + 2);
        if (end == std::string_view::npos) break;
        k = end + 1;
      } else if (s_[k] == '*' && k + 1 < s_.size() && s_[k + 1] == '/') {
        i_ = k + 2;
        return;
      }
    }
    i_ = s_.size();
  }

  Token make(TokenKind kind, std::size_t from, std::string value) const {
    return Token{kind, s_.substr(from, i_ - from), std::move(value)};
  }

  Token next() {
    const std::size_t from = i_;
    const unsigned char c = peek();
    if (c == '\'') return quoted_string(from, r_.backslash_escapes);
    if (c == '"') {
      if (r_.ansi_quotes) return quoted_name(from, '"');
      return quoted_string(from, r_.backslash_escapes);
    }
    if (c == '`' && r_.dialect == Dialect::MySql) return quoted_name(from, '`');
    if (c == '[' && r_.dialect == Dialect::TSql) return quoted_name(from, ']');
    if (c == '$' && r_.dialect == Dialect::Postgres) return dollar(from);
    if (c == '?' && r_.dialect == Dialect::MySql) {
      ++i_;
      return make(TokenKind::Parameter, from, "?");
    }
    if (digit(c) || (c == '.' && digit(peek(1)))) return number(from);
    if (r_.dialect == Dialect::TSql && currency_sign(s_.substr(i_))) return money(from);
    if (letter(c) || (r_.dialect != Dialect::Postgres && c == '$') ||
        (r_.dialect == Dialect::TSql && (c == '@' || c == '#'))) {
      return word(from);
    }
    ++i_;
    return make(TokenKind::Symbol, from, std::string(1, static_cast<char>(c)));
  }

  Token word(std::size_t from) {
    // A currency sign other than "$" is no part of a T-SQL name: it begins a money constant.
    while (more() && word_char(peek()) &&
           !(r_.dialect == Dialect::TSql && peek() != '$' && currency_sign(s_.substr(i_)))) {
      ++i_;
    }
    std::string value = upper(s_.substr(from, i_ - from));
    if (r_.dialect == Dialect::Postgres && value.size() == 1 && peek() == '\'') {
      // E'' always has escapes; B'' and X'' have none; N'' follows the session.
      if (value == "E") return quoted_string(from, true, i_);
      if (value == "B" || value == "X") return quoted_string(from, false, i_);
    }
    if (r_.dialect == Dialect::Postgres && value == "U" && peek() == '&' && (at(1, '\'') || at(1, '"'))) {
      ++i_;  // U&'' and U&"": Unicode escapes, which never end the quote
      if (peek() == '\'') return quoted_string(from, false, i_);
      return quoted_name(from, '"', i_);
    }
    return make(TokenKind::Word, from, std::move(value));
  }

  Token number(std::size_t from) {
    if (r_.dialect == Dialect::TSql && peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
      // A binary constant ends at the first character that is not a hex digit (0x1ROLLBACK is
      // 0x1 and ROLLBACK).
      i_ += 2;
      while (more() && hex_digit(peek())) ++i_;
      return make(TokenKind::Number, from, std::string(s_.substr(from, i_ - from)));
    }
    while (more() && digit(peek())) ++i_;
    if (peek() == '.') {
      ++i_;
      while (more() && digit(peek())) ++i_;
    }
    if (r_.dialect == Dialect::TSql && (peek() == 'e' || peek() == 'E')) {
      // SQL Server takes an exponent without digits (1e, 1e+) as part of the float constant.
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      while (more() && digit(peek())) ++i_;
    } else if ((peek() == 'e' || peek() == 'E') &&
        (digit(peek(1)) || ((peek(1) == '+' || peek(1) == '-') && digit(peek(2))))) {
      i_ += 2;
      while (more() && digit(peek())) ++i_;
    }
    // MySQL names may begin with digits (1st_table).
    if (r_.dialect == Dialect::MySql && more() && word_char(peek())) return word(from);
    return make(TokenKind::Number, from, std::string(s_.substr(from, i_ - from)));
  }

  // A T-SQL money constant: a currency sign, then digits with an optional point ($1ROLLBACK is
  // $1 and ROLLBACK; a sign alone is a constant too).
  Token money(std::size_t from) {
    i_ += currency_sign(s_.substr(i_));
    while (more() && digit(peek())) ++i_;
    if (peek() == '.') {
      ++i_;
      while (more() && digit(peek())) ++i_;
    }
    return make(TokenKind::Number, from, std::string(s_.substr(from, i_ - from)));
  }

  // The content from the quote at `quote` to the closing character that neither a backslash
  // (with `escapes`) nor a second closing character escapes. A token that begins with a prefix
  // (E'', U&"") starts at `from`, before its quote.
  std::string quoted(std::size_t quote, char close, bool escapes) {
    i_ = quote + 1;
    std::string value;
    while (more()) {
      char c = s_[i_];
      if (escapes && c == '\\' && more(1)) {
        value.push_back(unescape(r_.dialect, s_[i_ + 1]));
        i_ += 2;
      } else if (c == close && at(1, close)) {
        value.push_back(close);
        i_ += 2;
      } else if (c == close) {
        ++i_;
        if (close == '\'' && r_.dialect == Dialect::Postgres && continues()) continue;
        break;
      } else {
        value.push_back(c);
        ++i_;
      }
    }
    return value;
  }
  // PostgreSQL joins a string to a next segment after white space that holds a line break
  // ('a'<newline>'b' is 'ab'), read like the first: an E'' string's escapes go on in it.
  // At the character after a closing quote: true, past the next segment's quote, when one follows.
  bool continues() {
    bool newline = false;
    for (std::size_t k = i_; k < s_.size();) {
      const char c = s_[k];
      if (c == ' ' || c == '\t' || c == '\f' || c == '\v') {
        ++k;
      } else if (c == '\n' || c == '\r') {
        newline = true;
        ++k;
      } else if (c == '-' && k + 1 < s_.size() && s_[k + 1] == '-') {
        while (k < s_.size() && s_[k] != '\n' && s_[k] != '\r') ++k;
      } else {
        if (c != '\'' || !newline) return false;
        i_ = k + 1;
        return true;
      }
    }
    return false;
  }

  Token quoted_string(std::size_t from, bool escapes, std::size_t quote) {
    std::string value = quoted(quote, s_[quote], escapes);
    return make(TokenKind::String, from, std::move(value));
  }
  Token quoted_string(std::size_t from, bool escapes) { return quoted_string(from, escapes, from); }
  Token quoted_name(std::size_t from, char close, std::size_t quote) {
    std::string value = quoted(quote, close, false);
    return make(TokenKind::QuotedName, from, std::move(value));
  }
  Token quoted_name(std::size_t from, char close) { return quoted_name(from, close, from); }

  // $1, a $tag$ ... $tag$ quote, or a lone $.
  Token dollar(std::size_t from) {
    if (digit(peek(1))) {
      ++i_;
      while (more() && digit(peek())) ++i_;
      return make(TokenKind::Parameter, from, std::string(s_.substr(from, i_ - from)));
    }
    std::size_t k = 1;
    if (letter(peek(k))) {
      while (letter(peek(k)) || digit(peek(k))) ++k;
    }
    if (!at(k, '$')) {
      ++i_;
      return make(TokenKind::Symbol, from, "$");
    }
    const std::string_view tag = s_.substr(from, k + 1);
    const std::size_t body = from + tag.size();
    const std::size_t end = s_.find(tag, body);
    if (end == std::string_view::npos) {
      i_ = s_.size();
      return make(TokenKind::String, from, std::string(s_.substr(body)));
    }
    i_ = end + tag.size();
    return make(TokenKind::String, from, std::string(s_.substr(body, end - body)));
  }

  std::string_view s_;
  Reading r_;
  std::size_t i_ = 0;
  bool in_code_comment_ = false;   // inside the code of a MySQL versioned comment
  std::string_view code_comment_;  // its opening
  std::optional<Unsettled> unsettled_;
};

}  // namespace

bool Token::names(std::string_view name) const {
  if (kind != TokenKind::Word && kind != TokenKind::QuotedName) return false;
  if (value.size() != name.size()) return false;
  for (std::size_t k = 0; k < name.size(); ++k) {
    if (upper_char(value[k]) != upper_char(name[k])) return false;
  }
  return true;
}

bool Statement::starts_with(std::initializer_list<std::string_view> keywords) const {
  if (keywords.size() > tokens.size()) return false;
  std::size_t k = 0;
  for (auto word : keywords) {
    if (!tokens[k++].is(word)) return false;
  }
  return true;
}

std::vector<Reading> readings(Dialect dialect, const MySqlServer& server) {
  switch (dialect) {
    case Dialect::Postgres:
      // standard_conforming_strings on (the default), then off.
      return {{Dialect::Postgres, false, true, true}, {Dialect::Postgres, true, true, true}};
    case Dialect::MySql: {
      // sql_mode without and with NO_BACKSLASH_ESCAPES and ANSI_QUOTES (without both, "" and
      // '' end alike either way), and both ends of a line comment.
      std::vector<Reading> out;
      for (bool cr : {false, true}) {
        out.push_back({Dialect::MySql, true, false, cr, server});
        out.push_back({Dialect::MySql, true, true, cr, server});
        out.push_back({Dialect::MySql, false, false, cr, server});
      }
      return out;
    }
    case Dialect::TSql:
      return {{Dialect::TSql, false, true, true}, {Dialect::TSql, false, true, false}};
  }
  return {};
}

std::vector<Statement> split(std::string_view sql, const Reading& reading) { return Scanner(sql, reading).run(); }

}  // namespace pellox_connect::source::sql

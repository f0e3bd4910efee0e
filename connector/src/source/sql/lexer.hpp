// A small SQL lexer that knows where each dialect's quotes and comments begin and end, so that
// a batch's statements and words can be told apart from text inside literals, quoted names and
// comments. It checks no grammar: it finds statement boundaries and tokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellox_connect::source::sql {

enum class Dialect : uint8_t { Postgres, MySql, TSql };

// PostgreSQL: '' strings (backslash escapes in E'' always, in '' when standard_conforming_strings
//   is off), "" names, $tag$ dollar quotes, $1 parameters, -- and nested /* */ comments.
// MySQL: '' and "" strings with backslash escapes (unless NO_BACKSLASH_ESCAPES; "" is a name with
//   ANSI_QUOTES), `` names, #, "-- " and /* */ comments; /*! */ and MariaDB's /*M! */ hold code
//   when the server's version is at least theirs, and are comments otherwise.
// T-SQL: '' and N'' strings, [] and "" names, -- and nested /* */ comments; binary (0x..), money
//   ($1, €2.5) and float (1e, 1e+5) constants end where SQL Server ends them.
enum class TokenKind : uint8_t {
  Word,        // a keyword or unquoted name; value: upper-cased (ASCII letters)
  QuotedName,  // value: the name without its quotes, doubled quotes undone
  String,      // value: the content, quotes and escapes resolved
  Number,
  Parameter,   // $1 (PostgreSQL), ? (MySQL)
  Symbol,      // any other single character
};

struct Token {
  TokenKind kind = TokenKind::Symbol;
  std::string_view text;  // as written, quotes and prefixes included
  std::string value;
  // A word equal to `keyword` (given in upper case).
  bool is(std::string_view keyword) const { return kind == TokenKind::Word && value == keyword; }
  // A word or quoted name equal to `name` regardless of ASCII case (setting and option names).
  bool names(std::string_view name) const;
  bool is_symbol(char c) const { return kind == TokenKind::Symbol && text.size() == 1 && text[0] == c; }
};

// The MySQL server a batch goes to, which decides whether a versioned comment (/*!50700 ... */,
// MariaDB's /*M!100100 ... */) is code or a comment. version: major * 10000 + minor * 100 +
// patch as the server counts it (MariaDB 10.11.6 is 101106), 0 when not known.
struct MySqlServer {
  bool mariadb = false;
  uint32_t version = 0;
  bool operator==(const MySqlServer&) const = default;
};

// How the server reads a batch's quotes; session settings can change it (the batch itself may
// turn PostgreSQL's standard_conforming_strings off, or set MySQL's sql_mode).
struct Reading {
  Dialect dialect = Dialect::Postgres;
  bool backslash_escapes = false;  // in plain '' (and, for MySQL without ANSI_QUOTES, "") strings
  bool ansi_quotes = true;         // "" is a quoted name, not a string
  bool cr_ends_comment = true;     // a carriage return ends a line comment, not only a line feed
  MySqlServer server;              // MySQL only
};

// A MySQL versioned comment that the server may run as code or skip, which the text and the
// server's version do not settle: its opening ("/*!99997") and why.
struct Unsettled {
  std::string_view comment;
  std::string_view why;
  bool operator==(const Unsettled&) const = default;
};

struct Statement {
  std::size_t number = 0;     // its place in the batch, from 1
  std::string_view text;      // from its first token to its last
  std::vector<Token> tokens;  // comments left out; never empty unless `unsettled` is set
  Reading reading;            // the reading it was split under
  std::optional<Unsettled> unsettled;
  // The first tokens are these words, in order.
  bool starts_with(std::initializer_list<std::string_view> keywords) const;
};

// Every reading the dialect's server may give a batch, the default first; a MySQL batch's for
// the server it goes to.
std::vector<Reading> readings(Dialect dialect, const MySqlServer& server = {});

// The statements of `sql` under one reading, split at the semicolons that stand outside quotes
// and comments; empty statements are left out. Text that ends inside a quote or comment ends the
// last statement there.
std::vector<Statement> split(std::string_view sql, const Reading& reading);

}  // namespace pellox_connect::source::sql

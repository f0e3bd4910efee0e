// A small SQL lexer that knows where each dialect's quotes and comments begin and end, so that
// a batch's statements and words can be told apart from text inside literals, quoted names and
// comments. It checks no grammar: it finds statement boundaries and tokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace pellox_connect::source::sql {

enum class Dialect : uint8_t { Postgres, MySql, TSql };

// PostgreSQL: '' strings (backslash escapes in E'' always, in '' when standard_conforming_strings
//   is off), "" names, $tag$ dollar quotes, $1 parameters, -- and nested /* */ comments.
// MySQL: '' and "" strings with backslash escapes (unless NO_BACKSLASH_ESCAPES; "" is a name with
//   ANSI_QUOTES), `` names, #, "-- " and /* */ comments; /*! */ and /*M! */ hold code.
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

struct Statement {
  std::size_t number = 0;     // its place in the batch, from 1
  std::string_view text;      // from its first token to its last
  std::vector<Token> tokens;  // comments left out; never empty
  // The first tokens are these words, in order.
  bool starts_with(std::initializer_list<std::string_view> keywords) const;
};

// How the server reads a batch's quotes; session settings can change it (the batch itself may
// turn PostgreSQL's standard_conforming_strings off, or set MySQL's sql_mode).
struct Reading {
  Dialect dialect = Dialect::Postgres;
  bool backslash_escapes = false;  // in plain '' (and, for MySQL without ANSI_QUOTES, "") strings
  bool ansi_quotes = true;         // "" is a quoted name, not a string
  bool cr_ends_comment = true;     // a carriage return ends a line comment, not only a line feed
};

// Every reading the dialect's server may give a batch, the default first.
std::vector<Reading> readings(Dialect dialect);

// The statements of `sql` under one reading, split at the semicolons that stand outside quotes
// and comments; empty statements are left out. Text that ends inside a quote or comment ends the
// last statement there.
std::vector<Statement> split(std::string_view sql, const Reading& reading);

}  // namespace pellox_connect::source::sql

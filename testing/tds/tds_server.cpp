/*
 * Plays a SQL Server on a loopback port, speaking enough of TDS for a client to log in, send
 * batches and RPC calls and read results from tables held in memory. An acceptor thread gives each
 * connection a thread of its own, which logs the client in and then turns each request into a list
 * of steps and the steps into reply tokens. Scripted answers come first, then statements known by
 * their text, then a small SELECT parser. Tables, scripts, records and counters are shared under
 * one mutex, while transaction state and text size belong to the session's own thread. A separate
 * UDP responder answers instance lookups from its own thread.
 */
#include "tds/tds_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <regex>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "tds/wire.hpp"

namespace pellox_testing::tds {

using wire::In;
using wire::Out;

namespace {

constexpr uint8_t kPacketResult = 0x04;
// Counts the 8-byte header too, so a full packet carries 4088 bytes of data. login() announces the
// same 4096 to the client, so the two must change together.
constexpr std::size_t kPacketSize = 4096;

bool iequals_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

// The casts to unsigned char matter: isspace is undefined for a negative char, which UTF-8 bytes
// above 0x7F are where char is signed. Text of nothing but spaces gives an empty string.
std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Declarations of empty values ahead of a statement ("DECLARE @P2 nvarchar(4000) = N''; "):
// taken off it, each a parameter of that value.
std::vector<Param> leading_declarations(std::string& sql) {
  // Anchored at the start, so a DECLARE further down the statement stays where it is. Being a
  // local static, the pattern is compiled once, and its initialization is thread-safe when two
  // sessions arrive together.
  static const std::regex kDeclare(R"(^\s*DECLARE\s+(@P\d+)\s+(\w+(\(\w+\))?)\s*=\s*(N''|''|0x)\s*;\s*)",
                                   std::regex::icase);
  std::vector<Param> out;
  std::smatch m;
  // Erasing one match brings the next declaration to the front, where the anchor can find it. The
  // match points into sql, so its texts are copied and its length is taken before the erase makes
  // it invalid.
  while (std::regex_search(sql, m, kDeclare)) {
    Param p{.name = m[1].str(), .declared_type = lower(m[2].str()), .declared = true};
    // The type byte a real parameter of that type would carry: 0xE7 for nvarchar, 0xA7 for
    // varchar, 0xA5 for the rest. The value p.s is left empty, which is what the three accepted
    // literals mean.
    p.type = p.declared_type.starts_with("nvarchar") ? 0xE7 : p.declared_type.starts_with("varchar") ? 0xA7 : 0xA5;
    out.push_back(std::move(p));
    sql.erase(0, static_cast<std::size_t>(m.length(0)));
  }
  return out;
}

// The names and types of sp_executesql's @params ("@P1 bigint, @P2 nvarchar(4000)").
std::vector<std::pair<std::string, std::string>> declared_types(const std::string& decl) {
  // Takes the parentheses with the type, commas included, so "@P1 decimal(18,4), @P2 bigint" gives
  // the pairs "@P1", "decimal(18,4)" and "@P2", "bigint".
  static const std::regex kOne(R"((@\w+)\s+(\w+(\([^)]*\))?))");
  std::vector<std::pair<std::string, std::string>> out;
  for (auto it = std::sregex_iterator(decl.begin(), decl.end(), kOne); it != std::sregex_iterator(); ++it)
    out.emplace_back((*it)[1].str(), lower((*it)[2].str()));
  return out;
}

// Gives 12 for "@P12" and 0 for a name of another form, so in rpc()'s sort those come ahead of the
// numbered ones.
int param_number(const Param& p) {
  return p.name.size() > 2 && p.name.starts_with("@P") ? std::atoi(p.name.c_str() + 2) : 0;
}

// ---------------------------------------------------------------------------------------------
// Comparable keys of values, by the column's type (SQL Server's orderings, where they differ).

struct Key {
  // Which fields hold the value depends on kind: num for 0, a (the day) and b (nanoseconds in it)
  // for 1, bytes for 2. Unused fields keep their defaults.
  long double num = 0;
  int64_t a = 0;
  int64_t b = 0;
  std::string bytes;
  int kind = 0;  // 0 number, 1 date/time, 2 bytes
  // Looks at the kind of the left side alone, so both keys must come from the same column. Numbers
  // are compared by hand because <=> on long double gives a partial_ordering, while the deduced
  // return type must be strong_ordering in every branch.
  auto operator<=>(const Key& o) const {
    if (kind == 0) {
      if (num < o.num) return std::strong_ordering::less;
      if (num > o.num) return std::strong_ordering::greater;
      return std::strong_ordering::equal;
    }
    if (kind == 1) {
      if (auto c = a <=> o.a; c != 0) return c;
      return b <=> o.b;
    }
    return bytes <=> o.bytes;
  }
};

bool is_int_type(const std::string& t) {
  return t == "tinyint" || t == "smallint" || t == "int" || t == "bigint" || t == "bit";
}
bool is_time_type(const std::string& t) {
  return t == "date" || t == "time" || t == "datetime" || t == "datetime2" || t == "smalldatetime" ||
         t == "datetimeoffset";
}

// Rearranges the digits so that a plain string comparison gives the order:
// "00112233-4455-6677-8899-aabbccddeeff" becomes "aabbccddeeff", "8899", "6677", "4455",
// "00112233" run together. Lower case makes the two spellings of a hex digit equal.
std::string guid_order(std::string_view text) {
  std::string hexs;
  for (char c : text)
    if (c != '-') hexs.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  // Text that does not have 32 characters besides its hyphens has no groups to move; it is
  // compared as it stands, and the substr calls below stay within range.
  if (hexs.size() != 32) return hexs;
  // SQL Server compares the last group first, then the groups before it, right to left.
  return hexs.substr(20, 12) + hexs.substr(16, 4) + hexs.substr(12, 4) + hexs.substr(8, 4) + hexs.substr(0, 8);
}

// A date and time read from text: the day number from days_from_0001, the nanoseconds since that
// day's midnight, and the offset in minutes when one was written. The time is as written, not yet
// shifted to UTC.
struct Literal {
  int32_t days = 0;
  int64_t ns = 0;
  std::optional<int> offset_minutes;
  bool ok = false;
};

// A scanner with one shared position, i. "2024-03-05T10:20:30.5+02:00" gives the day, then 37230
// seconds and 500000000 ns, then an offset of 120. The form is not checked strictly here; select()
// has conversion_error do that before date parameters are compared.
Literal parse_literal(std::string_view s) {
  Literal out;
  int y = 0, m = 0, d = 0;
  std::size_t i = 0;
  // Reads as many digits as there are and reports whether it found one. With none, v is 0 and i
  // has not moved, which is how absent parts of a time count as zero.
  auto num = [&](int& v) {
    std::size_t start = i;
    v = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) v = v * 10 + (s[i++] - '0');
    return i > start;
  };
  // The tests run left to right and stop at the first failure, so s[i++] is read only after i has
  // been checked against the size. A missing part returns the empty Literal.
  if (!num(y) || i >= s.size() || s[i++] != '-' || !num(m) || i >= s.size() || s[i++] != '-' || !num(d)) return out;
  out.days = days_from_0001(y, m, d);
  out.ok = true;
  if (i < s.size() && (s[i] == 'T' || s[i] == ' ')) {
    ++i;
    int hh = 0, mm = 0, ss = 0;
    num(hh);
    if (i < s.size() && s[i] == ':') ++i, num(mm);
    if (i < s.size() && s[i] == ':') ++i, num(ss);
    // The fraction is scaled to nine digits: ".5" is read as 5 with one digit, then multiplied by
    // ten eight times to give 500000000 ns.
    int64_t frac = 0;
    int digits = 0;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        // Digits after the ninth are dropped but still passed over, so that an offset behind them
        // is found.
        if (digits < 9) frac = frac * 10 + (s[i] - '0'), ++digits;
        ++i;
      }
    }
    while (digits < 9) frac *= 10, ++digits;
    out.ns = ((hh * 60LL + mm) * 60 + ss) * 1000000000LL + frac;
  }
  if (i < s.size() && s[i] == 'Z') out.offset_minutes = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    // The sign is kept apart from the hours so that it covers the minutes too: "-05:30" is -(5 *
    // 60 + 30), or -330.
    int sign = s[i++] == '-' ? -1 : 1;
    int oh = 0, om = 0;
    num(oh);
    if (i < s.size() && s[i] == ':') ++i;
    num(om);
    out.offset_minutes = sign * (oh * 60 + om);
  }
  return out;
}

constexpr int64_t kDayNs = 86400LL * 1000000000LL;

// Brings the time into one day, so that the same instant has one key however it was reached.
// Subtracting an offset can leave it: day 10 with minus one hour becomes day 9 at 23:00.
Key time_key(int64_t days, int64_t ns) {
  Key k;
  k.kind = 1;
  days += ns / kDayNs;
  ns %= kDayNs;
  // Integer division rounds toward zero, so a negative time leaves a negative remainder, which
  // here borrows one day.
  if (ns < 0) ns += kDayNs, --days;
  k.a = days;
  k.b = ns;
  return k;
}

// Which field of the Value is read follows the column's type: i for whole numbers, f for floats, s
// for decimals, GUIDs and text, days with i or ns for dates. NULL has no key; the callers deal
// with it first.
Key key_of_value(const Column& c, const Value& v) {
  Key k;
  const auto& t = c.type;
  if (is_int_type(t) || t == "money" || t == "smallmoney") {
    k.num = static_cast<long double>(v.i);
    // Money is held as a count of ten-thousandths, so 12345 stands for 1.2345 and compares with a
    // parameter written that way.
    if (t == "money" || t == "smallmoney") k.num /= 10000;
  } else if (t == "real" || t == "float") {
    k.num = v.f;
  } else if (t == "decimal" || t == "numeric") {
    k.num = std::strtold(v.s.c_str(), nullptr);
  } else if (t == "datetime") {
    // The type counts days from 1900 and time in 1/300 s. Adding the day number of 1900-01-01 puts
    // it on the scale parse_literal uses, and the division cuts a tick to whole nanoseconds just
    // as key_of_param does, so equal ticks give equal keys.
    return time_key(v.days + days_from_0001(1900, 1, 1), v.i * 1000000000LL / 300);
  } else if (t == "smalldatetime") {
    // Here i counts minutes since midnight, and the days again run from 1900.
    return time_key(v.days + days_from_0001(1900, 1, 1), v.i * 60 * 1000000000LL);
  } else if (t == "date") {
    return time_key(v.days, 0);
  } else if (t == "time") {
    return time_key(0, v.ns);
  } else if (t == "datetime2" || t == "datetimeoffset") {
    return time_key(v.days, v.ns);  // datetimeoffset values are kept in UTC
  } else if (t == "uniqueidentifier") {
    k.kind = 2;
    k.bytes = guid_order(v.s);
  } else {
    // Types not named above, text and binary among them, compare byte by byte.
    k.kind = 2;
    k.bytes = v.s;
  }
  return k;
}

// Reads the parameter as the column's type, so that its key has the same kind as key_of_value
// gives for that column. A NULL parameter must be sorted out beforehand, as eval() does.
Key key_of_param(const Column& c, const Param& p) {
  Value v;
  const auto& t = c.type;
  if (is_time_type(t)) {
    Literal lit = parse_literal(p.s);
    // Shifts the written local time to UTC, in which the column's values are kept: 10:00 at +02:00
    // becomes 08:00. time_key carries over when this crosses midnight.
    if (t == "datetimeoffset") return time_key(lit.days, lit.ns - lit.offset_minutes.value_or(0) * 60000000000LL);
    if (t == "date") return time_key(lit.days, 0);
    if (t == "time") {
      // parse_literal gives up without a date, so one is put in front of the time and its day is
      // then ignored.
      Literal tl = parse_literal("0001-01-01T" + p.s);
      return time_key(0, tl.ns);
    }
    if (t == "datetime") {
      // 0.004 s is 4000000 ns; times 300, plus the half, divided by 1000000000 gives 1 tick, which
      // becomes 3333333 ns. A stored value of 1 tick has that same key, so the two compare equal.
      int64_t ticks = (lit.ns * 300 + 500000000) / 1000000000;  // rounded to the type's 1/300 s
      return time_key(lit.days, ticks * 1000000000LL / 300);
    }
    return time_key(lit.days, lit.ns);
  }
  if (is_int_type(t) || t == "money" || t == "smallmoney" || t == "real" || t == "float" || t == "decimal" ||
      t == "numeric") {
    Key k;
    // Integer parameters of types 0x26 and 0x7F have their number in i; for the other types the
    // text in s is read as a number.
    k.num = p.type == 0x26 || p.type == 0x7F ? static_cast<long double>(p.i) : std::strtold(p.s.c_str(), nullptr);
    return k;
  }
  Key k;
  k.kind = 2;
  k.bytes = t == "uniqueidentifier" ? guid_order(p.s) : p.s;
  return k;
}

// ---------------------------------------------------------------------------------------------
// A tiny reader of the extract statements the driver sends.

struct Tok {
  // Ident is a name in brackets, with its case kept; Word is a bare word in upper case. The split
  // lets a column called [order] pass without being taken for a keyword.
  enum Kind { Ident, Word, Number, Param, Punct, End } kind = End;
  std::string text;
};

// Does not fail on odd input: a character that fits no other rule becomes a Punct of its own, and
// the parser decides whether it may stand there.
std::vector<Tok> tokenize(std::string_view s) {
  std::vector<Tok> out;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '[') {
      std::string name;
      ++i;
      while (i < s.size()) {
        if (s[i] == ']') {
          // A doubled bracket inside a name stands for one, so [a]]b] is the name a]b. A single
          // one ends the name.
          if (i + 1 < s.size() && s[i + 1] == ']') {
            name.push_back(']');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        name.push_back(s[i++]);
      }
      out.push_back({Tok::Ident, name});
    } else if (c == '@') {
      std::size_t start = i++;
      while (i < s.size() && std::isalnum(static_cast<unsigned char>(s[i]))) ++i;
      out.push_back({Tok::Param, std::string(s.substr(start, i - start))});
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      std::size_t start = i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
      out.push_back({Tok::Number, std::string(s.substr(start, i - start))});
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t start = i;
      while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
      std::string w(s.substr(start, i - start));
      // Makes keywords match in whatever case they were sent, since word() compares with
      // upper-case text.
      for (auto& ch : w) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      out.push_back({Tok::Word, w});
    } else if ((c == '>' || c == '<') && i + 1 < s.size() && s[i + 1] == '=') {
      // Taken as one token before the single-character rule can split it. "<>" is not joined, so
      // factor() finds a second sign where it wants a parameter and refuses the statement.
      out.push_back({Tok::Punct, std::string(s.substr(i, 2))});
      i += 2;
    } else {
      out.push_back({Tok::Punct, std::string(1, c)});
      ++i;
    }
  }
  // Closes the list so that peek() has a token to look at even when the statement is empty.
  out.push_back({Tok::End, ""});
  return out;
}

// Or and And hold their operands in kids. Cmp has no kids and compares the column with a parameter
// by op. kind must stay the first member, because the parser writes Expr{Expr::Or}.
struct Expr {
  enum Kind { Or, And, Cmp } kind = Cmp;
  std::vector<Expr> kids;
  std::string column;
  std::string op;
  int param = 0;  // 1-based
};

// A recursive descent parser over the tokens: one method per level of the grammar, each giving
// nullopt for what it does not know, which parse() passes on. The position moves forward only, so
// one object parses one statement.
class SelectParser {
 public:
  // The tokens own their text, so sql need not outlive the constructor.
  explicit SelectParser(std::string_view sql) : toks_(tokenize(sql)) {}

  struct Parsed {
    std::optional<uint64_t> top;
    std::vector<std::string> columns;
    std::string schema, table;
    std::optional<Expr> where;
    std::vector<std::string> order_by;
    std::optional<int> maxdop;
  };

  // Accepts SELECT, an optional TOP (n), bracketed columns, FROM [schema].[table], then optional
  // WHERE, ORDER BY and OPTION (MAXDOP n), in that order. A "*" or a bare column name is refused.
  std::optional<Parsed> parse() {
    Parsed p;
    if (!word("SELECT")) return std::nullopt;
    if (word("TOP")) {
      if (!punct("(")) return std::nullopt;
      if (peek().kind != Tok::Number) return std::nullopt;
      p.top = std::stoull(next().text);
      if (!punct(")")) return std::nullopt;
    }
    // The list may be empty: "SELECT FROM [dbo].[t]" parses, and select() answers it with the
    // syntax error 102.
    while (peek().kind == Tok::Ident) {
      p.columns.push_back(next().text);
      if (!punct(",")) break;
    }
    if (!word("FROM")) return std::nullopt;
    if (peek().kind != Tok::Ident) return std::nullopt;
    p.schema = next().text;
    if (!punct(".") || peek().kind != Tok::Ident) return std::nullopt;
    p.table = next().text;
    if (word("WHERE")) {
      auto e = or_expr();
      if (!e) return std::nullopt;
      p.where = std::move(*e);
    }
    if (word("ORDER")) {
      if (!word("BY")) return std::nullopt;
      while (peek().kind == Tok::Ident) {
        p.order_by.push_back(next().text);
        // ASC may be left out. A DESC is not taken, so it remains as a token and the End check
        // below refuses the statement; select() sorts upwards alone.
        word("ASC");
        if (!punct(",")) break;
      }
    }
    if (word("OPTION")) {
      // The number is checked for its form and kept, but has no influence on the rows select()
      // returns.
      if (!punct("(") || !word("MAXDOP") || peek().kind != Tok::Number) return std::nullopt;
      p.maxdop = std::stoi(next().text);
      if (!punct(")")) return std::nullopt;
    }
    // Tokens left over mean that part of the statement was not understood, and a refusal is better
    // than an answer that ignores that part.
    if (peek().kind != Tok::End) return std::nullopt;
    return p;
  }

 private:
  const Tok& peek() const { return toks_[at_]; }
  // Stays on the End token once it is reached, so reading past the end is harmless and peek()
  // needs no bounds check.
  const Tok& next() { return toks_[at_ < toks_.size() - 1 ? at_++ : at_]; }
  // Moves on only when the word matches. Callers rely on this to try optional words one after
  // another, and punct() works the same way.
  bool word(std::string_view w) {
    if (peek().kind == Tok::Word && peek().text == w) return next(), true;
    return false;
  }
  bool punct(std::string_view p) {
    if (peek().kind == Tok::Punct && peek().text == p) return next(), true;
    return false;
  }
  // OR binds loosest because it is read outermost: "[a] = @P1 AND [b] > @P2 OR [c] = @P3" becomes
  // Or of And(a, b) and And(c). A lone comparison is still wrapped in an Or and an And of one,
  // which eval() sees through.
  std::optional<Expr> or_expr() {
    Expr e{Expr::Or};
    do {
      auto t = and_expr();
      if (!t) return std::nullopt;
      e.kids.push_back(std::move(*t));
    } while (word("OR"));
    return e;
  }
  std::optional<Expr> and_expr() {
    Expr e{Expr::And};
    do {
      auto t = factor();
      if (!t) return std::nullopt;
      e.kids.push_back(std::move(*t));
    } while (word("AND"));
    return e;
  }
  // Either a condition in parentheses, which starts again at or_expr(), or a column, an operator
  // and a parameter, in that order. The parameter cannot stand on the left.
  std::optional<Expr> factor() {
    if (punct("(")) {
      auto e = or_expr();
      if (!e || !punct(")")) return std::nullopt;
      return e;
    }
    if (peek().kind != Tok::Ident) return std::nullopt;
    Expr e{Expr::Cmp};
    e.column = next().text;
    if (peek().kind != Tok::Punct) return std::nullopt;
    // Takes whatever sign is there; eval() answers false for an operator it does not know.
    e.op = next().text;
    bool cast = word("CAST");
    if (cast && !punct("(")) return std::nullopt;
    if (peek().kind != Tok::Param) return std::nullopt;
    // Cuts off "@P", so "@P12" gives 12. std::stoi throws when no digits follow, and serve() then
    // ends the session.
    e.param = std::stoi(next().text.substr(2));
    // The cast must be well formed but is then forgotten, since key_of_param converts by the
    // column's type. The type may have one number in parentheses, as in nvarchar(4000); two, as in
    // decimal(18,4), are refused.
    if (cast) {
      if (!word("AS")) return std::nullopt;
      next();  // the type
      if (punct("(")) {
        next();
        punct(")");
      }
      if (!punct(")")) return std::nullopt;
    }
    return e;
  }

  std::vector<Tok> toks_;
  std::size_t at_ = 0;
};

// ---------------------------------------------------------------------------------------------

Column col(std::string name, std::string type, int length = 0, bool nullable = true) {
  Column c;
  c.name = std::move(name);
  c.type = std::move(type);
  c.length = length;
  c.nullable = nullable;
  return c;
}
// Column lengths are in bytes, and UTF-16 takes two for a character: 128 characters become 256. A
// negative count becomes -1, used here for columns without a fixed limit.
Column nvarchar(std::string name, int chars) { return col(std::move(name), "nvarchar", chars < 0 ? -1 : chars * 2); }
Value text_or_null(const std::optional<std::string>& s) { return s ? Value::Text(*s) : Value::Null(); }

}  // namespace

// ---------------------------------------------------------------------------------------------

struct Server::Impl {
  // Set before the acceptor thread starts and not changed afterwards, which is why the sessions
  // read it without the mutex.
  Options options;
  int listen_fd = -1;
  std::atomic<bool> stop{false};
  // Counted up by release_stalls(). A stall lasts while this still equals the number its session
  // noted, so one increment frees the sessions stalled at that moment and leaves later statements
  // to stall anew.
  std::atomic<int> release_generation{0};
  std::thread acceptor;

  // Guards the members below that are not atomic. It is mutable so that the const getters can lock
  // it.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Table> tables;
  std::map<std::string, Script> exact;
  // Tried in the order they were added, and the first fragment found in the statement wins.
  std::vector<std::pair<std::string, Script>> containing;
  std::vector<Request> requests;
  std::vector<LoginRecord> logins;
  int opened = 0;
  int closed = 0;
  int next_session = 51;
  // Atomic because send_message adds to it after each write without taking the mutex.
  std::atomic<int64_t> bytes_sent{0};
  int zero_window_waits = 0;
  // Atomic because begin() runs both under the mutex, from answer(), and without it, from a Begin
  // step in answer_with().
  std::atomic<int64_t> next_transaction_id{1000};
  // A finished session's thread stays here until the destructor joins it, since destroying a
  // std::thread that is still joinable would terminate the program.
  std::list<std::thread> threads;
  // The destructor shuts these down to wake sessions blocked in recv; serve() takes its own out
  // when it ends.
  std::vector<int> session_fds;

  void record(Request r) {
    std::lock_guard lock(mutex);
    requests.push_back(std::move(r));
    changed.notify_all();
  }

  // ----- packet I/O -----

  static bool read_all(int fd, char* p, std::size_t n) {
    // recv may return fewer bytes than asked for, hence the loop. End of stream and an error both
    // give false. For n of 0, a packet without a body, it succeeds without touching the socket.
    while (n) {
      ssize_t r = ::recv(fd, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }

  // One whole message (packets joined until end of message). false at end of stream.
  static bool read_message(int fd, uint8_t& type, std::string& data) {
    data.clear();
    for (;;) {
      char h[8];
      if (!read_all(fd, h, 8)) return false;
      type = static_cast<uint8_t>(h[0]);
      uint8_t status = static_cast<uint8_t>(h[1]);
      // The length is sent high byte first and includes the 8-byte header, so a value below 8
      // cannot be right; without the check below, len - 8 would wrap to a huge size.
      std::size_t len = (static_cast<uint8_t>(h[2]) << 8) | static_cast<uint8_t>(h[3]);
      if (len < 8) return false;
      std::string body(len - 8, '\0');
      if (!read_all(fd, body.data(), body.size())) return false;
      data += body;
      if (status & 0x01) return true;
    }
  }

  // Writes a message in packets. A write that cannot go on at once waits for room; when the
  // client's receive window has stayed shut (it stopped reading), that wait is counted once.
  bool send_message(int fd, uint8_t type, std::string_view data) {
    uint8_t id = 1;
    do {
      // 5000 bytes go out as a packet with 4088 and one with 912, and only the second has the end
      // mark. Since the loop tests at its end, empty data still sends one packet, and the client
      // gets its end of message.
      std::size_t n = std::min(data.size(), kPacketSize - 8);
      std::string p(8, '\0');
      p[0] = static_cast<char>(type);
      p[1] = static_cast<char>(n == data.size() ? 0x01 : 0x00);
      p[2] = static_cast<char>((n + 8) >> 8);
      p[3] = static_cast<char>((n + 8) & 0xff);
      p[6] = static_cast<char>(id++);
      p.append(data.substr(0, n));
      data.remove_prefix(n);
      // Reset for each packet, so a packet that waits through many polls adds one to the count,
      // not one for each poll.
      bool counted = false;
      for (std::size_t off = 0; off < p.size();) {
        // MSG_NOSIGNAL keeps a client that has gone away from killing the test process with
        // SIGPIPE. MSG_DONTWAIT returns at once when the buffer is full, so the loop can notice
        // stop instead of blocking in send.
        ssize_t w = ::send(fd, p.data() + off, p.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          if (stop) return false;
          pollfd pf{fd, POLLOUT, 0};
          // The window is looked at only after 20 ms without room, so a short pause of the client
          // does not count.
          if (::poll(&pf, 1, 20) == 0 && !counted && window_shut(fd)) {
            counted = true;
            std::lock_guard lock(mutex);
            ++zero_window_waits;
            changed.notify_all();
          }
          continue;
        }
        if (w <= 0) return false;
        off += static_cast<std::size_t>(w);
        // Counts packet headers as well as data, as soon as the kernel has taken them; the client
        // may not have read them yet.
        bytes_sent += w;
      }
    } while (!data.empty());
    return true;
  }

  // The peer advertises no room: the kernel is probing its zero window.
  static bool window_shut(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_probes > 0;
  }

  // ----- tokens -----

  static void done(Out& o, uint8_t token, uint16_t status, uint64_t count) {
    // Ends a statement or a reply. The token is 0xFD in a batch, 0xFF for a statement inside a
    // procedure and 0xFE for the procedure itself. In the status, 0x02 reports an error, 0x20
    // answers an attention, and 0x11 says that the count is valid and more follows.
    o.u8(token);
    o.u16(status);
    o.u16(0xC1);
    o.u64(count);
  }

  static void message(Out& o, bool error, int number, int severity, const std::string& text) {
    // The body is built apart because its length goes ahead of it in the token; envchange() and
    // login_ack() do the same.
    Out body;
    body.u32(static_cast<uint32_t>(number));
    body.u8(1);
    body.u8(static_cast<uint8_t>(severity));
    wire::us_varchar(body, text);
    wire::b_varchar(body, "TESTHOST");
    wire::b_varchar(body, "");
    body.u32(1);
    o.u8(error ? 0xAA : 0xAB);
    o.u16(static_cast<uint16_t>(body.b.size()));
    o.raw(body.b);
  }

  static void envchange(Out& o, uint8_t type, const std::string& now, const std::string& before) {
    Out body;
    body.u8(type);
    wire::b_varchar(body, now);
    wire::b_varchar(body, before);
    o.u8(0xE3);
    o.u16(static_cast<uint16_t>(body.b.size()));
    o.raw(body.b);
  }

  static void result_set(Out& o, const ResultSet& r, uint8_t done_token, int64_t textsize) {
    // Writes the column descriptions, then the rows, then a DONE with the row count. The client
    // decodes the rows by those descriptions, so wire::type_info and wire::value must agree on
    // each column's layout.
    o.u8(0x81);
    o.u16(static_cast<uint16_t>(r.columns.size()));
    for (const auto& c : r.columns) {
      o.u32(c.type == "rowversion" || c.type == "timestamp" ? 80 : 0);
      uint16_t flags = (c.nullable ? 0x0001 : 0) | (c.identity ? 0x0010 : 0) | (c.computed ? 0x0020 : 0);
      o.u16(flags);
      wire::type_info(o, c);
      // For these types the description also carries the name of the table, here one part with a
      // placeholder name, and the client expects it before the column's own name.
      if (wire::is_long_type(c)) {
        o.u8(1);
        wire::us_varchar(o, "t");
      }
      wire::b_varchar(o, c.name);
    }
    for (const auto& row : r.rows) {
      // A row with a NULL goes out in the compressed form 0xD2, with a bitmap in front; a row
      // without one takes the plain form 0xD1.
      bool any_null = std::any_of(row.begin(), row.end(), [](const Value& v) { return v.null; });
      if (any_null) {
        o.u8(0xD2);
        // One bit for each column, rounded up to whole bytes: 10 columns need 2, and a NULL in
        // column 9 (from 0) sets bit 1 of byte 1. Nothing else is sent for a NULL column.
        std::string bitmap((r.columns.size() + 7) / 8, '\0');
        for (std::size_t i = 0; i < row.size() && i < r.columns.size(); ++i)
          if (row[i].null) bitmap[i / 8] = static_cast<char>(bitmap[i / 8] | (1 << (i % 8)));
        o.raw(bitmap);
        for (std::size_t i = 0; i < r.columns.size(); ++i)
          if (i < row.size() && !row[i].null) wire::value(o, r.columns[i], wire::cut_to_textsize(r.columns[i], row[i], textsize));
      } else {
        o.u8(0xD1);
        for (std::size_t i = 0; i < r.columns.size(); ++i)
          wire::value(o, r.columns[i], wire::cut_to_textsize(r.columns[i], i < row.size() ? row[i] : Value::Null(), textsize));
      }
    }
    done(o, done_token, 0x11, r.rows.size());
  }

  // ----- sessions -----

  struct Session {
    // Belongs to the thread running serve(), which is why no lock is taken for it.
    int id = 0;
    int fd = -1;
    int trancount = 0;
    int64_t transaction_id = 0;  // of the outermost transaction, while trancount > 0
    // In the order they were made, which ROLLBACK TRAN relies on to drop the later ones.
    std::vector<std::string> savepoints;
    int64_t textsize = 4096;  // the server's default for a session that sets none
    // The releases counted before its statement could be seen: a release that follows the
    // sight ends the stall even if it comes before the stall begins.
    int release_generation = 0;
  };

  // The whole life of a connection: login, then one message after another until the client leaves,
  // the server stops or a message cannot be read. Requests of a session are handled strictly in
  // turn.
  void serve(int fd) {
    Session s;
    s.fd = fd;
    {
      std::lock_guard lock(mutex);
      s.id = next_session++;
      ++opened;
    }
    try {
      if (login(s)) {
        uint8_t type;
        std::string data;
        while (!stop && read_message(fd, type, data)) {
          if (type == 0x06) {
            // An attention that arrives with no statement running. The client waits for an
            // acknowledgement all the same, so it gets a DONE with 0x20. During a delay or a
            // stall, respond() and stall() read the attention themselves.
            record(Request{Request::Attention, s.id});
            Out o;
            done(o, 0xFD, 0x20, 0);
            send_message(fd, kPacketResult, o.b);
            continue;
          }
          if (type == 0x01) batch(s, data);
          else if (type == 0x03) rpc(s, data);
          else if (type == 0x0E) {  // transaction manager request: accept quietly
            Out o;
            done(o, 0xFD, 0, 0);
            send_message(fd, kPacketResult, o.b);
          }
        }
      }
    } catch (const std::exception&) {
      // A malformed message ends the session, as a server would.
    }
    ::close(fd);
    // Counted after the socket is closed, so a test that sees sessions_closed() rise knows that
    // this end of the connection is already shut.
    std::lock_guard lock(mutex);
    std::erase(session_fds, fd);
    ++closed;
    changed.notify_all();
  }

  // The TLS handshake carried in PRELOGIN messages, then the login message inside TLS records
  // sent bare on the connection; the client goes on in the clear after it. false when the
  // handshake fails (a client that does not trust the certificate ends it) or the session ends.
  bool tls_login(int fd, uint8_t& type, std::string& data) {
    using Ctx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
    using Ssl = std::unique_ptr<SSL, decltype(&SSL_free)>;
    using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
    Ctx ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    Bio cert_bio(BIO_new_mem_buf(options.tls_cert_pem.data(), static_cast<int>(options.tls_cert_pem.size())), BIO_free);
    Bio key_bio(BIO_new_mem_buf(options.tls_key_pem.data(), static_cast<int>(options.tls_key_pem.size())), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr), X509_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr),
                                                            EVP_PKEY_free);
    // The exception is caught in serve(), so the client sees the connection close, and the text
    // does not reach the test.
    if (!ctx || !cert || !key || SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1)
      throw std::runtime_error("test server: the TLS certificate or key does not load");
    // TLS 1.2 at most, as SQL Server speaks it inside TDS 7 (a client's last flight of TLS 1.3,
    // its Finished, would wait in FreeTDS for a read that never comes).
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
    Ssl ssl(SSL_new(ctx.get()), SSL_free);
    // TLS works on memory here, not on the socket, because its bytes must be wrapped in PRELOGIN
    // packets during the handshake. SSL_set_bio hands both buffers to the SSL object, which frees
    // them; freeing them here as well would be a double free.
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl.get(), in, out);
    SSL_set_accept_state(ssl.get());
    // What TLS has written goes out as a PRELOGIN message.
    auto flush = [&] {
      std::string bytes(static_cast<std::size_t>(BIO_pending(out)), '\0');
      // Having nothing to send is no failure; this happens when TLS still waits for more from the
      // client.
      if (bytes.empty()) return true;
      BIO_read(out, bytes.data(), static_cast<int>(bytes.size()));
      return send_message(fd, 0x12, bytes);
    };
    for (;;) {
      const int rc = SSL_do_handshake(ssl.get());
      // Sent before the result is looked at: after success the client still needs the server's
      // last flight, and after a failure the alert that explains it.
      if (!flush()) return false;
      if (rc == 1) break;
      // Wanting more input is the normal state between flights; another error means that the
      // handshake has failed.
      if (SSL_get_error(ssl.get(), rc) != SSL_ERROR_WANT_READ) return false;
      uint8_t t;
      std::string part;
      if (!read_message(fd, t, part) || t != 0x12) return false;
      BIO_write(in, part.data(), static_cast<int>(part.size()));
    }
    // The login message, decrypted: whole packets of it until the last.
    std::string plain;
    // Still holds the PRELOGIN message that login() read, and the decrypted packets are appended
    // to it.
    data.clear();
    for (;;) {
      char buf[16384];
      const int n = SSL_read(ssl.get(), buf, sizeof buf);
      if (n > 0) {
        plain.append(buf, static_cast<std::size_t>(n));
      } else if (SSL_get_error(ssl.get(), n) == SSL_ERROR_WANT_READ) {
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0) return false;
        BIO_write(in, buf, static_cast<int>(got));
      } else {
        return false;
      }
      // TLS records and TDS packets need not end at the same place, so the text is gathered in
      // plain and whole packets are taken off its front. An incomplete one waits for the next
      // read.
      while (plain.size() >= 8) {
        const std::size_t len = (static_cast<uint8_t>(plain[2]) << 8) | static_cast<uint8_t>(plain[3]);
        if (len < 8) return false;
        if (plain.size() < len) break;
        type = static_cast<uint8_t>(plain[0]);
        data += plain.substr(8, len - 8);
        const bool last = (static_cast<uint8_t>(plain[1]) & 0x01) != 0;
        plain.erase(0, len);
        if (last) return true;
      }
    }
  }

  bool login(Session& s) {
    // Answers the PRELOGIN, reads the login message, in TLS or in the clear, holds the NTLM
    // exchange if the client asks for it, and then accepts, refuses or redirects. Returns true
    // only when the session may go on to requests.
    uint8_t type;
    std::string data;
    LoginRecord rec;
    rec.session = s.id;
    if (!read_message(s.fd, type, data) || type != 0x12) return false;
    {
      // PRELOGIN: remember the client's encryption wish; we never encrypt.
      In in{data};
      for (;;) {
        uint8_t token = in.u8();
        if (token == 0xFF) break;
        uint16_t off = static_cast<uint16_t>((in.u8() << 8) | in.u8());
        uint16_t len = static_cast<uint16_t>((in.u8() << 8) | in.u8());
        // The offset counts from the start of the message and comes from the client, so it is
        // checked before it is used.
        if (token == 0x01 && len >= 1 && off < data.size()) rec.prelogin_encryption = static_cast<uint8_t>(data[off]);
      }
      Out o;
      const uint8_t tokens[] = {0x00, 0x01, 0x02, 0x03, 0x04};
      const uint16_t lens[] = {6, 1, 1, 4, 1};
      // Values begin after the five entries of 5 bytes and the end mark, at 26. Adding the lengths
      // gives the offsets 26, 32, 33, 34 and 38.
      uint16_t off = 5 * 5 + 1;
      for (int i = 0; i < 5; ++i) {
        o.u8(tokens[i]);
        o.u8(static_cast<uint8_t>(off >> 8));
        o.u8(static_cast<uint8_t>(off));
        o.u8(static_cast<uint8_t>(lens[i] >> 8));
        o.u8(static_cast<uint8_t>(lens[i]));
        off = static_cast<uint16_t>(off + lens[i]);
      }
      o.u8(0xFF);
      o.raw(std::string("\x10\x00\x03\xe8\x00\x00", 6));  // version 16.0.1000
      // Encryption: for the login only (0x00) when there is a certificate, else not supported.
      rec.tls = !options.tls_cert_pem.empty() && rec.prelogin_encryption == 0x00;
      o.u8(rec.tls ? 0x00 : 0x02);
      // The values must follow in the order and with the sizes of lens, or the offsets sent above
      // point to the wrong bytes.
      o.u8(0x00);
      o.u32(0);
      o.u8(0x00);
      send_message(s.fd, kPacketResult, o.b);
      if (rec.prelogin_encryption == 0x01 || rec.prelogin_encryption == 0x03) {
        // The client insists on TLS for the whole session, which this server does not speak:
        // it gives up itself.
        std::lock_guard lock(mutex);
        logins.push_back(rec);
        changed.notify_all();
        return false;
      }
    }
    if (rec.tls ? !tls_login(s.fd, type, data) : !read_message(s.fd, type, data)) return false;
    if (type != 0x10) return false;
    In in{data};
    // From here the message is read strictly in order, so even fields nobody needs must be taken
    // to keep the position right.
    in.u32();  // length
    rec.tds_version = in.u32();
    in.take(16);  // packet size, client version, pid, connection id
    uint8_t flags1 = in.u8();
    uint8_t flags2 = in.u8();
    uint8_t type_flags = in.u8();
    in.u8();
    (void)flags1;
    rec.integrated = (flags2 & 0x80) != 0;
    rec.read_only_intent = (type_flags & 0x20) != 0;
    in.take(8);  // time zone, LCID
    // Reads an offset and a length and returns the bytes they point to. For text the length counts
    // UTF-16 units, so 5 means 10 bytes. A field reaching past the message gives an empty string.
    auto field = [&](bool chars) {
      uint16_t off = in.u16();
      uint16_t len = in.u16();
      std::size_t bytes = chars ? len * 2u : len;
      if (off + bytes > data.size()) return std::string();
      return std::string(data.substr(off, bytes));
    };
    rec.host_name = wire::from_utf16(field(true));
    rec.user = wire::from_utf16(field(true));
    std::string pw = field(true);
    // Undoes the scrambling the protocol prescribes, in which the client swaps the halves of each
    // byte and then applies XOR with 0xA5. For 'a', 0x61, it sends 0xB3; XOR gives 0x16 and the
    // swap gives 0x61 again.
    for (auto& ch : pw) {
      auto b = static_cast<uint8_t>(ch) ^ 0xA5;
      ch = static_cast<char>(((b << 4) | (b >> 4)) & 0xff);
    }
    rec.password = wire::from_utf16(pw);
    rec.app_name = wire::from_utf16(field(true));
    field(true);  // server name
    field(false); // extension
    field(true);  // library
    field(true);  // language
    rec.database = wire::from_utf16(field(true));
    in.take(6);  // client id
    std::string sspi = field(false);

    if (rec.integrated) {
      // The signature ends in a zero byte, so its length is given explicitly; built from the
      // literal alone, the string would stop one byte short.
      if (sspi.size() < 12 || sspi.compare(0, 8, std::string("NTLMSSP\0", 8)) != 0) {
        // Kerberos or anything else: this server speaks only NTLM.
        Out o;
        message(o, true, 18452, 14, "Login failed. The login is from an untrusted domain and cannot be used with Integrated authentication.");
        done(o, 0xFD, 0x02, 0);
        send_message(s.fd, kPacketResult, o.b);
        std::lock_guard lock(mutex);
        logins.push_back(rec);
        changed.notify_all();
        return false;
      }
      send_message(s.fd, kPacketResult, ntlm_challenge());
      if (!read_message(s.fd, type, data) || type != 0x11) return false;
      In a{data};
      // The responses computed from the password are skipped unread, so an NTLM login succeeds
      // with whatever password the client used. Domain and user are recorded for the test to
      // check.
      a.take(12);  // signature, message type
      a.take(16);  // LM and NT responses
      // Reads a length, the allocated length and an offset from the start of the message, and
      // returns the text found there. Calls must follow the order of the fields: domain first,
      // then user.
      auto sec = [&]() {
        uint16_t len = a.u16();
        a.u16();
        uint32_t off = a.u32();
        if (off + len > data.size()) return std::string();
        return wire::from_utf16(data.substr(off, len));
      };
      rec.ntlm_domain = sec();
      rec.ntlm_user = sec();
    }

    // An empty list of logins lets everybody in, and integrated logins pass without a look at the
    // list. Otherwise user and password must both match exactly.
    bool ok = rec.integrated || options.logins.empty() ||
              (options.logins.count(rec.user) && options.logins.at(rec.user) == rec.password);
    Out o;
    if (!ok) {
      message(o, true, 18456, 14, "Login failed for user '" + rec.user + "'.");
      done(o, 0xFD, 0x02, 0);
    } else if (!options.redirect_host.empty()) {
      // The routing value is binary and envchange() writes only text, so the token is put together
      // here. The client still gets a login acknowledgement, but login() returns false and the
      // connection closes.
      Out body;
      body.u8(20);  // routing
      Out route;
      route.u8(0);  // TCP
      route.u16(options.redirect_port);
      wire::us_varchar(route, options.redirect_host);
      body.u16(static_cast<uint16_t>(route.b.size()));
      body.raw(route.b);
      body.u16(0);
      o.u8(0xE3);
      o.u16(static_cast<uint16_t>(body.b.size()));
      o.raw(body.b);
      login_ack(o);
      done(o, 0xFD, 0, 0);
    } else {
      // The database the client asked for is reported as the current one without a check that it
      // exists; with none asked for, the one from the options is used.
      envchange(o, 1, rec.database.empty() ? options.database : rec.database, "master");
      message(o, false, 5701, 0, "Changed database context to '" + (rec.database.empty() ? options.database : rec.database) + "'.");
      {
        // SQL collation
        Out body;
        // Built by hand because the collation is binary data, where envchange() would write text.
        body.u8(7);
        body.u8(5);
        body.raw(std::string("\x09\x04\xd0\x00\x34", 5));
        body.u8(0);
        o.u8(0xE3);
        o.u16(static_cast<uint16_t>(body.b.size()));
        o.raw(body.b);
      }
      envchange(o, 2, "us_english", "");
      login_ack(o);
      envchange(o, 4, "4096", "4096");
      done(o, 0xFD, 0, 0);
    }
    {
      // Recorded before the answer, so that a client that has logged in finds its record.
      std::lock_guard lock(mutex);
      logins.push_back(rec);
      changed.notify_all();
    }
    send_message(s.fd, kPacketResult, o.b);
    // A refused or redirected client has had its answer by now, and the session ends here.
    return ok && options.redirect_host.empty();
  }

  static void login_ack(Out& o) {
    Out body;
    body.u8(1);
    body.u8(0x74);
    body.u8(0x00);
    body.u8(0x00);
    body.u8(0x04);
    wire::b_varchar(body, "Microsoft SQL Server");
    // The same version as in the PRELOGIN answer: 16, 0 and then 0x03e8, which is 1000.
    body.u8(16);
    body.u8(0);
    body.u8(0x03);
    body.u8(0xe8);
    o.u8(0xAD);
    o.u16(static_cast<uint16_t>(body.b.size()));
    o.raw(body.b);
  }

  static std::string ntlm_challenge() {
    // Builds the server's part of the NTLM exchange. The challenge can be a constant because
    // login() does not check the response computed from it.
    Out info;
    info.u16(2);  // MsvAvNbDomainName
    std::string dom = wire::to_utf16("TEST");
    info.u16(static_cast<uint16_t>(dom.size()));
    info.raw(dom);
    info.u16(0);  // MsvAvEOL
    info.u16(0);
    std::string target = wire::to_utf16("TEST");
    Out m;
    m.raw(std::string("NTLMSSP\0", 8));
    m.u32(2);
    // The fixed part is 8 + 4 + 8 + 4 + 8 + 8 + 8 = 48 bytes, and the texts follow it. "TEST" in
    // UTF-16 takes 8 bytes, so the target is at 48 and the info block at 56. A field added to the
    // header must be added to this number.
    const uint32_t header = 48;
    m.u16(static_cast<uint16_t>(target.size()));
    m.u16(static_cast<uint16_t>(target.size()));
    m.u32(header);
    m.u32(0x00000001 | 0x00000004 | 0x00000200 | 0x00008000 | 0x00080000 | 0x00800000);
    m.raw("\x01\x23\x45\x67\x89\xab\xcd\xef");
    m.raw(std::string(8, '\0'));
    m.u16(static_cast<uint16_t>(info.b.size()));
    m.u16(static_cast<uint16_t>(info.b.size()));
    m.u32(header + static_cast<uint32_t>(target.size()));
    m.raw(target);
    m.raw(info.b);
    Out o;
    o.u8(0xED);
    o.u16(static_cast<uint16_t>(m.b.size()));
    o.raw(m.b);
    return o.b;
  }

  // ----- requests -----

  static std::string skip_all_headers(In& in) {
    uint32_t total = in.u32();
    // The total includes its own four bytes, already read: with a total of 22, another 18 are
    // skipped.
    if (total >= 4) in.take(total - 4);
    return {};
  }

  void batch(Session& s, const std::string& data) {
    In in{data};
    skip_all_headers(in);
    Request r{Request::Batch, s.id};
    r.sql = wire::from_utf16(data.substr(in.at));
    // Must come before record(). Once the request can be seen, a test may release it at once, and
    // a number noted after that would make the stall wait for a second release.
    s.release_generation = release_generation.load();
    record(r);
    respond(s, r, false);
  }

  static Param read_param(In& in) {
    // Reads a parameter in wire order: name, status, type, the type's details, value. What follows
    // the type byte depends on it, so each case must consume exactly its own bytes or the next
    // parameter is read from the wrong place.
    Param p;
    uint8_t name_len = in.u8();
    p.name = wire::from_utf16(in.take(name_len * 2u));
    in.u8();  // status
    p.type = in.u8();
    // Reads a value sent in chunks. A total of all ones means NULL; otherwise the total is not
    // used, and the chunks run until one of length 0.
    auto read_plp = [&]() {
      uint64_t total = in.u64();
      std::string out;
      if (total == ~0ull) {
        p.null = true;
        return out;
      }
      for (;;) {
        uint32_t n = in.u32();
        if (!n) break;
        out.append(in.take(n));
      }
      return out;
    };
    switch (p.type) {
      case 0x26: case 0x68: case 0x6D: case 0x6E: case 0x6F: case 0x24: {  // byte-length types
        // The first byte is the largest size of the type, the second the size of this value, where
        // 0 stands for NULL.
        in.u8();
        uint8_t len = in.u8();
        if (!len) {
          p.null = true;
          break;
        }
        auto bytes = in.take(len);
        uint64_t v = 0;
        for (std::size_t k = 0; k < bytes.size() && k < 8; ++k) v |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[k])) << (8 * k);
        // Spreads the sign of a short integer over all 64 bits: the four bytes of -2 are read as
        // 0xFFFFFFFE, bit 31 is set, and filling the upper half gives -2 again.
        if (len < 8 && (v >> (8 * len - 1)) & 1) v |= ~0ull << (8 * len);  // sign-extend
        p.i = static_cast<int64_t>(v);
        p.s = std::string(bytes);
        break;
      }
      case 0x30: case 0x34: case 0x38: case 0x7F: {
        int len = p.type == 0x30 ? 1 : p.type == 0x34 ? 2 : p.type == 0x38 ? 4 : 8;
        auto bytes = in.take(static_cast<std::size_t>(len));
        uint64_t v = 0;
        for (int k = 0; k < len; ++k) v |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[k])) << (8 * k);
        p.i = static_cast<int64_t>(v);
        break;
      }
      case 0xE7: case 0xEF: case 0xA7: case 0xAF: case 0xA5: case 0xAD: {
        uint16_t max = in.u16();
        bool chars = p.type == 0xE7 || p.type == 0xEF || p.type == 0xA7 || p.type == 0xAF;
        // Character types carry five bytes of collation that binary types do not have.
        if (chars) in.take(5);
        std::string raw;
        // A size of 0xFFFF marks the types without a limit, such as nvarchar(max), whose values
        // come in chunks. For the others, 0xFFFF as the length of the value means NULL.
        if (max == 0xFFFF) {
          raw = read_plp();
        } else {
          uint16_t len = in.u16();
          if (len == 0xFFFF) p.null = true;
          else raw = std::string(in.take(len));
        }
        p.s = (p.type == 0xE7 || p.type == 0xEF) ? wire::from_utf16(raw) : raw;
        break;
      }
      case 0x63: case 0x23: case 0x22: {  // ntext, text, image
        in.u32();
        // An image (0x22) has no collation. In this group NULL is a length of 0xFFFFFFFF.
        if (p.type != 0x22) in.take(5);
        uint32_t len = in.u32();
        if (len == 0xFFFFFFFF) {
          p.null = true;
          break;
        }
        std::string raw(in.take(len));
        p.s = p.type == 0x63 ? wire::from_utf16(raw) : raw;
        break;
      }
      default:
        // The size of an unknown type is unknown too, so nothing after it could be read; the
        // exception ends the session.
        throw std::runtime_error("test server: parameter type not known");
    }
    return p;
  }

  void rpc(Session& s, const std::string& data) {
    // Reads the call, sorts its parameters into statement, declaration and values, records it, and
    // then either refuses it as the server would or hands it to respond().
    In in{data};
    skip_all_headers(in);
    Request r{Request::Rpc, s.id};
    uint16_t name_len = in.u16();
    // A length of 0xFFFF says that a procedure number follows in place of a name; 10 is
    // sp_executesql, and others are recorded as "proc#" and the number.
    if (name_len == 0xFFFF) {
      uint16_t id = in.u16();
      r.proc = id == 10 ? "sp_executesql" : "proc#" + std::to_string(id);
    } else {
      r.proc = wire::from_utf16(in.take(name_len * 2u));
    }
    in.u16();  // option flags
    std::vector<Param> all;
    while (!in.done()) all.push_back(read_param(in));
    // The first parameter is taken as the statement, the second as the declaration of the rest,
    // and the values begin at the third.
    if (!all.empty()) r.sql = all[0].s, r.sql_null = all[0].null;
    if (all.size() > 1) r.params_decl = all[1].s;
    // The declarations go out of r.sql, so that scripts and the texts in answer() match the same
    // statement with or without them.
    auto declared = leading_declarations(r.sql);
    const auto types = declared_types(r.params_decl);
    for (std::size_t k = 2; k < all.size(); ++k) r.params.push_back(all[k]);
    for (auto& p : r.params)
      for (const auto& [name, type] : types)
        if (name == p.name) p.declared_type = type;
    std::optional<Step> refusal;
    // A variable declared in the statement and in the parameter list at once is refused. A refusal
    // found further down replaces this one, so one error is reported.
    for (const auto& d : declared)
      for (const auto& t : types)
        if (t.first == d.name)
          refusal = Step{.kind = Step::Error, .number = 134, .severity = 15,
                         .message = "The variable name '" + d.name + "' has already been declared. Variable names must "
                                    "be unique within a query batch or stored procedure."};
    // Runs before the declared values are added to r.params, so they do not count as supplied by
    // the client.
    for (const auto& [name, type] : types) {
      if (std::none_of(r.params.begin(), r.params.end(), [&](const Param& p) { return p.name == name; }))
        refusal = Step{.kind = Step::Error, .number = 8178,
                       .message = "The parameterized query '(" + r.params_decl + ")" + r.sql + "' expects the parameter '" +
                                  name + "', which was not supplied."};
    }
    r.params.insert(r.params.end(), declared.begin(), declared.end());
    // Expr::param and object_of find @Pn at index n - 1, so the declared values must go to their
    // places: @P1 and @P3 from the client and @P2 from a DECLARE become @P1, @P2, @P3.
    std::stable_sort(r.params.begin(), r.params.end(),
                     [](const Param& a, const Param& b) { return param_number(a) < param_number(b); });
    s.release_generation = release_generation.load();
    // Recorded before a refusal is sent, so tests find refused calls too.
    record(r);
    if (r.proc == "sp_executesql" && (all.empty() || (all[0].type != 0xE7 && all[0].type != 0xEF && all[0].type != 0x63))) {
      // As the server insists: the statement is Unicode text.
      refusal = Step{.kind = Step::Error, .number = 214,
                     .message = "Procedure expects parameter '@statement' of type 'ntext/nchar/nvarchar'."};
    }
    if (refusal) {
      answer_with(s, {*refusal}, true);
      return;
    }
    respond(s, r, true);
  }

  // Waits for an attention packet (answered, unless `deaf`) or a release; false when the
  // session ends.
  bool stall(Session& s, bool& attention, bool deaf = false) {
    // Wakes every 20 ms to look at stop and the release count, which do not make the socket
    // readable. A closed connection does, and then read_message fails and the stall returns false.
    while (!stop && release_generation.load() == s.release_generation) {
      pollfd p{s.fd, POLLIN, 0};
      int n = ::poll(&p, 1, 20);
      if (n > 0) {
        uint8_t type;
        std::string data;
        if (!read_message(s.fd, type, data)) return false;
        if (type == 0x06) {
          record(Request{Request::Attention, s.id});
          attention = true;
          // A deaf stall notes the attention and goes on until the release; answer_with then sends
          // the late acknowledgement because attention is set.
          if (!deaf) return true;
        }
      }
    }
    return !stop;
  }

  void respond(Session& s, const Request& r, bool is_rpc) {
    if (options.delay.count() > 0) {
      auto until = std::chrono::steady_clock::now() + options.delay;
      bool attention = false;
      // A client that hangs up and a server that shuts down both make the socket readable, so
      // read_message fails and the wait ends before its time.
      while (std::chrono::steady_clock::now() < until && !attention) {
        pollfd p{s.fd, POLLIN, 0};
        if (::poll(&p, 1, 10) > 0) {
          uint8_t type;
          std::string data;
          if (!read_message(s.fd, type, data)) return;
          if (type == 0x06) {
            record(Request{Request::Attention, s.id});
            attention = true;
          }
        }
      }
      // Cancelled before answer() was called, so the statement has not touched the session's
      // transaction state.
      if (attention) {
        Out o;
        done(o, 0xFD, 0x20, 0);
        send_message(s.fd, kPacketResult, o.b);
        return;
      }
    }
    answer_with(s, answer(s, r), is_rpc);
  }

  // Sends the steps of an answer, then the statement's final DONE.
  void answer_with(Session& s, const std::vector<Step>& steps, bool is_rpc) {
    // The client tells the end of one statement from the end of the whole call by this token:
    // inside an RPC a result must not look like the end of a batch.
    const uint8_t inner = is_rpc ? 0xFF : 0xFD;
    Out o;
    // An error does not stop the steps after it; it sets the error bit of the final DONE and, for
    // an RPC, a return status of 1.
    bool failed = false;
    for (const auto& st : steps) {
      switch (st.kind) {
        case Step::Rows:
          result_set(o, st.result, inner, s.textsize);
          break;
        case Step::Error:
          message(o, true, st.number, st.severity, st.message);
          failed = true;
          break;
        case Step::Info:
          message(o, false, st.number, 0, st.message);
          break;
        case Step::Done:
          done(o, inner, 0x11, st.count);
          break;
        case Step::Commit:
          // Changes the session's state at this point of the answer and sends nothing, which lets
          // a script end or open a transaction between two results.
          commit(s);
          break;
        case Step::Begin:
          begin(s);
          break;
        case Step::Stall:
        case Step::Deaf: {
          // Whatever is ready goes out first; then the statement "runs" until cancelled.
          if (!o.b.empty()) {
            send_message(s.fd, kPacketResult, o.b);
            o.b.clear();
          }
          bool attention = false;
          // The session is ending, so the remaining steps are dropped and nothing more is sent.
          if (!stall(s, attention, st.kind == Step::Deaf)) return;
          // The acknowledgement takes the place of the remaining steps and of the final DONE.
          // Without this return the client would find a second ending in its stream and take it
          // for the next answer.
          if (attention) {
            Out a;
            done(a, 0xFD, 0x20, 0);
            send_message(s.fd, kPacketResult, a.b);
            return;
          }
          break;
        }
      }
    }
    if (is_rpc) {
      // A procedure returns its status ahead of its own DONE, and clients read it from there.
      o.u8(0x79);
      o.u32(failed ? 1 : 0);
      done(o, 0xFE, failed ? 0x02 : 0x00, 0);
    } else {
      done(o, 0xFD, failed ? 0x02 : 0x00, 0);
    }
    send_message(s.fd, kPacketResult, o.b);
  }

  // ----- answers -----

  void begin(Session& s) {
    // Nested BEGINs raise the count but keep the id: the first sets it to, say, 1000, and a second
    // leaves 1000 with a count of 2.
    if (s.trancount++ == 0) s.transaction_id = next_transaction_id++;
  }
  static void commit(Session& s) {
    // Drops to zero from whatever depth, and serves as the rollback too.
    s.trancount = 0;
    s.transaction_id = 0;
    s.savepoints.clear();
  }

  const Table* find_table(const std::string& schema, const std::string& name) const {
    // Names must match exactly, case included. The pointer goes into the shared vector, so it is
    // good only while the caller holds the mutex, as answer() does throughout.
    for (const auto& t : tables)
      if (t.schema == schema && t.name == name) return &t;
    return nullptr;
  }

  // The object an OBJECT_ID(...) of the statement names; *next_param: the parameter after it.
  const Table* object_of(const Request& r, const std::vector<Param>& p, std::size_t* next_param) const {
    // Either two parameters, schema and table, or one with the whole name. next_param tells the
    // caller where its own parameters begin: 2 in the first form, 1 in the second.
    if (r.sql.find("OBJECT_ID(QUOTENAME(@P1) + '.' + QUOTENAME(@P2))") != std::string::npos) {
      *next_param = 2;
      if (p.size() < 2 || p[0].null || p[1].null) return nullptr;  // QUOTENAME(NULL) is NULL
      return find_table(p[0].s, p[1].s);
    }
    *next_param = 1;
    if (p.empty() || p[0].null) return nullptr;
    // An unquoted multi-part name, as the server parses one: parts split at dots, brackets kept.
    std::vector<std::string> parts(1);
    const std::string& n = p[0].s;
    for (std::size_t i = 0; i < n.size(); ++i) {
      // Dots within brackets belong to the name: "[my.db].[dbo].[t]" has the parts my.db, dbo and
      // t. Setting i to the closing bracket lets the loop's step pass over it.
      if (n[i] == '[') {
        std::size_t end = n.find(']', i);
        if (end == std::string::npos) return nullptr;
        parts.back() += n.substr(i + 1, end - i - 1);
        i = end;
      } else if (n[i] == '.') {
        parts.emplace_back();
      } else {
        parts.back().push_back(n[i]);
      }
    }
    // A lone name is looked up in dbo. With three parts the first, the database, is ignored,
    // because the server holds one set of tables.
    if (parts.size() == 1) return find_table("dbo", parts[0]);
    if (parts.size() == 2) return find_table(parts[0], parts[1]);
    if (parts.size() == 3) return find_table(parts[1], parts[2]);
    return nullptr;
  }

  std::vector<Step> rows(ResultSet r) { return {Step{.kind = Step::Rows, .result = std::move(r)}}; }

  std::vector<Step> answer(Session& s, const Request& r) {
    // Held to the end, so that tables and scripts do not change while the answer is made. The
    // mutex is not recursive, so nothing called from here may lock it again, record() included.
    std::lock_guard lock(mutex);
    const std::string sql = trim(r.sql);
    // Scripts come before the built-in statements, so a test can replace the answer to one of
    // them. script() trims its key just as the statement is trimmed here.
    if (auto it = exact.find(sql); it != exact.end()) return it->second.steps;
    if (sql.empty()) return {};
    for (const auto& [fragment, script] : containing)
      if (sql.find(fragment) != std::string::npos) return script.steps;

    if (sql == "BEGIN TRAN") {
      begin(s);
      return {};
    }
    if (sql == "IF @@TRANCOUNT > 0 ROLLBACK TRAN") {
      commit(s);  // as far as the session's state goes, the same
      return {};
    }
    if (sql == "SELECT @@TRANCOUNT") {
      ResultSet rs{{col("", "int", 0, false)}, {{Value::Int(s.trancount)}}};
      return rows(rs);
    }
    const bool asks_id = sql.find("CURRENT_TRANSACTION_ID()") != std::string::npos;
    // Checked before the statements that use the function, to behave as a server version that does
    // not have it.
    if (asks_id && options.no_transaction_id) {
      return {Step{.kind = Step::Error, .number = 195, .severity = 15,
                   .message = "'CURRENT_TRANSACTION_ID' is not a recognized built-in function name."}};
    }
    if (sql == "SELECT CURRENT_TRANSACTION_ID()") {
      return rows({{col("", "bigint", 0, true)}, {{Value::Int(s.transaction_id)}}});
    }
    if (sql == "SELECT @@TRANCOUNT, CURRENT_TRANSACTION_ID()") {
      return rows({{col("", "int", 0, false), col("", "bigint", 0, true)},
                   {{Value::Int(s.trancount), Value::Int(s.transaction_id)}}});
    }
    if (iequals_prefix(sql, "SAVE TRAN ")) {
      if (s.trancount == 0) {
        return {Step{.kind = Step::Error, .number = 628,
                     .message = "Cannot issue SAVE TRANSACTION when there is no active transaction."}};
      }
      s.savepoints.push_back(trim(sql.substr(10)));
      return {};
    }
    if (iequals_prefix(sql, "ROLLBACK TRAN ")) {
      const std::string name = trim(sql.substr(14));
      auto it = std::find(s.savepoints.begin(), s.savepoints.end(), name);
      if (s.trancount == 0 || it == s.savepoints.end()) {
        return {Step{.kind = Step::Error, .number = 6401,
                     .message = "Cannot roll back " + name + ". No transaction or savepoint of that name was found."}};
      }
      // The named savepoint itself stays and can be used again: with a, b and c, rolling back to a
      // leaves a. The transaction count is not touched.
      s.savepoints.erase(it + 1, s.savepoints.end());
      return {};
    }
    if (sql == "SELECT @@VERSION") return rows({{nvarchar("", 300)}, {{Value::Text(options.version)}}});
    if (iequals_prefix(sql, "SET ")) {
      const std::string low = lower(sql);
      // Searched for anywhere in the text, so it is found behind other SET options of the same
      // batch. The 13 is the length of "set textsize ". Zero brings back the default of 4096, and
      // a negative number becomes -1.
      if (auto at = low.find("set textsize "); at != std::string::npos) {
        const int64_t n = std::strtoll(low.c_str() + at + 13, nullptr, 10);
        s.textsize = n == 0 ? 4096 : n < 0 ? -1 : n;
      }
      return {};
    }

    const auto& p = r.params;
    std::size_t next = 0;
    // Catalogue queries are recognized by a telling piece of their text, not parsed. A table that
    // is not found gives the columns without rows.
    if (sql.find("FROM INFORMATION_SCHEMA.COLUMNS") != std::string::npos) {
      ResultSet rs{{nvarchar("COLUMN_NAME", 128), nvarchar("DATA_TYPE", 128), col("IS_NULLABLE", "varchar", 3)}, {}};
      if (p.size() >= 2 && !p[0].null && !p[1].null) {
        if (const Table* t = find_table(p[0].s, p[1].s)) {
          for (const auto& c : t->columns)
            rs.rows.push_back({Value::Text(c.name), Value::Text(c.type), Value::Text(c.nullable ? "YES" : "NO")});
        }
      }
      return rows(rs);
    }
    if (sql.find("FROM sys.columns c JOIN sys.types t") != std::string::npos) {
      ResultSet rs{{nvarchar("name", 128), nvarchar("data_type", 128), col("is_nullable", "bit"),
                    nvarchar("definition", -1), col("max_length", "smallint"), col("precision", "tinyint"),
                    col("scale", "tinyint"), col("is_identity", "bit"), col("is_computed", "bit"),
                    nvarchar("comment", 4000)},
                   {}};
      if (const Table* t = object_of(r, p, &next)) {
        for (const auto& c : t->columns) {
          auto cat = wire::catalogue_of(c);
          rs.rows.push_back({Value::Text(c.name), Value::Text(c.type), Value::Int(c.nullable), text_or_null(c.default_value),
                             Value::Int(cat.max_length), Value::Int(cat.precision), Value::Int(cat.scale),
                             Value::Int(c.identity), Value::Int(c.computed), text_or_null(c.comment)});
        }
      }
      return rows(rs);
    }
    // The conditions are looked up in the statement itself: a filtered or disabled index is left
    // out only if the query asks for that, so a query that forgets the condition gets the index
    // and the test shows it.
    const bool exclude_filtered = sql.find("has_filter = 0") != std::string::npos;
    const bool exclude_disabled = sql.find("is_disabled = 0") != std::string::npos;
    auto counts = [&](const Index& ix) {
      return !(exclude_filtered && ix.filtered) && !(exclude_disabled && ix.disabled);
    };
    if (sql.find("SELECT CASE WHEN EXISTS") != std::string::npos) {
      int found = 0;
      const Table* t = object_of(r, p, &next);
      // next was set by object_of on the line above and points to the parameter with the column's
      // name.
      if (t && next < p.size() && !p[next].null) {
        for (const auto& ix : t->indexes) {
          if (ix.unique && counts(ix) && ix.columns.size() + ix.included.size() == 1 && ix.columns[0] == p[next].s) found = 1;
        }
      }
      return rows({{col("", "int", 0, false)}, {{Value::Int(found)}}});
    }
    if (sql.find("WHERE ix.is_primary_key = 1") != std::string::npos) {
      ResultSet rs{{nvarchar("name", 128), col("key_ordinal", "tinyint")}, {}};
      if (const Table* t = object_of(r, p, &next)) {
        for (const auto& ix : t->indexes) {
          if (!ix.primary) continue;
          std::vector<std::vector<Value>> out;
          for (std::size_t k = 0; k < ix.columns.size(); ++k) out.push_back({Value::Text(ix.columns[k]), Value::Int(static_cast<int64_t>(k + 1))});
          // Without ORDER BY the server may return any order: the reverse shows it.
          if (sql.find("ORDER BY ic.key_ordinal") == std::string::npos) std::reverse(out.begin(), out.end());
          rs.rows = std::move(out);
        }
      }
      return rows(rs);
    }
    if (sql.find("SELECT col.name FROM sys.indexes ix") != std::string::npos) {
      ResultSet rs{{nvarchar("name", 128)}, {}};
      if (const Table* t = object_of(r, p, &next)) {
        for (const auto& ix : t->indexes)
          if (ix.unique && counts(ix) && ix.columns.size() + ix.included.size() == 1) rs.rows.push_back({Value::Text(ix.columns[0])});
      }
      return rows(rs);
    }
    if (sql.find("FROM sys.tables t JOIN sys.schemas s") != std::string::npos) {
      ResultSet rs{{nvarchar("schema_name", 128), nvarchar("table_name", 128), col("approx_rows", "bigint")}, {}};
      // Sorts pointers, so neither the tables with their rows are copied nor their own order is
      // changed.
      std::vector<const Table*> sorted;
      for (const auto& t : tables) sorted.push_back(&t);
      std::sort(sorted.begin(), sorted.end(),
                [](const Table* a, const Table* b) { return std::tie(a->schema, a->name) < std::tie(b->schema, b->name); });
      // Without a set approx_rows, the number of rows the table really holds is reported.
      for (const auto* t : sorted)
        rs.rows.push_back({Value::Text(t->schema), Value::Text(t->name),
                           t->approx_rows ? Value::Int(*t->approx_rows) : Value::Int(static_cast<int64_t>(t->rows.size()))});
      return rows(rs);
    }
    if (sql.find("AS comment, (SELECT SUM(p.rows)") != std::string::npos) {
      ResultSet rs{{nvarchar("comment", 4000), col("approx_rows", "bigint"), col("size_bytes", "bigint")}, {}};
      if (const Table* t = object_of(r, p, &next)) {
        rs.rows.push_back({text_or_null(t->comment),
                           t->approx_rows ? Value::Int(*t->approx_rows) : Value::Int(static_cast<int64_t>(t->rows.size())),
                           t->size_bytes ? Value::Int(*t->size_bytes) : Value::Null()});
      }
      return rows(rs);
    }
    if (sql.find("SELECT ix.name, ix.is_unique, ix.is_primary_key, ix.type_desc") != std::string::npos) {
      ResultSet rs{{nvarchar("name", 128), col("is_unique", "bit"), col("is_primary_key", "bit"),
                    nvarchar("type_desc", 60), nvarchar("name", 128), col("key_ordinal", "tinyint")},
                   {}};
      if (const Table* t = object_of(r, p, &next)) {
        std::vector<Index> sorted = t->indexes;
        std::sort(sorted.begin(), sorted.end(), [](const Index& a, const Index& b) { return a.name < b.name; });
        // One row for each key column, numbered from 1. Included columns are not listed.
        for (const auto& ix : sorted)
          for (std::size_t k = 0; k < ix.columns.size(); ++k)
            rs.rows.push_back({Value::Text(ix.name), Value::Int(ix.unique), Value::Int(ix.primary), Value::Text(ix.type_desc),
                               Value::Text(ix.columns[k]), Value::Int(static_cast<int64_t>(k + 1))});
      }
      return rows(rs);
    }
    if (sql.find("FROM sys.foreign_keys fk") != std::string::npos) {
      ResultSet rs{{nvarchar("name", 128), nvarchar("name", 128), nvarchar("name", 128), nvarchar("name", 128),
                    nvarchar("name", 128), nvarchar("delete_referential_action_desc", 60),
                    nvarchar("update_referential_action_desc", 60)},
                   {}};
      if (const Table* t = object_of(r, p, &next)) {
        // One row for each pair of columns, so ref_columns must be at least as long as columns.
        // The copy is sorted to leave the table's own order alone.
        std::vector<ForeignKey> sorted = t->foreign_keys;
        std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        for (const auto& fk : sorted)
          for (std::size_t k = 0; k < fk.columns.size(); ++k)
            rs.rows.push_back({Value::Text(fk.name), Value::Text(fk.columns[k]), Value::Text(fk.ref_schema),
                               Value::Text(fk.ref_table), Value::Text(fk.ref_columns[k]), text_or_null(fk.on_delete),
                               text_or_null(fk.on_update)});
      }
      return rows(rs);
    }
    if (sql.find("FROM sys.check_constraints cc") != std::string::npos) {
      ResultSet rs{{nvarchar("name", 128), nvarchar("definition", -1)}, {}};
      if (const Table* t = object_of(r, p, &next)) {
        auto sorted = t->checks;
        std::sort(sorted.begin(), sorted.end());
        for (const auto& [name, def] : sorted) rs.rows.push_back({Value::Text(name), Value::Text(def)});
      }
      return rows(rs);
    }
    if (iequals_prefix(sql, "SELECT ")) {
      // A statement the parser refuses falls through to the error below, which repeats its text so
      // that the test shows what is not covered.
      if (auto parsed = SelectParser(sql).parse()) return select(*parsed, p);
    }
    return {Step{.kind = Step::Error, .number = 2812, .severity = 16,
                 .message = "The test server does not know this statement: " + sql}};
  }

  // A varchar column compared with an nvarchar value is compared under the Unicode rules of its
  // collation, which (unlike its own, SQL_* ones, and its ORDER BY) pass over hyphens and
  // apostrophes before they look at them.
  static bool unicode_against_varchar(const Column& c, const Param& p) {
    return (c.type == "char" || c.type == "varchar" || c.type == "text") && p.declared_type.starts_with("n");
  }
  // Compares without hyphens and apostrophes first, and as written only to settle a tie. "co-op"
  // comes after "cone", since "coop" does, although by bytes the hyphen would put it first;
  // against "coop" the tie is settled by the hyphen, and "co-op" is less.
  static std::strong_ordering unicode_order(const std::string& a, const std::string& b) {
    auto words = [](std::string s) {
      std::erase_if(s, [](char ch) { return ch == '-' || ch == '\''; });
      return s;
    };
    if (auto c = words(a) <=> words(b); c != 0) return c;
    return a <=> b;
  }

  // The server reads a text as a date and time in every language and DATEFORMAT setting only in
  // the ISO 8601 form with every element at full width; these tests hold it to that.
  static std::optional<Step> conversion_error(const Expr& e, const Table& t, const std::vector<Param>& p) {
    // Goes through the whole condition before a row is read, so a badly written date fails the
    // statement even when the table is empty or another condition would have excluded each row.
    for (const auto& k : e.kids)
      if (auto err = conversion_error(k, t, p)) return err;
    if (e.kind != Expr::Cmp || e.param < 1 || static_cast<std::size_t>(e.param) > p.size()) return std::nullopt;
    auto it = std::find_if(t.columns.begin(), t.columns.end(), [&](const Column& c) { return c.name == e.column; });
    const Param& param = p[static_cast<std::size_t>(e.param - 1)];
    if (it == t.columns.end() || !is_time_type(it->type) || it->type == "time" || param.null) return std::nullopt;
    if (param.type != 0xE7 && param.type != 0xA7 && param.type != 0xEF && param.type != 0xAF) return std::nullopt;
    // Accepts "2024-03-05" and "2024-03-05T10:20:30.5+02:00"; refuses "2024-3-5" and a space in
    // place of the T.
    static const std::regex kIso(R"(\d{4}-\d{2}-\d{2}(T\d{2}:\d{2}(:\d{2}(\.\d{1,7})?)?(Z|[+-]\d{2}:\d{2})?)?)");
    if (std::regex_match(param.s, kIso)) return std::nullopt;
    return Step{.kind = Step::Error, .number = 241,
                .message = "Conversion failed when converting date and/or time from character string."};
  }

  static bool eval(const Expr& e, const Table& t, const std::vector<Value>& row, const std::vector<Param>& p) {
    switch (e.kind) {
      case Expr::Or:
        return std::any_of(e.kids.begin(), e.kids.end(), [&](const Expr& k) { return eval(k, t, row, p); });
      case Expr::And:
        return std::all_of(e.kids.begin(), e.kids.end(), [&](const Expr& k) { return eval(k, t, row, p); });
      case Expr::Cmp: {
        auto it = std::find_if(t.columns.begin(), t.columns.end(), [&](const Column& c) { return c.name == e.column; });
        if (it == t.columns.end() || e.param < 1 || static_cast<std::size_t>(e.param) > p.size()) return false;
        const Value& v = row[static_cast<std::size_t>(it - t.columns.begin())];
        const Param& param = p[static_cast<std::size_t>(e.param - 1)];
        // SQL would call this unknown, not false. The grammar has no NOT, so the two cannot lead
        // to different rows.
        if (v.null || param.null) return false;
        // Text of a varchar column against a Unicode parameter has its own order; everything else
        // goes through keys made for the column's type.
        auto c = unicode_against_varchar(*it, param) ? unicode_order(v.s, param.s)
                                                     : key_of_value(*it, v) <=> key_of_param(*it, param);
        if (e.op == "=") return c == 0;
        if (e.op == ">") return c > 0;
        if (e.op == ">=") return c >= 0;
        if (e.op == "<") return c < 0;
        if (e.op == "<=") return c <= 0;
        return false;
      }
    }
    return false;
  }

  std::vector<Step> select(const SelectParser::Parsed& q, const std::vector<Param>& p) {
    // Runs in the order of the language: check the names, filter, sort, cut to TOP, and then pick
    // the columns. It works on pointers into the table's rows, so the caller must hold the mutex.
    const Table* t = find_table(q.schema, q.table);
    if (!t) return {Step{.kind = Step::Error, .number = 208, .message = "Invalid object name '" + q.schema + "." + q.table + "'."}};
    std::vector<std::size_t> picks;
    ResultSet rs;
    for (const auto& name : q.columns) {
      auto it = std::find_if(t->columns.begin(), t->columns.end(), [&](const Column& c) { return c.name == name; });
      if (it == t->columns.end()) return {Step{.kind = Step::Error, .number = 207, .message = "Invalid column name '" + name + "'."}};
      // Remembers where the column stands in the table, since rows are stored in table order and
      // the statement may name columns in another order or twice.
      picks.push_back(static_cast<std::size_t>(it - t->columns.begin()));
      rs.columns.push_back(*it);
    }
    if (rs.columns.empty()) return {Step{.kind = Step::Error, .number = 102, .message = "Incorrect syntax near the keyword 'FROM'."}};
    if (q.where)
      if (auto err = conversion_error(*q.where, *t, p)) return {*err};
    std::vector<const std::vector<Value>*> kept;
    for (const auto& row : t->rows)
      if (!q.where || eval(*q.where, *t, row, p)) kept.push_back(&row);
    if (!q.order_by.empty()) {
      std::vector<std::size_t> order;
      for (const auto& name : q.order_by) {
        // Looked up in the table, not in the selected columns, so a statement may sort by a column
        // it does not return.
        auto it = std::find_if(t->columns.begin(), t->columns.end(), [&](const Column& c) { return c.name == name; });
        if (it == t->columns.end()) return {Step{.kind = Step::Error, .number = 207, .message = "Invalid column name '" + name + "'."}};
        order.push_back(static_cast<std::size_t>(it - t->columns.begin()));
      }
      // Stable, so rows equal in the named columns keep the table's order and the answer is the
      // same on each run.
      std::stable_sort(kept.begin(), kept.end(), [&](const auto* a, const auto* b) {
        for (std::size_t k : order) {
          const Value& x = (*a)[k];
          const Value& y = (*b)[k];
          if (x.null != y.null) return x.null;  // NULLs sort first
          if (x.null) continue;
          auto c = key_of_value(t->columns[k], x) <=> key_of_value(t->columns[k], y);
          if (c != 0) return c < 0;
        }
        return false;
      });
    }
    // Done after the sort, so TOP gives the first rows in the asked order and not the first stored
    // ones.
    if (q.top && kept.size() > *q.top) kept.resize(*q.top);
    for (const auto* row : kept) {
      std::vector<Value> out;
      for (std::size_t k : picks) out.push_back((*row)[k]);
      rs.rows.push_back(std::move(out));
    }
    return rows(std::move(rs));
  }
};

Server::Server(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // SOCK_CLOEXEC keeps the port from being inherited by programs the tests start, which would hold
  // it open after the server is gone.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, so the kernel picks a free one and tests can run side by side; getsockname
  // then tells which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("tds test server: cannot listen on loopback");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Set before the thread starts, because the thread reads it without a lock. The lambda keeps a
  // plain pointer to Impl, which is valid because the destructor joins the thread first.
  impl_->listen_fd = fd;
  impl_->acceptor = std::thread([impl = impl_.get()] {
    while (!impl->stop) {
      pollfd p{impl->listen_fd, POLLIN, 0};
      // The time limit lets the loop see stop within 50 ms when nobody connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(impl->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // A small send buffer: a client that stops reading holds the server up soon after.
      int buffer = 64 * 1024;
      ::setsockopt(c, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
      // Socket and thread are entered under one lock, so the new session cannot take its socket
      // out of the list before both are there.
      std::lock_guard lock(impl->mutex);
      impl->session_fds.push_back(c);
      impl->threads.emplace_back([impl, c] { impl->serve(c); });
    }
  });
}

Server::~Server() {
  // The order matters: once the acceptor has ended no new session can appear, so the shutdown
  // below reaches each one still open.
  impl_->stop = true;
  impl_->acceptor.join();
  {
    std::lock_guard lock(impl_->mutex);
    // Shutdown wakes a thread blocked in recv and leaves the descriptor open, since serve() closes
    // it itself.
    for (int fd : impl_->session_fds) ::shutdown(fd, SHUT_RDWR);
  }
  // The threads are moved out and joined without the lock. A session needs the mutex for its last
  // steps in serve(), so joining while holding it would wait forever.
  std::list<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
  ::close(impl_->listen_fd);
}

void Server::add_table(Table t) {
  std::lock_guard lock(impl_->mutex);
  impl_->tables.push_back(std::move(t));
}

// fn runs with the mutex held, so it must not call other methods of this Server that lock it, nor
// keep the reference after it returns.
void Server::with_tables(const std::function<void(std::vector<Table>&)>& fn) {
  std::lock_guard lock(impl_->mutex);
  fn(impl_->tables);
}

void Server::script(std::string sql, Script s) {
  std::lock_guard lock(impl_->mutex);
  // Trimmed as answer() trims statements, so spaces around the text do not matter. A second script
  // for the same text replaces the first.
  impl_->exact[trim(sql)] = std::move(s);
}

void Server::script_containing(std::string fragment, Script s) {
  std::lock_guard lock(impl_->mutex);
  impl_->containing.emplace_back(std::move(fragment), std::move(s));
}

std::vector<Request> Server::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<Request> Server::requests_containing(const std::string& fragment) const {
  std::vector<Request> out;
  for (auto& r : requests())
    if (r.sql.find(fragment) != std::string::npos) out.push_back(r);
  return out;
}

std::vector<LoginRecord> Server::logins() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->logins;
}

int Server::sessions_opened() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->opened;
}

int Server::sessions_closed() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closed;
}

// pred runs without the mutex held, so it may call the getters, which take it. The wait is cut to
// 20 ms because some changes, such as bytes_sent, notify nobody, and one may come between the test
// and the wait. The last call gives pred a chance even when limit is zero.
bool Server::wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit) const {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait_for(lock, std::chrono::milliseconds(20));
  }
  return pred();
}

// Needs no notification: stalled sessions look at the number every 20 ms.
void Server::release_stalls() { ++impl_->release_generation; }

int64_t Server::bytes_sent() const { return impl_->bytes_sent.load(); }

int Server::zero_window_waits() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->zero_window_waits;
}

// ---------------------------------------------------------------------------------------------

Browser::Browser(std::map<std::string, uint16_t> instances, std::string host_name)
    : host_name_(std::move(host_name)), instances_(std::move(instances)) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Sends the decoys that must seem to come from somebody else; being bound separately, it has a
  // port of its own.
  other_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(other_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("browser: bind");
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("browser: bind");
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, when both sockets are bound and the port is known.
  thread_ = std::thread([this] { loop(); });
}

Browser::~Browser() {
  stop_ = true;
  // The loop sees stop_ within 50 ms. Joining before the sockets are closed keeps the thread from
  // using a descriptor that is gone.
  thread_.join();
  ::close(fd_);
  ::close(other_fd_);
}

void Browser::add_decoy(std::string datagram, bool other_sender) {
  std::lock_guard lock(mutex_);
  decoys_.emplace_back(std::move(datagram), other_sender);
}

void Browser::set_raw_reply(std::string instance, std::string body) {
  std::lock_guard lock(mutex_);
  // Replaces the body of the reply only; loop() still puts the type byte and the length in front.
  raw_[std::move(instance)] = std::move(body);
}

void Browser::loop() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // Lets through requests for a named instance; other datagrams get no reply and are not counted
    // in requests_.
    if (n < 1 || buf[0] != 0x04) continue;
    ++requests_;
    std::string instance(buf + 1, static_cast<std::size_t>(n - 1));
    // The name may come with a closing zero byte, which would keep it from matching the keys of
    // the maps.
    if (!instance.empty() && instance.back() == '\0') instance.pop_back();
    std::string body;
    {
      std::lock_guard lock(mutex_);
      // Decoys go out ahead of the true reply, so the client has to pass over them, and they are
      // sent even for an instance nobody knows.
      for (const auto& [datagram, other] : decoys_)
        ::sendto(other ? other_fd_ : fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      // A raw reply wins over the instance of the same name.
      if (auto it = raw_.find(instance); it != raw_.end()) {
        body = it->second;
      } else if (auto in = instances_.find(instance); in != instances_.end()) {
        body = "ServerName;" + host_name_ + ";InstanceName;" + instance + ";IsClustered;No;Version;16.0.1000.6;tcp;" +
               std::to_string(in->second) + ";;";
      } else {
        // An unknown instance is met with silence, so the client runs into its own time limit.
        continue;
      }
    }
    std::string reply;
    reply.push_back(0x05);
    // The length is sent low byte first: a body of 300 bytes, 0x012C, gives 0x2C and then 0x01.
    reply.push_back(static_cast<char>(body.size() & 0xff));
    reply.push_back(static_cast<char>(body.size() >> 8));
    reply += body;
    ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

}  // namespace pellox_testing::tds

#include "source/mysql/read_only.hpp"

#include <array>
#include <string_view>

namespace pellox_connect::source::mysql {

namespace {

// Prepared text made of string literals only (adjacent literals join; under ANSI_QUOTES a ""
// literal reads as a name, which the server would refuse anyway): its statements are checked
// like the batch's. Anything else (a variable, CONCAT, X'', an introducer) cannot be.
std::optional<std::string> prepared(const sql::Statement& s, std::size_t from, std::string_view label) {
  const auto& t = s.tokens;
  std::string text;
  std::size_t i = from;
  for (; i < t.size() && (t[i].kind == sql::TokenKind::String || t[i].kind == sql::TokenKind::QuotedName); ++i) {
    text += t[i].value;
  }
  if (i == from || (i < t.size() && !t[i].is("USING"))) return std::string(label) + " of a text that cannot be checked";
  if (auto inner = sql::find_refused(text, sql::Dialect::MySql, refused_in_read_mode)) {
    return std::string(label) + " '" + inner->label + "'";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> refused_in_read_mode(const sql::Statement& s) {
  const auto& t = s.tokens;
  const auto& first = t.front();
  if (first.kind != sql::TokenKind::Word) return std::nullopt;
  // A label (lbl: LOOP ...) begins a compound statement.
  if (t.size() > 1 && t[1].is_symbol(':') && !(t.size() > 2 && t[2].is_symbol('='))) return "label: compound statement";

  static constexpr std::array<std::string_view, 7> kControl = {"COMMIT", "ROLLBACK", "BEGIN", "START",
                                                              "SAVEPOINT", "RELEASE", "XA"};
  // Statements that commit the open transaction before they run.
  static constexpr std::array<std::string_view, 19> kImplicitCommit = {
      "LOCK", "UNLOCK", "CREATE", "ALTER", "DROP", "RENAME", "TRUNCATE", "GRANT", "REVOKE", "OPTIMIZE",
      "REPAIR", "CACHE", "FLUSH", "RESET", "INSTALL", "UNINSTALL", "CHANGE", "STOP", "BACKUP"};
  // MariaDB runs compound statements outside stored programs too; they may hold any of these.
  static constexpr std::array<std::string_view, 6> kCompound = {"IF", "CASE", "LOOP", "REPEAT", "WHILE", "FOR"};
  auto lead = [&](std::size_t words) {
    std::string out;
    for (std::size_t i = 0; i < t.size() && i < words && t[i].kind == sql::TokenKind::Word; ++i) {
      if (!out.empty()) out += ' ';
      out += t[i].value;
    }
    return out;
  };
  for (auto word : kControl) {
    if (first.is(word)) return lead(2);
  }
  for (auto word : kImplicitCommit) {
    if (first.is(word)) return lead(2);
  }
  for (auto word : kCompound) {
    if (first.is(word)) return lead(1);
  }
  if (first.is("BINLOG")) return std::string("BINLOG");
  if ((first.is("ANALYZE") || first.is("CHECK")) && t.size() > 1 &&
      (t[1].is("TABLE") || t[1].is("TABLES") || t[1].is("LOCAL") || t[1].is("NO_WRITE_TO_BINLOG"))) {
    return lead(2);
  }
  if (s.starts_with({"LOAD", "INDEX"})) return std::string("LOAD INDEX");

  if (first.is("SET")) {
    // SET STATEMENT var = value FOR statement: the settings, then the statement itself.
    std::size_t end = t.size();
    if (s.starts_with({"SET", "STATEMENT"})) {
      for (std::size_t i = 2; i < t.size(); ++i) {
        if (!t[i].is("FOR")) continue;
        end = i;
        sql::Statement inner{s.number, s.text, std::vector<sql::Token>(t.begin() + static_cast<std::ptrdiff_t>(i) + 1, t.end())};
        if (!inner.tokens.empty()) {
          if (auto r = refused_in_read_mode(inner)) return r;
        }
        break;
      }
    }
    static constexpr std::array<std::string_view, 5> kGuarded = {"transaction", "autocommit", "tx_read_only",
                                                                "transaction_read_only", "password"};
    for (std::size_t i = 1; i < end; ++i) {
      for (auto name : kGuarded) {
        if (t[i].names(name)) return "SET " + t[i].value;
      }
    }
    return std::nullopt;
  }
  if (first.is("PREPARE")) {
    for (std::size_t i = 1; i < t.size(); ++i) {
      if (t[i].is("FROM")) return prepared(s, i + 1, "PREPARE FROM");
    }
    return std::nullopt;
  }
  if (s.starts_with({"EXECUTE", "IMMEDIATE"})) return prepared(s, 2, "EXECUTE IMMEDIATE");
  return std::nullopt;
}

}  // namespace pellox_connect::source::mysql

#include "source/mysql/read_only.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/core.h>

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
  const std::string unchecked = std::string(label) + " of a text that cannot be checked";
  if (i == from || (i < t.size() && !t[i].is("USING"))) return unchecked;
  // The server reads the prepared text as it reads the batch.
  if (auto inner = sql::find_refused(text, sql::readings(sql::Dialect::MySql, s.reading.server), refused_in_read_mode)) {
    if (inner->label == kUnsettled) return unchecked;
    return std::string(label) + " '" + inner->label + "'";
  }
  return std::nullopt;
}

// @name (a user variable of that name), not @@name (the setting).
bool user_variable(const std::vector<sql::Token>& t, std::size_t i) {
  auto adjacent = [&](std::size_t a) { return t[a].text.data() + t[a].text.size() == t[a + 1].text.data(); };
  if (i < 1 || !t[i - 1].is_symbol('@') || !adjacent(i - 1)) return false;
  return !(i >= 2 && t[i - 2].is_symbol('@') && adjacent(i - 2));
}

}  // namespace

std::optional<std::string> refused_in_read_mode(const sql::Statement& s) {
  if (s.unsettled) return std::string(kUnsettled);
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
  // A procedure may commit, where no reading of the batch sees it.
  if (first.is("CALL")) return std::string(kCall);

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
    // The transaction's settings, and those that change how the server reads the rest of the
    // batch (its quotes and its character set), which no reading of the text can follow.
    static constexpr std::array<std::string_view, 11> kGuarded = {
        "transaction", "autocommit", "tx_read_only", "transaction_read_only", "password", "sql_mode", "names",
        "charset", "character_set_client", "character_set_connection", "collation_connection"};
    // The connection's own character set, set again, changes nothing.
    static constexpr std::array<std::string_view, 5> kCharset = {"names", "charset", "character_set_client",
                                                                "character_set_connection", "collation_connection"};
    auto stays_utf8mb4 = [&](std::size_t at) {
      while (at < end && (t[at].is_symbol('=') || t[at].is_symbol(':'))) ++at;
      if (at >= end || t[at].kind == sql::TokenKind::Symbol) return false;
      std::string v = t[at].value;
      for (char& c : v)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      return v == "utf8mb4" || v.starts_with("utf8mb4_");
    };
    for (std::size_t i = 1; i < end; ++i) {
      if (user_variable(t, i)) continue;
      if (t[i].is("CHARACTER") && i + 1 < end && t[i + 1].is("SET")) {
        if (stays_utf8mb4(i + 2)) continue;
        return std::string("SET CHARACTER SET");
      }
      for (auto name : kGuarded) {
        if (!t[i].names(name)) continue;
        if (std::find(kCharset.begin(), kCharset.end(), name) != kCharset.end() && stays_utf8mb4(i + 1)) break;
        return "SET " + t[i].value;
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

std::optional<std::string> read_mode_refusal(std::string_view sql, const sql::MySqlServer& server) {
  std::optional<sql::Refusal> r;
  for (const auto& reading : sql::readings(sql::Dialect::MySql, server)) {
    for (const auto& statement : sql::split(sql, reading)) {
      if (const auto& u = statement.unsettled) {
        return fmt::format(
            "read-mode query refused: statement {} holds the versioned comment `{}`, which this check cannot read as "
            "the server will ({}); send it in write mode, or without the comment",
            statement.number, u->comment, u->why);
      }
      if (auto label = refused_in_read_mode(statement)) {
        r = sql::Refusal{statement.number, std::move(*label)};
        break;
      }
    }
    if (r) break;
  }
  if (!r) return std::nullopt;
  if (r->label == kCall) {
    return fmt::format(
        "read-mode query refused: statement {} (`CALL`) runs a stored procedure, which may commit the read-only "
        "transaction the batch runs in; send it in write mode (the connection needs \"query\": \"write\")",
        r->statement);
  }
  return sql::refusal_text(*r);
}

}  // namespace pellox_connect::source::mysql

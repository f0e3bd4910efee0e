#include "source/sqlserver/read_only.hpp"

#include <algorithm>
#include <vector>

#include <fmt/core.h>

namespace pellox_connect::source::sqlserver {

namespace {

// Labels of refused procedure calls carry this mark, which the refusal text takes off.
constexpr std::string_view kProcedure = "procedure:";

bool is_procedure(std::string_view label) { return label.starts_with(kProcedure); }
std::string procedure_label(std::string_view text) { return std::string(kProcedure) + std::string(text); }
std::string_view unmarked(std::string_view label) { return is_procedure(label) ? label.substr(kProcedure.size()) : label; }

// A name part as written: a word's own letters (its value is upper-cased), a quoted name's content.
std::string_view spelled(const sql::Token& t) { return t.kind == sql::TokenKind::Word ? t.text : std::string_view(t.value); }

// A procedure name as written (dbo.p, [sys].[sp_help], master..x, #temp).
struct ProcedureName {
  std::vector<const sql::Token*> parts;  // nullptr for an empty part (master..x)
  std::string_view written;
  // Unqualified, or in schema sys: the only places where a system procedure is what runs.
  bool system_place() const { return parts.size() == 1 || (parts.size() == 2 && parts[0] && spelled(*parts[0]) == "sys"); }
  // System procedures by their own (lower-case) spelling: in a case-sensitive database another
  // spelling can name a procedure of the database's own.
  bool is_system(std::string_view name) const { return system_place() && spelled(*parts.back()) == name; }
};

bool name_part(const sql::Token& t) { return t.kind == sql::TokenKind::Word || t.kind == sql::TokenKind::QuotedName; }

// The name from `i`; `i` ends past it.
std::optional<ProcedureName> procedure_name(const std::vector<sql::Token>& t, std::size_t& i) {
  ProcedureName out;
  const std::size_t first = i;
  bool want_part = true;
  while (i < t.size()) {
    if (t[i].is_symbol('.')) {
      if (want_part) out.parts.push_back(nullptr);
      want_part = true;
      ++i;
      continue;
    }
    if (!want_part || !name_part(t[i])) break;
    out.parts.push_back(&t[i++]);
    want_part = false;
  }
  if (out.parts.empty() || !out.parts.back()) {
    i = first;
    return std::nullopt;
  }
  const auto& a = t[first].text;
  const auto& b = t[i - 1].text;
  out.written = std::string_view(a.data(), static_cast<std::size_t>(b.data() + b.size() - a.data()));
  return out;
}

std::optional<std::string> refused(const sql::Statement& st);

// String literals from `i` (N'' included) joined by "+", up to `stop` or the end; nothing when
// anything else (a variable, a function) is part of the text.
std::optional<std::string> literal_text(const std::vector<sql::Token>& t, std::size_t& i, char stop) {
  std::string text;
  bool want_string = true;
  for (; i < t.size() && !(stop && t[i].is_symbol(stop)); ++i) {
    const bool prefix = t[i].is("N") && i + 1 < t.size() && t[i + 1].kind == sql::TokenKind::String &&
                        t[i].text.data() + 1 == t[i + 1].text.data();
    if (want_string && prefix) continue;
    if (want_string && t[i].kind == sql::TokenKind::String) {
      text += t[i].value;
      want_string = false;
    } else if (!want_string && t[i].is_symbol('+')) {
      want_string = true;
    } else if (!want_string && !stop) {
      break;  // the next argument or statement
    } else {
      return std::nullopt;
    }
  }
  if (want_string) return std::nullopt;
  return text;
}

// Dynamic SQL runs text the batch's own reading never sees: a literal text is checked with the
// same rule, any other text cannot be.
std::optional<std::string> dynamic_text(std::string_view label, const std::optional<std::string>& text) {
  if (!text) return std::string(label) + " of a text that cannot be checked";
  if (auto inner = sql::find_refused(*text, sql::Dialect::TSql, refused)) {
    std::string shown = std::string(label) + " '" + std::string(unmarked(inner->label)) + "'";
    return is_procedure(inner->label) ? procedure_label(shown) : shown;
  }
  return std::nullopt;
}

// System procedures that run a statement text of their own.
constexpr std::array<std::string_view, 6> kTextProcedures = {"sp_executesql",   "sp_prepexec",      "sp_prepare",
                                                             "sp_cursoropen",   "sp_cursorprepare", "sp_cursorprepexec"};

// A procedure call from its name at `i`: `exec` is "EXEC " when the call is written with it.
std::optional<std::string> procedure_call(const std::vector<sql::Token>& t, std::size_t i, std::string_view exec) {
  auto name = procedure_name(t, i);
  if (!name) return std::nullopt;
  for (auto p : kCatalogueProcedures) {
    if (name->is_system(p)) return std::nullopt;
  }
  if (name->is_system("sp_executesql")) {
    // Its statement: the first argument, or the one named @stmt.
    if (i + 1 < t.size() && t[i].names("@STMT") && t[i + 1].is_symbol('=')) i += 2;
    return dynamic_text("sp_executesql", literal_text(t, i, 0));
  }
  for (auto p : kTextProcedures) {
    if (name->is_system(p)) return std::string(p) + " of a text that cannot be checked";
  }
  return procedure_label(std::string(exec) + std::string(name->written));
}

// EXEC and what follows it, from `i` just past the word.
std::optional<std::string> execute_statement(const std::vector<sql::Token>& t, std::size_t i) {
  if (i < t.size() && t[i].is_symbol('(')) {
    ++i;
    if (auto r = dynamic_text("EXEC", literal_text(t, i, ')'))) return r;
    // EXEC ('…') AT server runs the text on another server, outside this transaction.
    if (i + 1 < t.size() && t[i].is_symbol(')') && t[i + 1].is("AT")) return std::string("EXEC AT");
    return std::nullopt;
  }
  if (i < t.size() && t[i].is("AS")) return std::nullopt;  // EXECUTE AS: a change of context
  // EXEC @status = procedure ...
  if (i + 1 < t.size() && t[i].kind == sql::TokenKind::Word && t[i].value.starts_with('@') && t[i + 1].is_symbol('=')) i += 2;
  if (i < t.size() && t[i].kind == sql::TokenKind::Word && t[i].value.starts_with('@')) {
    return procedure_label("EXEC " + std::string(t[i].text));
  }
  return procedure_call(t, i, "EXEC ");
}

// The words that begin a T-SQL statement; any other name at the start of a batch calls a
// procedure (T-SQL lets the first statement omit EXEC).
constexpr std::array<std::string_view, 59> kStatementWords = {
    "ALTER",    "BACKUP",   "BEGIN",      "BREAK",    "BULK",       "CHECKPOINT", "CLOSE",     "COMMIT",
    "CONTINUE", "CREATE",   "DBCC",       "DEALLOCATE", "DECLARE",  "DELETE",     "DENY",      "DISABLE",
    "DROP",     "ELSE",     "ENABLE",     "END",      "EXEC",       "EXECUTE",    "FETCH",     "GET",
    "GOTO",     "GRANT",    "IF",         "INSERT",   "KILL",       "MERGE",      "MOVE",      "OPEN",
    "PRINT",    "RAISERROR", "READTEXT",  "RECEIVE",  "RECONFIGURE", "RESTORE",   "RETURN",    "REVERT",
    "REVOKE",   "ROLLBACK", "SAVE",       "SELECT",   "SEND",       "SET",        "SETUSER",   "SHUTDOWN",
    "THROW",    "TRUNCATE", "UPDATE",     "UPDATETEXT", "USE",      "VALUES",     "WAITFOR",   "WHILE",
    "WITH",     "WRITETEXT", "LINENO"};

std::optional<std::string> leading_call(const std::vector<sql::Token>& t) {
  const auto& first = t.front();
  if (!name_part(first)) return std::nullopt;
  if (first.kind == sql::TokenKind::Word) {
    if (first.value.starts_with('@')) return std::nullopt;
    for (auto w : kStatementWords) {
      if (first.is(w)) return std::nullopt;
    }
  }
  if (t.size() > 1 && t[1].is_symbol(':')) return std::nullopt;  // a label
  return procedure_call(t, 0, "");
}

// T-SQL needs no ";" between statements ("SELECT 1 COMMIT" is two), so every word of a
// statement counts, not only its first ones.
std::optional<std::string> refused(const sql::Statement& st) {
  const auto& t = st.tokens;
  if (st.number == 1) {
    if (auto r = leading_call(t)) return r;
  }
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool next_tran = i + 1 < t.size() && (t[i + 1].is("TRAN") || t[i + 1].is("TRANSACTION"));
    if (t[i].is("COMMIT") || t[i].is("ROLLBACK")) return t[i].value;
    if (t[i].is("BEGIN") && (next_tran || (i + 1 < t.size() && t[i + 1].is("DISTRIBUTED"))))
      return "BEGIN " + t[i + 1].value;
    if (t[i].is("SAVE") && next_tran) return "SAVE " + t[i + 1].value;
    if (t[i].is("SET") && i + 1 < t.size() && (t[i + 1].names("IMPLICIT_TRANSACTIONS") || t[i + 1].names("XACT_ABORT")))
      return "SET " + t[i + 1].value;
    if (t[i].is("EXEC") || t[i].is("EXECUTE")) {
      if (auto r = execute_statement(t, i + 1)) return r;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> refused_in_read_mode(const sql::Statement& statement) { return refused(statement); }

std::optional<std::string> read_mode_refusal(std::string_view sql) {
  auto r = sql::find_refused(sql, sql::Dialect::TSql, refused);
  if (!r) return std::nullopt;
  if (is_procedure(r->label)) {
    return fmt::format(
        "read-mode query refused: statement {} (`{}`) runs a stored procedure, which may commit the read-only "
        "transaction the batch runs in; send it in write mode (the connection needs \"query\": \"write\")",
        r->statement, unmarked(r->label));
  }
  return sql::refusal_text(*r);
}

}  // namespace pellox_connect::source::sqlserver

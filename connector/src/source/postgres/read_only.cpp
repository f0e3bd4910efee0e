/*
 * Matches a statement's leading tokens against fixed words and setting names, and gives a label
 * for the refused command or nothing when the statement may pass.
 */
#include "source/postgres/read_only.hpp"

#include <array>
#include <string_view>

namespace pellox_connect::source::postgres {

namespace {

// Setting names compare without regard to case, quoted or not.
std::optional<std::string> guarded_setting(const sql::Token& t) {
  static constexpr std::array<std::string_view, 6> kGuarded = {
      "transaction_read_only",         "default_transaction_read_only", "transaction_isolation",
      "default_transaction_isolation", "transaction_deferrable",        "default_transaction_deferrable"};
  for (auto name : kGuarded) {
    // Returns the list's own spelling, so the label is the same whatever case the statement used.
    if (t.names(name)) return std::string(name);
  }
  return std::nullopt;
}

}  // namespace

// The statement must hold at least one token, since front() is taken unchecked.
std::optional<std::string> refused_in_read_mode(const sql::Statement& s) {
  const auto& t = s.tokens;
  const auto& first = t.front();
  // Transaction control: BEGIN, START TRANSACTION, COMMIT/END, ROLLBACK/ABORT (and their
  // PREPARED forms), SAVEPOINT, RELEASE [SAVEPOINT], ROLLBACK TO, PREPARE TRANSACTION.
  static constexpr std::array<std::string_view, 8> kControl = {"BEGIN", "START", "COMMIT", "END",
                                                              "ROLLBACK", "ABORT", "SAVEPOINT", "RELEASE"};
  for (auto word : kControl) {
    if (first.is(word)) return std::string(word);
  }
  // Both words are needed: PREPARE alone makes a prepared statement, which is let through.
  if (s.starts_with({"PREPARE", "TRANSACTION"})) return "PREPARE TRANSACTION";

  std::size_t k = 1;
  if (first.is("SET")) {
    // Steps over the scope word: in SET LOCAL transaction_read_only = off, k goes from 1 to 2 and
    // the label becomes "SET transaction_read_only".
    if (k < t.size() && (t[k].is("SESSION") || t[k].is("LOCAL"))) ++k;
    if (k >= t.size()) return std::nullopt;
    if (t[k].is("TRANSACTION")) return "SET TRANSACTION";
    if (t[k].is("CHARACTERISTICS")) return "SET SESSION CHARACTERISTICS";
    if (auto name = guarded_setting(t[k])) return "SET " + *name;
    return std::nullopt;
  }
  if (first.is("RESET") && k < t.size()) {
    // Refused because it would also reset the default_transaction_ settings without naming them.
    if (t[k].is("ALL")) return "RESET ALL";
    if (auto name = guarded_setting(t[k])) return "RESET " + *name;
  }
  return std::nullopt;
}

}  // namespace pellox_connect::source::postgres

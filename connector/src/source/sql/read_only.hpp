// The read-mode rule every engine shares: a read-mode batch may not hold a statement that ends,
// nests or changes the transaction it runs in or that transaction's read-only setting. Each
// dialect names its own statements (a StatementRule in the engine's folder); finding them in a
// batch, under every way the server may read its quotes, and the refusal text are common.
// No SQL-level check is a privilege boundary: a read-only connection should use a login without
// write privileges.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "source/sql/lexer.hpp"

namespace pellox_connect::source::sql {

// A dialect's statement list: for a statement it refuses, the words that make it one, as the
// refusal shows them ("COMMIT", "SET TRANSACTION"); nothing for a statement that may run.
using StatementRule = std::optional<std::string> (*)(const Statement&);

struct Refusal {
  std::size_t statement = 0;  // its number in the batch, from 1
  std::string label;
  bool operator==(const Refusal&) const = default;
};

// The first statement the rule refuses, under the first of the dialect's readings that finds
// one; nothing when no reading does.
std::optional<Refusal> find_refused(std::string_view sql, Dialect dialect, StatementRule rule);
// The same under the given readings (a MySQL server's).
std::optional<Refusal> find_refused(std::string_view sql, const std::vector<Reading>& readings, StatementRule rule);

// "read-mode query refused: statement 2 (`COMMIT`) would end, nest or change the read-only
// transaction the batch runs in; send it in write mode"
std::string refusal_text(const Refusal& refusal);

// find_refused as the refusal text, or nothing.
std::optional<std::string> read_mode_refusal(std::string_view sql, Dialect dialect, StatementRule rule);

}  // namespace pellox_connect::source::sql

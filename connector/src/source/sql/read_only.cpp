#include "source/sql/read_only.hpp"

#include <fmt/core.h>

namespace pellox_connect::source::sql {

std::optional<Refusal> find_refused(std::string_view sql, Dialect dialect, StatementRule rule) {
  return find_refused(sql, readings(dialect), rule);
}

std::optional<Refusal> find_refused(std::string_view sql, const std::vector<Reading>& readings, StatementRule rule) {
  for (const auto& reading : readings) {
    for (const auto& statement : split(sql, reading)) {
      if (auto label = rule(statement)) return Refusal{statement.number, std::move(*label)};
    }
  }
  return std::nullopt;
}

std::string refusal_text(const Refusal& r) {
  return fmt::format(
      "read-mode query refused: statement {} (`{}`) would end, nest or change the read-only transaction the batch "
      "runs in; send it in write mode",
      r.statement, r.label);
}

std::optional<std::string> read_mode_refusal(std::string_view sql, Dialect dialect, StatementRule rule) {
  auto r = find_refused(sql, dialect, rule);
  if (!r) return std::nullopt;
  return refusal_text(*r);
}

}  // namespace pellox_connect::source::sql

// Engine-neutral steps of extract planning: the refusal texts, the shipped-column choice, the
// tie-breaking key names and the columns an incremental reader must append. Each engine's
// opener runs them over its own catalogue entries (any type with `name` and `data_type`).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <expected>
#include <fmt/core.h>

namespace pellox_connect::source::plan {

template <class T>
using Result = std::expected<T, std::string>;

// The engine's name as connections.json spells a connection's kind.
inline std::string wrong_engine(std::string_view connection_ref, std::string_view actual, std::string_view wanted) {
  return fmt::format("connection '{}' is {}, not {}", connection_ref, actual, wanted);
}
inline std::string table_not_found(std::string_view schema, std::string_view table) {
  return fmt::format("table {}.{} not found or has no columns", schema, table);
}
inline std::string cursor_not_found(std::string_view cursor, std::string_view schema, std::string_view table) {
  return fmt::format("cursor column '{}' not found on {}.{}", cursor, schema, table);
}
inline std::string keyset_not_found(std::string_view key) {
  return fmt::format("keyset column '{}' not found on the table", key);
}
inline std::string requested_not_found(std::string_view name) {
  return fmt::format("requested column '{}' not found", name);
}

// The first catalogue entry named exactly `name`, or nullptr.
template <class Column>
const Column* find_column(const std::vector<Column>& catalogue, std::string_view name) {
  for (const auto& c : catalogue) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Every catalogue column when none are requested; else the requested names in their order
// (a name twice ships twice), each of which must name a catalogue column exactly.
template <class Column>
Result<std::vector<const Column*>> shipped_columns(const std::vector<Column>& catalogue,
                                                   const std::optional<std::vector<std::string>>& requested) {
  std::vector<const Column*> out;
  if (!requested) {
    for (const auto& c : catalogue) out.push_back(&c);
    return out;
  }
  for (const auto& name : *requested) {
    const Column* c = find_column(catalogue, name);
    if (!c) return std::unexpected(requested_not_found(name));
    out.push_back(c);
  }
  return out;
}

// The cursor column, then every primary-key column other than it, in key order.
inline std::vector<std::string> key_names(const std::string& cursor_column, const std::vector<std::string>& primary_key) {
  std::vector<std::string> out{cursor_column};
  for (const auto& k : primary_key) {
    if (k != cursor_column) out.push_back(k);
  }
  return out;
}

// Appends the cursor column and then each key column that no shipped column bears; what is
// already shipped keeps its place.
template <class Column>
Result<void> append_incremental(std::vector<const Column*>& shipped, const std::vector<Column>& catalogue,
                                const Column& cursor_entry, const std::vector<std::string>& key_names) {
  auto shipped_name = [&](std::string_view name) {
    for (const Column* c : shipped) {
      if (c->name == name) return true;
    }
    return false;
  };
  if (!shipped_name(cursor_entry.name)) shipped.push_back(&cursor_entry);
  for (const auto& key : key_names) {
    if (shipped_name(key)) continue;
    const Column* c = find_column(catalogue, key);
    if (!c) return std::unexpected(keyset_not_found(key));
    shipped.push_back(c);
  }
  return {};
}

}  // namespace pellox_connect::source::plan

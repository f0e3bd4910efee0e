// Engine-neutral assembly of catalogue rows: the grouping of per-column index and foreign-key
// rows into one entry per name, shared by every engine's table description.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "protocol/reports.hpp"

namespace pellox_connect::source {

namespace protocol = pellox_channel::protocol;

// One row of an index statement: the index and one of its key columns.
struct IndexRow {
  std::string name;
  bool unique = false;
  bool primary = false;
  std::optional<std::string> kind;
  std::string column;
};

// One row of a foreign-key statement that lists one column pair per row.
struct ForeignKeyRow {
  std::string name;
  std::string column;
  std::string ref_schema;
  std::string ref_table;
  std::string ref_column;
  std::optional<std::string> on_delete;
  std::optional<std::string> on_update;
};

// A row whose name equals the previous entry's name (byte for byte) adds its column to that
// entry; any other row starts a new entry. Names are only compared with the entry before.
std::vector<protocol::IndexDescription> group_indexes(std::vector<IndexRow> rows);
std::vector<protocol::ForeignKeyDescription> group_foreign_keys(std::vector<ForeignKeyRow> rows);

}  // namespace pellox_connect::source

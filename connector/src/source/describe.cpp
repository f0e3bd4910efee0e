#include "source/describe.hpp"

namespace pellox_connect::source {

std::vector<protocol::IndexDescription> group_indexes(std::vector<IndexRow> rows) {
  std::vector<protocol::IndexDescription> out;
  for (auto& r : rows) {
    if (!out.empty() && out.back().name == r.name) {
      out.back().columns.push_back(std::move(r.column));
      continue;
    }
    protocol::IndexDescription d;
    d.name = std::move(r.name);
    d.unique = r.unique;
    d.primary = r.primary;
    d.columns.push_back(std::move(r.column));
    d.kind = std::move(r.kind);
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<protocol::ForeignKeyDescription> group_foreign_keys(std::vector<ForeignKeyRow> rows) {
  std::vector<protocol::ForeignKeyDescription> out;
  for (auto& r : rows) {
    if (!out.empty() && out.back().name == r.name) {
      out.back().columns.push_back(std::move(r.column));
      out.back().ref_columns.push_back(std::move(r.ref_column));
      continue;
    }
    protocol::ForeignKeyDescription d;
    d.name = std::move(r.name);
    d.columns.push_back(std::move(r.column));
    d.ref_schema = std::move(r.ref_schema);
    d.ref_table = std::move(r.ref_table);
    d.ref_columns.push_back(std::move(r.ref_column));
    d.on_delete = std::move(r.on_delete);
    d.on_update = std::move(r.on_update);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace pellox_connect::source

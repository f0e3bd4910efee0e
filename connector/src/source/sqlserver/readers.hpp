// The SQL Server extract readers: a snapshot that streams the whole table in one statement, and
// an incremental reader that pages TOP n rows in cursor or keyset order. Each read_batches call
// connects anew from the plan's settings.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "protocol/cursor.hpp"
#include "source/sources.hpp"
#include "source/sqlserver/connection.hpp"
#include "source/sqlserver/types.hpp"

namespace pellox_connect::source::sqlserver {

struct SnapshotPlan {
  std::string dsn;
  std::string schema;
  std::string table;
  std::vector<protocol::ResultColumn> batch_columns;
  std::string select_list;
  config::SqlServerAuth auth;
  std::optional<uint32_t> max_dop;
  bool read_uncommitted = false;
};

struct IncrementalPlan {
  std::string dsn;
  std::string schema;
  std::string table;
  std::string cursor_column;
  std::vector<protocol::ResultColumn> batch_columns;
  std::string select_list;
  std::string order_by;
  std::vector<KeysetColumn> keyset_columns;
  config::SqlServerAuth auth;
  std::optional<uint32_t> max_dop;
  std::size_t shipped_count = 0;
  std::size_t cursor_index = 0;
  bool read_uncommitted = false;
  CursorKind cursor_kind = CursorKind::Integer;
  uint8_t cursor_digits = 7;
};

struct PageQuery {
  std::string sql;
  std::vector<Param> params;
};

std::string option_text(const std::optional<uint32_t>& max_dop);
std::string snapshot_sql(const SnapshotPlan& plan);
PageQuery page_query(const IncrementalPlan& plan, const std::optional<protocol::Cursor>& current, bool first,
                     uint32_t n);
// "{} = {}" of the quoted name and placeholder of each key in [from, to).
std::vector<std::string> key_equalities(const std::vector<KeysetColumn>& keys, const std::vector<std::string>& placeholders,
                                        std::size_t from, std::size_t to);
// The cursor after a converted row; `previous` when the reader has no keyset and... (never).
Result<protocol::Cursor> next_cursor(const IncrementalPlan& plan, const protocol::Row& cells);

class SnapshotReader final : public ExtractReader {
 public:
  explicit SnapshotReader(SnapshotPlan plan) : plan_(std::move(plan)) {}
  awaitable<Status> read_batches(std::optional<protocol::Cursor> cursor, uint32_t batch_rows,
                                 BatchSender sender) override;
  const SnapshotPlan& plan() const { return plan_; }

 private:
  SnapshotPlan plan_;
};

class IncrementalReader final : public ExtractReader {
 public:
  explicit IncrementalReader(IncrementalPlan plan) : plan_(std::move(plan)) {}
  awaitable<Status> read_batches(std::optional<protocol::Cursor> cursor, uint32_t batch_rows,
                                 BatchSender sender) override;
  const IncrementalPlan& plan() const { return plan_; }

 private:
  IncrementalPlan plan_;
};

}  // namespace pellox_connect::source::sqlserver

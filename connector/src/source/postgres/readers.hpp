// The PostgreSQL extract readers: a snapshot that streams the whole table in one statement, and
// an incremental reader that pages in cursor or keyset order. Each column arrives by itself
// (row_decoder.hpp), and the cells and cursors are those the row's to_jsonb would give.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/cursor.hpp"
#include "protocol/reports.hpp"
#include "source/postgres/connection.hpp"
#include "source/postgres/row_decoder.hpp"
#include "source/postgres/types.hpp"
#include "source/sources.hpp"

namespace pellox_connect::source::postgres {

struct SnapshotPlan {
  std::string schema;
  std::string table;
  std::vector<protocol::ResultColumn> batch_columns;
  std::string select_list;
};

struct IncrementalPlan {
  std::string schema;
  std::string table;
  std::string cursor_column;
  std::vector<protocol::ResultColumn> batch_columns;
  std::string select_list;
  std::string order_by;
  std::vector<KeysetColumn> keyset_columns;
  CursorKind cursor_kind = CursorKind::Integer;
  // The cursor column's catalogue udt_name: a timestamp-without-time-zone cursor is compared as
  // its own type, since through timestamptz the session zone's DST gap maps distinct values
  // onto one instant and a page could skip rows.
  std::string cursor_udt_name;
};

// The statement of one incremental page and its parameters.
struct PageQuery {
  std::string sql;
  std::vector<Param> params;
};

// The statement that tells the result types of the shipped columns, without reading a row.
std::string describe_sql(const std::string& schema, const std::string& table, const std::string& select_list);
std::string snapshot_sql(const SnapshotPlan& plan, const std::vector<ColumnForm>& forms);
// first: the first page of a call (">="); later pages use ">".
PageQuery page_query(const IncrementalPlan& plan, const std::vector<ColumnForm>& forms,
                     const std::optional<protocol::Cursor>& current, bool first, uint32_t n);

// Where the cursor's values sit in a row of batch_columns, resolved once per plan.
struct CursorPositions {
  std::vector<std::optional<std::size_t>> keyset;  // per keyset column
  std::optional<std::size_t> cursor;               // the cursor column
};
CursorPositions cursor_positions(const IncrementalPlan& plan);

// The cursor after a row; `previous` is kept when the row lacks the cursor column
// (single-column readers only). By name in a row object, or by position in decoded values.
Result<std::optional<protocol::Cursor>> next_cursor(const IncrementalPlan& plan, const RowJson& row,
                                                    const std::optional<protocol::Cursor>& previous);
Result<std::optional<protocol::Cursor>> next_cursor(const IncrementalPlan& plan, const CursorPositions& at,
                                                    const std::vector<RawValue>& values,
                                                    const std::optional<protocol::Cursor>& previous);

class SnapshotReader final : public ExtractReader {
 public:
  SnapshotReader(SnapshotPlan plan, std::unique_ptr<Pool> pool) : plan_(std::move(plan)), pool_(std::move(pool)) {}
  awaitable<Status> read_batches(std::optional<protocol::Cursor> cursor, uint32_t batch_rows,
                                 BatchSender sender) override;
  const SnapshotPlan& plan() const { return plan_; }

 private:
  SnapshotPlan plan_;
  std::unique_ptr<Pool> pool_;
};

class IncrementalReader final : public ExtractReader {
 public:
  IncrementalReader(IncrementalPlan plan, std::unique_ptr<Pool> pool) : plan_(std::move(plan)), pool_(std::move(pool)) {}
  awaitable<Status> read_batches(std::optional<protocol::Cursor> cursor, uint32_t batch_rows,
                                 BatchSender sender) override;
  const IncrementalPlan& plan() const { return plan_; }

 private:
  IncrementalPlan plan_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace pellox_connect::source::postgres

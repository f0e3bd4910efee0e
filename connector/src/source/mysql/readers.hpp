// The MySQL extract readers: a snapshot that streams the whole table in one statement, and an
// incremental reader that pages in cursor or keyset order. The server renders every row as one
// JSON object text (JSON_OBJECT of the shipped columns).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/cursor.hpp"
#include "protocol/json.hpp"
#include "protocol/reports.hpp"
#include "source/mysql/connection.hpp"
#include "source/mysql/types.hpp"
#include "source/sources.hpp"

namespace pellox_connect::source::mysql {

struct SnapshotPlan {
  std::string schema;
  std::string table;
  std::vector<protocol::ResultColumn> batch_columns;
  std::string json_expr;
};

struct IncrementalPlan {
  std::string schema;
  std::string table;
  std::string cursor_column;
  std::vector<protocol::ResultColumn> batch_columns;
  std::string json_expr;
  std::string order_by;
  std::vector<KeysetColumn> keyset_columns;
  CursorKind cursor_kind = CursorKind::Integer;
  std::string cursor_data_type;  // the catalogue's
};

// The statement of one incremental page and its parameters.
struct PageQuery {
  std::string sql;
  std::vector<Param> params;
};

// A snapshot stream may wait on a slow consumer for long: the session's write time-out (60 s by
// default, after which the server drops the stream) is raised to this.
inline constexpr int kSnapshotNetWriteTimeoutSeconds = 86400;

std::string snapshot_sql(const SnapshotPlan& plan);
// first: the first page of a call (">="); later pages use ">". Cursor timestamps must be in
// the session's zone already (see session_times).
PageQuery page_query(const IncrementalPlan& plan, const std::optional<protocol::Cursor>& current, bool first,
                     uint32_t n);
// The keyset predicate, written out as `a > ? OR (a = ? AND b > ?)`: MariaDB does not turn a
// row-value comparison into an index range, so a page would read the table from its start.
std::string keyset_predicate_sql(const std::vector<std::string>& quoted_names, const std::vector<std::string>& placeholders,
                                 std::string_view op);
// The cursor after `row`; `previous` is kept when the row lacks the cursor column (readers
// without keyset columns only).
Result<std::optional<protocol::Cursor>> next_cursor(const IncrementalPlan& plan, json::ValueRef row,
                                                    const std::optional<protocol::Cursor>& previous);
// The cursor with every timestamp of a TIMESTAMP column as the UTC text the reader's sessions
// compare (zone dropped): one with a zone converted from it, one without read as local time in
// the server's default zone (its earliest instant). A DATETIME or DATE column holds wall-clock
// text of no zone: its cursor's zone is dropped without shifting.
awaitable<Result<std::optional<protocol::Cursor>>> session_times(Connection& conn, const IncrementalPlan& plan,
                                                                 std::optional<protocol::Cursor> cursor);

// Every reader session runs in UTC: a TIMESTAMP column then orders and compares as its instants
// do, where in a zone with daylight saving the fall-back hour's two instants share one text.
// Its cursor values are those instants ("2024-11-03 05:30:00Z").
awaitable<Status> utc_session(Connection& conn);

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

}  // namespace pellox_connect::source::mysql

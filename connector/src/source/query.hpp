// Ad-hoc queries: the connection's query policy, the time budget, and the row and size caps
// that bound what one result holds, whatever the server returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "protocol/reports.hpp"
#include "protocol/requests.hpp"
#include "source/sources.hpp"

namespace pellox_connect::source {

inline constexpr uint32_t kMaxQueryRows = 10000;
inline constexpr uint64_t kMaxResultBytes = 4 * 1024 * 1024;
inline constexpr uint64_t kMinBudgetMs = 1000;
inline constexpr uint64_t kMaxBudgetMs = 60000;

// max_rows 0 means one row, not unlimited; above 10000 keeps 10000.
uint32_t row_cap(uint32_t max_rows);
uint64_t clamp_budget(uint64_t timeout_ms);
// 8 per cell, plus the value's length in bytes for decimal, text, timestamp and bytes cells.
uint64_t row_estimate(const protocol::Row& row);

// The accumulator of one run: keeps rows while they fit the cap and the size limit; the first
// refused row sets `truncated`, and every later row of the same result set is dropped.
class RowBuffer {
 public:
  explicit RowBuffer(uint32_t max_rows) : max_rows_(max_rows) {}
  void push(protocol::Row row);
  // A new result set: its columns, no rows.
  void reset(std::vector<protocol::ResultColumn> columns);

  const std::vector<protocol::ResultColumn>& columns() const { return columns_; }
  std::vector<protocol::ResultColumn>& columns() { return columns_; }
  const std::vector<protocol::Row>& rows() const { return rows_; }
  bool truncated() const { return truncated_; }
  uint64_t estimated_bytes() const { return estimated_bytes_; }
  protocol::QueryResult take(std::optional<uint64_t> rows_affected);

 private:
  std::vector<protocol::ResultColumn> columns_;
  std::vector<protocol::Row> rows_;
  uint32_t max_rows_;
  uint64_t estimated_bytes_ = 0;
  bool truncated_ = false;
};

// The refusals of the query policy, or nothing when the mode is allowed.
std::optional<std::string> policy_refusal(std::string_view connection_ref, config::QueryAccess access,
                                          protocol::QueryMode mode);
std::string timeout_message(uint64_t budget_ms);

// One run under the clamped budget, measured from the call. On expiry the run is cancelled:
// its engine asks the server to stop the statement and drops the connection, and only then is
// the time-out reported. No query policy here: the operator's query command calls it too.
awaitable<Result<protocol::QueryResult>> query_with_budget(const config::Connection& connection, std::string sql,
                                                           protocol::QueryMode mode, uint32_t max_rows,
                                                           uint64_t timeout_ms);
// One run on one fresh connection of the connection's engine (defined with the engine dispatch,
// registry.cpp).
awaitable<Result<protocol::QueryResult>> run_query(const config::Connection& connection, std::string sql,
                                                   protocol::QueryMode mode, uint32_t max_rows, uint64_t budget_ms);

}  // namespace pellox_connect::source

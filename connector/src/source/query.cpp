/*
 * Bounds a query by what its connection permits, by how long one run may take and by how much of
 * its result is kept. query_with_budget does not consult policy_refusal, so a caller bound by the
 * policy asks that first. It then clamps the time-out and races run_query against a timer.
 * RowBuffer collects rows between reset and take, pricing each with row_estimate.
 */
#include "source/query.hpp"

#include <algorithm>
#include <chrono>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>


namespace pellox_connect::source {

uint32_t row_cap(uint32_t max_rows) {
  if (max_rows == 0) return 1;
  return std::min(max_rows, kMaxQueryRows);
}

// A time-out of 0 becomes 1000, 2500 stays as it is and 90000 becomes 60000, so no value asks for
// an unlimited run.
uint64_t clamp_budget(uint64_t timeout_ms) { return std::min(std::max(timeout_ms, kMinBudgetMs), kMaxBudgetMs); }

uint64_t row_estimate(const protocol::Row& row) {
  uint64_t total = 0;
  for (const auto& cell : row) {
    total += 8;
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, protocol::Cell::Decimal> || std::is_same_v<V, protocol::Cell::Timestamp>) {
            total += v.value.size();
          } else if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, std::vector<uint8_t>>) {
            total += v.size();
          }
        },
        cell.value);
  }
  return total;
}

void RowBuffer::push(protocol::Row row) {
  if (truncated_) return;
  uint64_t e = row_estimate(row);
  // The byte limit is inclusive: a row that brings the estimate to exactly 4194304 still fits,
  // while one larger than that on its own is refused even by an empty buffer.
  if (rows_.size() < max_rows_ && estimated_bytes_ + e <= kMaxResultBytes) {
    rows_.push_back(std::move(row));
    estimated_bytes_ += e;
  } else {
    // Stays set until reset, so a smaller row cannot slip in after a gap and the kept rows are an
    // unbroken start of the result. With max_rows_ 2 it is the third row that sets it, not the
    // second.
    truncated_ = true;
  }
}

void RowBuffer::reset(std::vector<protocol::ResultColumn> columns) {
  columns_ = std::move(columns);
  rows_.clear();
  estimated_bytes_ = 0;
  truncated_ = false;
}

protocol::QueryResult RowBuffer::take(std::optional<uint64_t> rows_affected) {
  protocol::QueryResult out;
  out.columns = std::move(columns_);
  out.rows = std::move(rows_);
  out.truncated = truncated_;
  out.rows_affected = rows_affected;
  return out;
}

std::optional<std::string> policy_refusal(std::string_view connection_ref, config::QueryAccess access,
                                          protocol::QueryMode mode) {
  if (access == config::QueryAccess::None) {
    return fmt::format("queries are disabled for connection '{}' (connections.json: \"query\": \"none\")", connection_ref);
  }
  if (access == config::QueryAccess::Read && mode == protocol::QueryMode::Write) {
    return fmt::format(
        "write refused: connection '{}' allows read-only queries; set \"query\": \"write\" in connections.json on "
        "the connector box to opt in",
        connection_ref);
  }
  return std::nullopt;
}

std::string timeout_message(uint64_t budget_ms) {
  return fmt::format("query timed out after {}ms (connection dropped; the node's budget ceiling is {}ms)", budget_ms,
                     kMaxBudgetMs);
}

awaitable<Result<protocol::QueryResult>> query_with_budget(const config::Connection& connection, std::string sql,
                                                           protocol::QueryMode mode, uint32_t max_rows,
                                                           uint64_t timeout_ms) {
  using namespace boost::asio::experimental::awaitable_operators;
  const uint64_t budget = clamp_budget(timeout_ms);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(budget));
  // The first side to finish cancels the other, and both must have ended before this resumes. An
  // error from run_query is a returned value, so it ends the race too. Index 0 is the run, index 1
  // the timer.
  auto outcome = co_await (run_query(connection, std::move(sql), mode, max_rows, budget) ||
                           timer.async_wait(boost::asio::use_awaitable));
  if (outcome.index() == 1) co_return std::unexpected(timeout_message(budget));
  co_return std::move(std::get<0>(outcome));
}

}  // namespace pellox_connect::source

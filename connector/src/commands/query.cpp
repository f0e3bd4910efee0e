/*
 * Looks up a connection by name, runs one SQL batch on it under a time budget, and prints the
 * result as tab-separated text. The run coroutine races the query against a console interrupt,
 * then sends the header and rows through one buffered writer to standard output and the summary to
 * standard error. The formatting helpers are pure functions from result to text, so they can be
 * used without a database.
 */
#include "commands/query.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "commands/output.hpp"
#include "platform/platform.hpp"
#include "platform/signals.hpp"
#include "source/query.hpp"

namespace pellox_connect::commands::query {

namespace {

// The shortest text that reads back as the same double, in fixed notation (1e21 prints all its
// digits, 3.0 prints as 3).
std::string plain_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Fixed notation of the largest double is 309 digits; the smallest subnormal needs 1077 chars.
  char buf[1100];
  // With no precision given, to_chars picks the shortest digits that round-trip, so 0.1 prints as
  // 0.1 and not as a long binary expansion.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", d);
  return std::string(buf, end);
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string cell_to_display(const protocol::Cell& cell) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, protocol::Cell::Null>) {
          // NULL prints as nothing, the same as an empty string.
          return {};
        } else if constexpr (std::is_same_v<V, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, int64_t>) {
          return fmt::format("{}", v);
        } else if constexpr (std::is_same_v<V, double>) {
          return plain_float(v);
        } else if constexpr (std::is_same_v<V, protocol::Cell::Decimal> ||
                             std::is_same_v<V, protocol::Cell::Timestamp>) {
          return v.value;
        } else if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else {
          std::string out = "0x";
          out.reserve(2 + v.size() * 2);
          for (uint8_t b : v) {
            // High half first: the byte 0x1f adds "1f", so the bytes 1f a0 print as 0x1fa0.
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xf]);
          }
          return out;
        }
      },
      cell.value);
}

std::expected<config::Connection, std::string> find_connection(const config::ConnectionMap& connections,
                                                               const std::string& name) {
  if (auto it = connections.find(name); it != connections.end()) return it->second;
  std::vector<std::string> names;
  for (const auto& [n, _] : connections) names.push_back(n);
  // Sorted, so the message reads the same whatever order the map iterates in.
  std::sort(names.begin(), names.end());
  std::string have;
  for (const auto& n : names) {
    if (!have.empty()) have += ", ";
    have += n;
  }
  if (have.empty()) have = "none";
  return std::unexpected(fmt::format("connection '{}' is not in connections.json (have: {})", name, have));
}

uint64_t budget_ms(uint64_t timeout_secs) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Tested by division because the product itself would wrap around. 30 gives 30000; anything
  // above kMax / 1000 gives kMax.
  return timeout_secs > kMax / 1000 ? kMax : timeout_secs * 1000;
}

std::string header_line(const std::vector<protocol::ResultColumn>& columns) {
  // A batch without a result set prints no blank line.
  if (columns.empty()) return {};
  std::string out;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) out += '\t';
    out += columns[i].name;
  }
  out += '\n';
  return out;
}

std::string row_line(const protocol::Row& row) {
  std::string out;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i) out += '\t';
    out += cell_to_display(row[i]);
  }
  out += '\n';
  return out;
}

std::string render_rows(const protocol::QueryResult& result) {
  std::string out = header_line(result.columns);
  for (const auto& row : result.rows) out += row_line(row);
  return out;
}

// One row prints "(1 row)", none prints "(0 rows)". An affected count of zero is left out like a
// missing one.
std::string summary_line(const protocol::QueryResult& result) {
  std::string line = fmt::format("({} row{}", result.rows.size(), result.rows.size() == 1 ? "" : "s");
  if (result.truncated) line += ", truncated";
  if (result.rows_affected && *result.rows_affected != 0) line += fmt::format(", {} affected", *result.rows_affected);
  line += ")\n";
  return line;
}

boost::asio::awaitable<std::expected<void, std::string>> run(config::Connection connection, cli::QueryArgs args) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto mode = args.write ? protocol::QueryMode::Write : protocol::QueryMode::Read;
  // An interrupt cancels the query, which stops the statement on the server before it ends,
  // as the time-out does; then the command ends as an interrupted one does.
  auto interrupted = platform::console_interrupt(co_await boost::asio::this_coro::executor);
  auto queried = source::query_with_budget(connection, std::move(args.sql), mode, args.max_rows,
                                           budget_ms(args.timeout_secs));
  // The first of the two to finish cancels the other; index 0 holds the query's result, index 1
  // means the interrupt came first.
  auto outcome = co_await (std::move(queried) || std::move(interrupted));
  // 130 is the shell's convention for a command ended by SIGINT: 128 + 2.
  if (outcome.index() == 1) platform::exit_now(130);
  auto& result = std::get<0>(outcome);
  if (!result) co_return std::unexpected(std::move(result.error()));
  // Line by line, so a large result is never held twice as text.
  BufferedOut out;
  out.append(header_line(result->columns));
  for (const auto& row : result->rows) out.append(row_line(row));
  // The rows are flushed before the summary, and a failed write returns here, so no summary
  // follows output that was cut short.
  if (auto written = out.finish(); !written) co_return written;
  co_return write_stderr(summary_line(*result));
}

}  // namespace pellox_connect::commands::query

// The operator commands' pure parts: how query cells and summaries print, the connection lookup,
// and the doctor's host and port split of a channel URL.
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/doctor.hpp"
#include "commands/query.hpp"

namespace {

using pellox_channel::protocol::Cell;
using pellox_channel::protocol::QueryResult;
using pellox_channel::protocol::ResultColumn;
namespace query = pellox_connect::commands::query;
namespace doctor = pellox_connect::commands::doctor;

TEST(QueryCommand, CellDisplay) {
  struct Case {
    Cell cell;
    std::string shown;
  };
  // Floats print in the fewest digits that read back to the same value, with no exponent: 3.0
  // becomes 3, while 0.1 + 0.2 needs all 17 digits. Decimals keep their trailing zeros, since they
  // are carried as text. Bytes print as lower-case hex, two digits each, so 0 and 171 become
  // 0x00ab. Tabs and line breaks in text pass through unescaped, and null prints as nothing.
  const std::vector<Case> cases = {
      {Cell::null(), ""},
      {Cell::boolean(true), "true"},
      {Cell::boolean(false), "false"},
      {Cell::integer(-42), "-42"},
      {Cell::integer(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Cell::float64(2.5), "2.5"},
      {Cell::float64(3.0), "3"},
      {Cell::float64(-0.1), "-0.1"},
      {Cell::float64(1e21), "1000000000000000000000"},
      {Cell::float64(1.5e-7), "0.00000015"},
      {Cell::float64(0.1 + 0.2), "0.30000000000000004"},
      {Cell::float64(std::nan("")), "NaN"},
      {Cell::float64(std::numeric_limits<double>::infinity()), "inf"},
      {Cell::float64(-std::numeric_limits<double>::infinity()), "-inf"},
      {Cell::decimal("12345678901234567890.000100"), "12345678901234567890.000100"},
      {Cell::text("a\tb\nc"), "a\tb\nc"},
      {Cell::timestamp("2024-01-02T03:04:05Z"), "2024-01-02T03:04:05Z"},
      {Cell::bytes({0, 171}), "0x00ab"},
      {Cell::bytes({}), "0x"},
  };
  for (const auto& c : cases) EXPECT_EQ(query::cell_to_display(c.cell), c.shown) << c.shown;
  // The largest and smallest doubles print whole, without an exponent.
  const std::string max = query::cell_to_display(Cell::float64(std::numeric_limits<double>::max()));
  // The largest double is about 1.8e308, which has 309 digits before the decimal point and needs
  // no fraction.
  EXPECT_EQ(max.size(), 309u);
  EXPECT_EQ(max.find('e'), std::string::npos);
  const std::string tiny = query::cell_to_display(Cell::float64(std::numeric_limits<double>::denorm_min()));
  EXPECT_TRUE(tiny.starts_with("0.000")) << tiny;
  // The digits must read back to exactly the same double, so the long run of zeros may not be cut
  // short.
  EXPECT_EQ(std::strtod(tiny.c_str(), nullptr), std::numeric_limits<double>::denorm_min());
}

TEST(QueryCommand, RowsAndSummary) {
  QueryResult result;
  // The second value of each column is its type name, which the rendered header does not show.
  result.columns = {ResultColumn{"id", "int4", std::nullopt}, ResultColumn{"note", "text", std::nullopt}};
  result.rows = {{Cell::integer(1), Cell::null()}, {Cell::integer(2), Cell::text("x")}};
  // Fields are joined by tabs and each line ends with a newline. The null in the first row leaves
  // an empty field, but its tab stays, so the columns still line up.
  EXPECT_EQ(query::render_rows(result), "id\tnote\n1\t\n2\tx\n");
  EXPECT_EQ(query::summary_line(result), "(2 rows)\n");

  struct Case {
    std::size_t rows;
    bool truncated;
    std::optional<uint64_t> affected;
    std::string line;
  };
  // The parts come in a fixed order: row count, truncation, affected count. Only a count of
  // exactly 1 takes the singular, and an affected count of 0 is left out just like an absent one.
  const std::vector<Case> cases = {
      {0, false, std::nullopt, "(0 rows)\n"},
      {1, false, std::nullopt, "(1 row)\n"},
      {100, true, std::nullopt, "(100 rows, truncated)\n"},
      {0, false, 3, "(0 rows, 3 affected)\n"},
      {0, false, 0, "(0 rows)\n"},
      {1, true, 7, "(1 row, truncated, 7 affected)\n"},
  };
  for (const auto& c : cases) {
    QueryResult r;
    // The rows stay empty, because the summary needs their number and not their cells.
    r.rows.resize(c.rows);
    r.truncated = c.truncated;
    r.rows_affected = c.affected;
    EXPECT_EQ(query::summary_line(r), c.line);
  }
  // No columns: no header line at all.
  EXPECT_EQ(query::render_rows(QueryResult{}), "");
}

TEST(QueryCommand, ConnectionLookupIsExactAndListsWhatThereIs) {
  pellox_connect::config::ConnectionMap connections;
  // The names go in with reporting first, while the error lists main first: the list is sorted,
  // not in order of insertion.
  connections["reporting"] = {};
  connections["main"] = {};
  EXPECT_TRUE(query::find_connection(connections, "main").has_value());
  // A name that differs only in case is not found, and the error repeats it as typed.
  auto missing = query::find_connection(connections, "Main");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "connection 'Main' is not in connections.json (have: main, reporting)");
  // An empty map still gives a complete message, with none in place of the names.
  auto none = query::find_connection({}, "main");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "connection 'main' is not in connections.json (have: none)");
}

// The budget is given in seconds and returned in milliseconds. A product that does not fit in 64
// bits becomes the largest value instead of wrapping round to a short budget.
TEST(QueryCommand, BudgetSaturates) {
  EXPECT_EQ(query::budget_ms(0), 0u);
  EXPECT_EQ(query::budget_ms(30), 30000u);
  EXPECT_EQ(query::budget_ms(std::numeric_limits<uint64_t>::max()), std::numeric_limits<uint64_t>::max());
  // This is the smallest input that overflows: 18446744073709552 times 1000 exceeds the maximum by
  // 385, and plain multiplication would wrap to 384.
  EXPECT_EQ(query::budget_ms(std::numeric_limits<uint64_t>::max() / 1000 + 1), std::numeric_limits<uint64_t>::max());
}

TEST(DoctorCommand, SplitHostPort) {
  struct Case {
    std::string url;
    std::string host;  // empty with an error
    uint16_t port;
    std::string error;
  };
  // Without a port, wss and https give 443, and ws and http give 80. User information ends at the
  // last @, so a@b@host:1 gives host. IPv6 brackets are stripped, and text between the closing
  // bracket and the path is ignored when it does not start with a colon. A port may carry a plus
  // sign and must fit in 16 bits, so 65535 passes and 65536 does not. Schemes are matched in lower
  // case only, while the host keeps its case.
  const std::vector<Case> cases = {
      {"wss://cp.pellox.cloud/v1/connect/channel", "cp.pellox.cloud", 443, ""},
      {"ws://cp.pellox.cloud/v1", "cp.pellox.cloud", 80, ""},
      {"https://h", "h", 443, ""},
      {"http://h?x=1", "h", 80, ""},
      {"wss://user:pw@[::1]:8443/x", "::1", 8443, ""},
      {"wss://user@[2001:db8::1]/x", "2001:db8::1", 443, ""},
      {"ws://[::1]", "::1", 80, ""},
      {"ws://[::1]junk", "::1", 80, ""},
      {"wss://Host.Example:+9000/x", "Host.Example", 9000, ""},
      {"wss://a@b@host:1", "host", 1, ""},
      {"wss:///path", "", 443, ""},
      {"wss://h:0", "h", 0, ""},
      {"wss://h:65535", "h", 65535, ""},
      {"cp.pellox.cloud", "", 0, "missing scheme"},
      {"ftp://h/", "", 0, "unsupported scheme 'ftp'"},
      {"WSS://h/", "", 0, "unsupported scheme 'WSS'"},
      {"wss://h:/x", "", 0, "bad port ''"},
      {"wss://h:65536", "", 0, "bad port '65536'"},
      {"wss://h:99999999999", "", 0, "bad port '99999999999'"},
      {"wss://h:+", "", 0, "bad port '+'"},
      {"wss://h:-1", "", 0, "bad port '-1'"},
      {"wss://h:8a", "", 0, "bad port '8a'"},
      {"wss://[::1/x", "", 0, "malformed IPv6 authority"},
  };
  for (const auto& c : cases) {
    auto split = doctor::split_host_port(c.url);
    if (c.error.empty()) {
      // A failed split has no pair to read, so the test stops here before the lines below
      // dereference it.
      ASSERT_TRUE(split.has_value()) << c.url << ": " << split.error();
      EXPECT_EQ(split->first, c.host) << c.url;
      EXPECT_EQ(split->second, c.port) << c.url;
    } else {
      ASSERT_FALSE(split.has_value()) << c.url;
      EXPECT_EQ(split.error(), c.error) << c.url;
    }
  }
}

}  // namespace

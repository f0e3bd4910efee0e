// The `query` command: one ad-hoc SQL batch against a configured connection, printed as
// tab-separated text, through the same source-layer path as the control plane's query request
// but without the connection's query policy (the operator on the box holds the DSN anyway).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/cli.hpp"
#include "config/config.hpp"
#include "protocol/reports.hpp"

namespace pellox_connect::commands::query {

namespace protocol = pellox_channel::protocol;

// A cell as the command prints it: no escaping, floats in plain decimal form.
std::string cell_to_display(const protocol::Cell& cell);

// The connection under exactly this name, or "connection '{}' is not in connections.json
// (have: {})". Runs before any runtime exists.
std::expected<config::Connection, std::string> find_connection(const config::ConnectionMap& connections,
                                                               const std::string& name);

// --timeout-secs in milliseconds, saturating.
uint64_t budget_ms(uint64_t timeout_secs);

// The columns' names, tab-separated, and a line end; nothing without columns.
std::string header_line(const std::vector<protocol::ResultColumn>& columns);
std::string row_line(const protocol::Row& row);
// The header line and one line per row.
std::string render_rows(const protocol::QueryResult& result);
// "(3 rows, truncated, 2 affected)" and a line end.
std::string summary_line(const protocol::QueryResult& result);

// Runs the batch and prints the rows on standard output and the summary on standard error.
boost::asio::awaitable<std::expected<void, std::string>> run(config::Connection connection, cli::QueryArgs args);

}  // namespace pellox_connect::commands::query

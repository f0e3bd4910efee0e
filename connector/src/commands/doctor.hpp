// The `doctor` command: a read-only preflight of the effective configuration, the control plane's
// reachability, every filesystem root and every (or one) database connection, printed as a report
// with a verdict. It writes no file of its own and sends nothing on the channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "cli/cli.hpp"
#include "config/config.hpp"

namespace pellox_connect::commands::doctor {

// The time limits; tests shorten them.
struct Settings {
  std::chrono::nanoseconds egress = std::chrono::seconds(10);
  std::chrono::nanoseconds probe = std::chrono::seconds(20);
  std::chrono::nanoseconds columns = std::chrono::seconds(20);
};

// Host and port of a channel URL: ws/http default to 80, wss/https to 443.
std::expected<std::pair<std::string, uint16_t>, std::string> split_host_port(std::string_view url);

// Prints the report on standard output. The error is "{} check(s) failed, {} warning(s)", the
// refusal of --table without --connection, or a failed write of the report.
boost::asio::awaitable<std::expected<void, std::string>> run(config::Config config, cli::DoctorArgs args,
                                                            Settings settings = {});

}  // namespace pellox_connect::commands::doctor

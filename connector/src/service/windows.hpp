// The connector as an OS service "pellox-connect": the service host (dispatcher, service main,
// control handler), and the operator commands install, uninstall and status. The commands run
// synchronously, print on standard output and return one error text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/service_manager.hpp"
#include "service/stop_signal.hpp"

namespace pellox_connect::service::windows {

template <class T>
using Result = std::expected<T, std::string>;

inline constexpr std::string_view kServiceName = "pellox-connect";
inline constexpr std::string_view kDisplayName = "Pellox Connect";
inline constexpr std::string_view kServiceAccount = "NT AUTHORITY\\NetworkService";

// <data root>/PelloxConnect/pellox-connect.log
std::filesystem::path log_file_path();

platform::scm::Result<platform::scm::Manager> open_manager(uint32_t access);
platform::scm::Result<platform::scm::Service> open_service(const platform::scm::Manager& manager, uint32_t access);

// ---------------------------------------------------------------------------------------------
// Service host

// What the service runs: the daemon, ended by the stop request.
using Daemon = std::function<boost::asio::awaitable<Result<void>>(StopSignal stop)>;

// Hands this thread to the service manager, which runs the service main with `daemon`; returns
// when the service has stopped. Fails with "service dispatcher: {}" when the manager did not
// start this process.
Result<void> run_dispatcher(Daemon daemon);

// The entry the dispatcher calls. Logs to the log file, reports Running, runs the daemon on a
// runtime of its own, logs a failure, reports Stopped (a failure as a service-specific error),
// then gives pending state saves a few seconds.
void service_main(std::vector<std::string> args);

// Stop and Shutdown raise the StopSignal that `context` points to; Interrogate is answered;
// everything else is ERROR_CALL_NOT_IMPLEMENTED.
uint32_t control_handler(uint32_t control, uint32_t event_type, void* event_data, void* context);

// The Stopped report for a service result: exit code 0 on success; on failure
// ERROR_SERVICE_SPECIFIC_ERROR with service-specific code 1, so recovery actions apply.
platform::scm::ServiceStatus stopped_status(bool failed);
platform::scm::ServiceStatus running_status();

// ---------------------------------------------------------------------------------------------
// Operator commands

struct InstallArgs {
  std::optional<std::string> url;
  std::optional<std::string> token;
};

// First install, upgrade and re-enrollment.
Result<void> install(const InstallArgs& args);
// Stops and deletes the service; with `purge`, once it has stopped, also the data folder and the
// install root.
Result<void> uninstall(bool purge);
// Prints "pellox-connect: <state>".
Result<void> status();

// Runs a system tool found the usual way for a bare name, with the arguments as given and the
// standard streams inherited. Errors: "exec {}: {}", "{} {} failed (exit code: {})".
Result<void> exec(std::string_view program, const std::vector<std::string>& args);

}  // namespace pellox_connect::service::windows

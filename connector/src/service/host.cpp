// The service host: the process the service manager starts with "run --service".
#include <chrono>
#include <exception>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include "log_targets.hpp"
#include "platform/cpus.hpp"
#include "runtime/compute.hpp"
#include "runtime/log.hpp"
#include "runtime/threads.hpp"
#include "service/swap.hpp"
#include "service/windows.hpp"
#include "state/state.hpp"

namespace pellox_connect::service::windows {

namespace asio = boost::asio;
namespace scm = platform::scm;
namespace log = pellox_channel::log;

namespace {

constexpr std::string_view kLogTarget = "pellox_connect::service::windows";
constexpr uint32_t kWaitHintMs = 10000;
// After Stopped the process may be ended at any moment; saves still running get this long.
constexpr auto kSaveGrace = std::chrono::seconds(3);

Daemon& configured_daemon() {
  static Daemon daemon;
  return daemon;
}

// The daemon on a multi-threaded runtime of its own, this thread waiting for its result. The
// runtime's threads (its compute pool's too) are stopped and joined afterwards; blocking work
// still running is left to the blocking pool, which nobody waits for. That work may still hand
// its result to the runtime, so the runtime is never destroyed: the process ends soon after with
// it in place.
Result<void> run_daemon(const Daemon& daemon, StopSignal stop) {
  asio::io_context& io = *new asio::io_context();
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  std::promise<Result<void>> outcome;
  auto done = outcome.get_future();
  try {
    const std::size_t cpus = platform::usable_cpus();
    const auto size = pellox_channel::runtime::size_runtime(cpus);
    pellox_channel::runtime::log_runtime_size(kLogTarget, size, cpus);
    for (std::size_t i = 0; i < size.threads; ++i) workers.emplace_back([&io] { io.run(); });
  } catch (const std::exception& e) {
    io.stop();
    for (auto& t : workers) t.join();
    return std::unexpected(fmt::format("runtime: {}", e.what()));
  }
  asio::co_spawn(io, daemon(std::move(stop)), [&outcome](std::exception_ptr e, Result<void> r) {
    if (!e) {
      outcome.set_value(std::move(r));
      return;
    }
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      outcome.set_value(std::unexpected(fmt::format("daemon task failed: {}", ex.what())));
    } catch (...) {
      outcome.set_value(std::unexpected(std::string("daemon task failed")));
    }
  });
  auto result = done.get();
  guard.reset();
  io.stop();
  for (auto& t : workers) t.join();
  pellox_channel::runtime::stop_compute(io);
  return result;
}

void report(const scm::StatusHandle& handle, const scm::ServiceStatus& status) {
  (void)scm::set_status(handle, status);  // a failed report changes nothing we could act on
}

}  // namespace

scm::ServiceStatus running_status() {
  return scm::ServiceStatus{scm::kOwnProcess, scm::kRunning, scm::kAcceptStop | scm::kAcceptShutdown, 0, 0, 0,
                            kWaitHintMs};
}

scm::ServiceStatus stopped_status(bool failed) {
  scm::ServiceStatus s{scm::kOwnProcess, scm::kStopped, 0, 0, 0, 0, kWaitHintMs};
  if (failed) {
    s.win32_exit_code = scm::errors::kServiceSpecificError;
    s.service_specific_exit_code = 1;
  }
  return s;
}

uint32_t control_handler(uint32_t control, uint32_t, void*, void* context) {
  switch (control) {
    case scm::kControlStop:
    case scm::kControlShutdown:
      static_cast<StopSignal*>(context)->raise();
      return 0;
    case scm::kControlInterrogate:
      return 0;
    default:
      return scm::errors::kCallNotImplemented;
  }
}

void service_main(std::vector<std::string>) {
  // A log file that cannot be opened (no data folder yet, no access) leaves the service silent;
  // a logger already installed stays.
  std::string filter_complaint;
  const auto filter = log::filter_from_environment(kLogTargets, filter_complaint);
  try {
    (void)log::init_file(log_file_path().string(), filter);
  } catch (...) {
  }
  if (!filter_complaint.empty()) log::warn(kLogTarget, "log filter not used", {{"reason", filter_complaint}});
  // The handler's context: it must outlive every control the manager can still deliver, so it
  // is never freed.
  auto* stop = new StopSignal();
  auto handle = scm::register_control_handler(kServiceName, control_handler, stop);
  if (!handle) {
    log::error(kLogTarget, "service failed", {{"error", fmt::format("register control handler: {}", handle.error().text)}});
    log::flush();
    return;
  }
  report(*handle, running_status());
  service::remove_old_exes();

  auto result = run_daemon(configured_daemon(), *stop);
  // Before Stopped: the process may be ended as soon as that is reported.
  if (!result) log::error(kLogTarget, "service failed", {{"error", result.error()}});
  log::flush();
  report(*handle, stopped_status(!result));
  (void)state::wait_for_saves(kSaveGrace);
  log::flush();
}

Result<void> run_dispatcher(Daemon daemon) {
  configured_daemon() = std::move(daemon);
  auto r = scm::run_dispatcher(kServiceName, service_main);
  if (!r) return std::unexpected(fmt::format("service dispatcher: {}", r.error().text));
  return {};
}

}  // namespace pellox_connect::service::windows

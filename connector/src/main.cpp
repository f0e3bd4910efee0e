// The process entry: TLS provider, command line, then the chosen command. Every command ends
// through platform::exit_now, so nothing left on the blocking pool can hold the process.
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "cli/cli.hpp"
#include "cli/dotenv.hpp"
#include "commands/doctor.hpp"
#include "commands/output.hpp"
#include "commands/query.hpp"
#include "config/config.hpp"
#include "config/local_config_guard.hpp"
#include "daemon/daemon.hpp"
#include "log_targets.hpp"
#include "platform/cpus.hpp"
#include "platform/platform.hpp"
#include "runtime/log.hpp"
#include "runtime/threads.hpp"
#include "service/windows.hpp"

namespace {

namespace asio = boost::asio;
namespace cli = pellox_connect::cli;
namespace platform = pellox_connect::platform;

// What start-up found closed, before the null device took its place.
platform::ClosedStreams closed_at_start;

[[noreturn]] void finish(const std::expected<void, std::string>& result) {
  if (!result) {
    (void)pellox_connect::commands::write_stderr(fmt::format("error: {}\n", result.error()));
    platform::exit_now(1);
  }
  platform::exit_now(0);
}

// Output of a command that prints on success: a failed write is the command's error.
[[noreturn]] void print_and_finish(std::string_view out) { finish(pellox_connect::commands::write_stdout(out)); }

// Runs a command's future on a multi-threaded runtime, the main thread taking part, and ends the
// process with its result: whatever is still running on the blocking pool is not waited for. The
// daemon's run logs the runtime's size.
[[noreturn]] void run_to_completion(asio::awaitable<std::expected<void, std::string>> task, bool log_size = false) {
  asio::io_context io;
  asio::co_spawn(asio::make_strand(io), std::move(task),
                 [](std::exception_ptr failure, std::expected<void, std::string> result) {
                   if (failure) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       finish(std::unexpected(std::string(e.what())));
                     } catch (...) {
                       finish(std::unexpected(std::string("command failed")));
                     }
                   }
                   finish(result);
                 });
  const std::size_t cpus = platform::usable_cpus();
  const auto size = pellox_channel::runtime::size_runtime(cpus);
  if (log_size) pellox_channel::runtime::log_runtime_size("pellox_connect", size, cpus);
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < size.threads; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  // Not reached: the future's completion ends the process.
  platform::exit_now(0);
}

[[noreturn]] void run_foreground() {
  const auto dotenv = cli::load_dotenv();
  std::string complaint;
  const auto filter = pellox_channel::log::filter_from_environment(pellox_connect::kLogTargets, complaint);
  if (!complaint.empty()) (void)pellox_connect::commands::write_stderr(complaint + "\n");
  if (auto logging = pellox_channel::log::init_console(filter, platform::stdout_is_terminal()); !logging) {
    std::fputs(fmt::format("fatal: console logging: {}\n", logging.error()).c_str(), stderr);
    platform::exit_now(101);
  }
  cli::log_dotenv(dotenv);
  run_to_completion(pellox_connect::daemon::run(pellox_connect::daemon::Shutdown::console(),
                                                pellox_connect::daemon::Settings::from_environment()),
                    true);
}

// A command whose answer is its standard output: a closed one would take the answer nowhere and
// report success.
void require_stdout() {
  if (closed_at_start.out) finish(std::unexpected(std::string("standard output is closed")));
}

[[noreturn]] void run_doctor(cli::DoctorArgs args) {
  require_stdout();
  cli::load_dotenv();
  auto config = pellox_connect::config::load();
  if (!config) finish(std::unexpected(std::move(config.error())));
  run_to_completion(pellox_connect::commands::doctor::run(std::move(*config), std::move(args)));
}

[[noreturn]] void run_query(cli::QueryArgs args) {
  require_stdout();
  cli::load_dotenv();
  auto config = pellox_connect::config::load();
  if (!config) finish(std::unexpected(std::move(config.error())));
  // The lookup comes before the runtime: an unknown name builds none.
  auto connection = pellox_connect::commands::query::find_connection(config->connections, args.connection);
  if (!connection) finish(std::unexpected(std::move(connection.error())));
  run_to_completion(pellox_connect::commands::query::run(std::move(*connection), std::move(args)));
}

// The daemon as the service runs it: ended by the service's stop request.
[[noreturn]] void run_service() {
  pellox_connect::service::windows::Daemon daemon = [](pellox_connect::service::StopSignal stop) {
    auto shutdown = pellox_connect::daemon::Shutdown::service([stop] { return stop.wait(); });
    return pellox_connect::daemon::run(std::move(shutdown), pellox_connect::daemon::Settings::from_environment());
  };
  finish(pellox_connect::service::windows::run_dispatcher(std::move(daemon)));
}

[[noreturn]] void service_command(const cli::ServiceCommand& command) {
  namespace windows = pellox_connect::service::windows;
  struct Dispatch {
    [[noreturn]] void operator()(const cli::InstallArgs& a) const {
      finish(windows::install(windows::InstallArgs{a.url, a.token}));
    }
    [[noreturn]] void operator()(const cli::UninstallArgs& a) const { finish(windows::uninstall(a.purge)); }
    [[noreturn]] void operator()(const cli::StatusArgs&) const { finish(windows::status()); }
  };
  std::visit(Dispatch{}, command);
  platform::exit_now(0);  // not reached
}

[[noreturn]] void clear_local_config() {
  auto cleared = pellox_connect::local_config_guard::clear();
  if (!cleared) finish(std::unexpected(std::move(cleared.error())));
  print_and_finish(*cleared ? "local-config override removed; restart the service to load the /etc config\n"
                            : "no local-config override present; nothing to do\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a file: a closed standard stream would otherwise be the first file's
  // descriptor, and output would go into it.
  closed_at_start = platform::fill_closed_standard_streams();
  // The process-wide crypto provider of every TLS connection (the channel, the update download).
  if (OPENSSL_init_ssl(0, nullptr) != 1 || OSSL_PROVIDER_load(nullptr, "default") == nullptr) {
    std::fputs("fatal: installing the TLS crypto provider failed\n", stderr);
    platform::exit_now(101);
  }
  platform::ignore_broken_pipe();

  std::vector<std::string> args(argv, argv + argc);
  auto parsed = cli::parse(args);
  if (auto* answer = std::get_if<cli::Answer>(&parsed)) {
    if (!answer->err.empty()) (void)pellox_connect::commands::write_stderr(answer->err);
    if (!answer->out.empty()) {
      if (auto written = pellox_connect::commands::write_stdout(answer->out); !written) finish(written);
    }
    platform::exit_now(answer->status);
  }
  // Each command is named here: a command added to the tree and not here does not compile.
  struct Dispatch {
    [[noreturn]] void operator()(const cli::RunArgs& run) const {
      if (run.service) run_service();
      run_foreground();
    }
    [[noreturn]] void operator()(const cli::ServiceCommand& service) const { service_command(service); }
    [[noreturn]] void operator()(const cli::DoctorArgs& doctor) const { run_doctor(doctor); }
    [[noreturn]] void operator()(const cli::QueryArgs& query) const { run_query(query); }
    [[noreturn]] void operator()(const cli::LocalConfigCommand&) const { clear_local_config(); }
  };
  std::visit(Dispatch{}, std::get<cli::Cli>(parsed).command);
  platform::exit_now(0);  // not reached: every command ends the process
}

// The process entry: TLS provider, command line, then the chosen command. Every command ends
// through platform::exit_now, so nothing left on the blocking pool can hold the process.
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "cli/cli.hpp"
#include "cli/dotenv.hpp"
#include "daemon/daemon.hpp"
#include "config/local_config_guard.hpp"
#include "platform/platform.hpp"
#include "runtime/log.hpp"
#include "service/windows.hpp"

namespace {

namespace asio = boost::asio;
namespace cli = pellox_connect::cli;
namespace platform = pellox_connect::platform;

[[noreturn]] void finish(const std::expected<void, std::string>& result) {
  if (!result) {
    std::fputs(fmt::format("error: {}\n", result.error()).c_str(), stderr);
    platform::exit_now(1);
  }
  platform::exit_now(0);
}

[[noreturn]] void not_available(std::string_view command) {
  finish(std::unexpected(fmt::format("{} is not available in this build", command)));
}

[[noreturn]] void run_foreground() {
  cli::load_dotenv();
  if (auto logging = pellox_channel::log::init_console(pellox_channel::log::filter_from_environment()); !logging) {
    std::fputs(fmt::format("fatal: console logging: {}\n", logging.error()).c_str(), stderr);
    platform::exit_now(101);
  }
  asio::io_context io;
  auto task = pellox_connect::daemon::run(pellox_connect::daemon::Shutdown::console(),
                                          pellox_connect::daemon::Settings::from_environment());
  asio::co_spawn(asio::make_strand(io), std::move(task),
                 [](std::exception_ptr failure, std::expected<void, std::string> result) {
                   if (failure) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       finish(std::unexpected(std::string(e.what())));
                     } catch (...) {
                       finish(std::unexpected(std::string("daemon failed")));
                     }
                   }
                   finish(result);
                 });
  const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  // Not reached while the daemon runs; its completion ends the process.
  platform::exit_now(0);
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
  if (const auto* install = std::get_if<cli::InstallArgs>(&command))
    finish(windows::install(windows::InstallArgs{install->url, install->token}));
  if (const auto* uninstall = std::get_if<cli::UninstallArgs>(&command)) finish(windows::uninstall(uninstall->purge));
  finish(windows::status());
}

[[noreturn]] void clear_local_config() {
  auto cleared = pellox_connect::local_config_guard::clear();
  if (!cleared) finish(std::unexpected(std::move(cleared.error())));
  std::fputs(*cleared ? "local-config override removed; restart the service to load the /etc config\n"
                      : "no local-config override present; nothing to do\n",
             stdout);
  platform::exit_now(0);
}

}  // namespace

int main(int argc, char** argv) {
  // The process-wide crypto provider of every TLS connection (the channel, the update download).
  if (OPENSSL_init_ssl(0, nullptr) != 1 || OSSL_PROVIDER_load(nullptr, "default") == nullptr) {
    std::fputs("fatal: installing the TLS crypto provider failed\n", stderr);
    platform::exit_now(101);
  }
  platform::ignore_broken_pipe();

  std::vector<std::string> args(argv, argv + argc);
  auto parsed = cli::parse(args);
  if (auto* answer = std::get_if<cli::Answer>(&parsed)) {
    std::fputs(answer->out.c_str(), stdout);
    std::fputs(answer->err.c_str(), stderr);
    platform::exit_now(answer->status);
  }
  const auto& command = std::get<cli::Cli>(parsed).command;
  switch (command.index()) {
    case 0:
      if (std::get<cli::RunArgs>(command).service) run_service();
      run_foreground();
    case 1:
      service_command(std::get<cli::ServiceCommand>(command));
    case 2:
      not_available("doctor");
    case 3:
      not_available("query");
    default:
      clear_local_config();
  }
}

// A connector stand-in for tests of the service commands and host without the daemon. It takes
// "service install [--url U] [--token T]", "service uninstall [--purge]", "service status" and
// "run --service" and answers as the connector's process entry does (errors as "error: {}" on
// standard error, status 1). Under "run --service" the daemon does what $PELLOX_PROBE_DAEMON says:
//   "serve" (default)  logs "probe serving", waits for the stop request, logs "probe stopping"
//   "fail"             fails at once with "probe failure"
//   "stuck"            leaves blocking work that never ends, then serves as "serve"
//   "linger"           serves, but after the stop request returns only once the file
//                      $PELLOX_PROBE_RELEASE exists
// and ends as the connector does: log and streams flushed, then _exit.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/blocking.hpp"
#include "runtime/log.hpp"
#include "service/windows.hpp"

namespace asio = boost::asio;
namespace plog = pellox_channel::log;
namespace windows = pellox_connect::service::windows;
using pellox_connect::service::StopSignal;

namespace {

constexpr std::string_view kTarget = "pellox_testing::service_probe";

asio::awaitable<void> stuck_forever() {
  auto work = [] {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  };
  (void)co_await pellox_channel::runtime::spawn_blocking(std::move(work));
}

asio::awaitable<windows::Result<void>> probe(StopSignal stop) {
  const char* mode_env = std::getenv("PELLOX_PROBE_DAEMON");
  const std::string_view mode = mode_env ? mode_env : "serve";
  if (mode == "fail") co_return std::unexpected(std::string("probe failure"));
  if (mode == "stuck") asio::co_spawn(co_await asio::this_coro::executor, stuck_forever(), asio::detached);
  plog::info(kTarget, "probe serving");
  co_await stop.wait();
  plog::info(kTarget, "probe stopping");
  if (mode == "linger") {
    const char* release = std::getenv("PELLOX_PROBE_RELEASE");
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (release != nullptr && ::access(release, F_OK) != 0) {
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  co_return windows::Result<void>{};
}

windows::Result<void> command(const std::vector<std::string_view>& a) {
  if (a == std::vector<std::string_view>{"run", "--service"}) return windows::run_dispatcher(probe);
  if (a.size() >= 2 && a[0] == "service" && a[1] == "install") {
    windows::InstallArgs args;
    for (std::size_t i = 2; i + 1 < a.size(); i += 2) {
      if (a[i] == "--url") args.url = std::string(a[i + 1]);
      if (a[i] == "--token") args.token = std::string(a[i + 1]);
    }
    return windows::install(args);
  }
  if (a.size() >= 2 && a[0] == "service" && a[1] == "uninstall") return windows::uninstall(a.size() == 3 && a[2] == "--purge");
  if (a.size() == 2 && a[0] == "service" && a[1] == "status") return windows::status();
  std::fprintf(stderr, "usage: probe run --service | service install|uninstall|status ...\n");
  ::_exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  auto r = command(std::vector<std::string_view>(argv + 1, argv + argc));
  int status = 0;
  if (!r) {
    std::fprintf(stderr, "error: %s\n", r.error().c_str());
    status = 1;
  }
  plog::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

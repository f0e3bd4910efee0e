#include <windows.h>

#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/signals.hpp"

namespace pellox_connect::platform {

namespace {

using Interrupt = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The waits the console handler wakes; it runs on a thread of the system's own.
std::mutex g_mutex;
std::vector<std::weak_ptr<Interrupt>> g_waits;
bool g_installed = false;

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  std::lock_guard lock(g_mutex);
  for (auto& w : g_waits) {
    if (auto ch = w.lock()) (void)ch->try_send(boost::system::error_code{});
  }
  g_waits.clear();
  return TRUE;  // handled: the default handler would end the process at once
}

boost::asio::awaitable<void> wait_for(std::shared_ptr<Interrupt> ch) {
  if (!ch) co_return;  // no handler: the interrupt counts as given
  co_await ch->async_receive(boost::asio::use_awaitable);
}

}  // namespace

boost::asio::awaitable<void> console_interrupt(const boost::asio::any_io_executor& ex) {
  auto ch = std::make_shared<Interrupt>(ex, 1);
  {
    std::lock_guard lock(g_mutex);
    if (!g_installed) {
      // A process started in a new process group begins with Ctrl+C ignored; take it back.
      (void)::SetConsoleCtrlHandler(nullptr, FALSE);
      g_installed = ::SetConsoleCtrlHandler(on_console_event, TRUE) != FALSE;
    }
    if (g_installed) {
      std::erase_if(g_waits, [](const std::weak_ptr<Interrupt>& w) { return w.expired(); });
      g_waits.push_back(ch);
    } else {
      ch.reset();
    }
  }
  return wait_for(std::move(ch));
}

}  // namespace pellox_connect::platform

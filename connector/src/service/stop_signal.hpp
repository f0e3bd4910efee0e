// The service's stop request: raised by the service control handler on Stop and Shutdown,
// awaited by the daemon as its shutdown signal. Copies share one flag; raising it again, or when
// nobody waits any more, does nothing.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "runtime/task.hpp"

namespace pellox_connect::service {

class StopSignal {
 public:
  // Any thread; never blocks.
  void raise() { event_.set(); }
  bool raised() const { return event_.is_set(); }
  // Completes once raised, also when that happened before the wait began.
  boost::asio::awaitable<void> wait() const { return event_.wait(); }

 private:
  pellox_channel::runtime::Event event_;
};

}  // namespace pellox_connect::service

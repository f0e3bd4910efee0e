// Task control for coroutines: an Event (set once from any thread, awaited by any number, each
// waiter resumed on its own executor) and a JobHandle, the handle of a spawned task that can
// abort it (terminal cancellation emitted on the task's own executor) and wait for its end.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "protocol/uuid.hpp"

namespace pellox_channel::runtime {

class Event {
 public:
  struct Core;
  Event();
  void set();
  bool is_set() const;
  // Returns once set() was called. A cancelled wait throws operation_aborted.
  boost::asio::awaitable<void> wait() const;

 private:
  std::shared_ptr<Core> core_;
};

class JobHandle {
 public:
  struct State;
  JobHandle() = default;

  const protocol::Uuid& id() const;
  // Asks the task to stop: its current and every later wait throws operation_aborted.
  void abort() const;
  bool finished() const;
  // The text of the exception that ended the task, if one did (an abort is not a failure).
  std::optional<std::string> failure() const;
  // Returns once the task has ended.
  boost::asio::awaitable<void> join() const;

 private:
  friend JobHandle spawn_task(boost::asio::any_io_executor, protocol::Uuid, boost::asio::awaitable<void>);
  std::shared_ptr<State> state_;
};

// Starts `task` on `ex` (give each task its own strand).
JobHandle spawn_task(boost::asio::any_io_executor ex, protocol::Uuid id, boost::asio::awaitable<void> task);

// The executor under any strands `ex` is made of. A strand made from a strand runs one handler
// at a time with it: tasks that are to run side by side take strands made from this.
boost::asio::any_io_executor root_executor(const boost::asio::any_io_executor& ex);

}  // namespace pellox_channel::runtime

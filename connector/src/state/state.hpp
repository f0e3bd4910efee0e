// The state store: one per process, shared by the daemon and the runner. Every change is
// written through at once under an async mutex; the file work runs on the blocking pool and a
// save, once started, finishes even when its caller is cancelled.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/async_mutex.hpp"
#include "state/persist.hpp"

namespace pellox_connect::state {

struct Identity {
  Uuid connector_id;
  std::string credential;
  bool operator==(const Identity&) const = default;
};

class State : public std::enable_shared_from_this<State> {
 public:
  State(std::filesystem::path path, LoadedFile loaded);

  const std::filesystem::path& path() const { return path_; }
  // Why the file found at load could not be read, when it existed but could not be.
  const std::optional<std::string>& read_error() const { return read_error_; }

  // Both values when both are stored.
  boost::asio::awaitable<std::optional<Identity>> identity();
  boost::asio::awaitable<Result<void>> set_identity(Uuid connector_id, std::string credential);
  boost::asio::awaitable<std::optional<Cursor>> cursor(Uuid job_id);
  boost::asio::awaitable<Result<void>> set_cursor(Uuid job_id, Cursor cursor);
  // Saves only when there was a cursor to remove.
  boost::asio::awaitable<Result<void>> remove_cursor(Uuid job_id);

  // A copy of everything, for diagnostics and tests.
  boost::asio::awaitable<Persist> snapshot();

 private:
  // The lock for a change, or operation_aborted for a caller cancelled while it waited.
  boost::asio::awaitable<pellox_channel::runtime::AsyncMutex::Guard> lock_for_change();
  boost::asio::awaitable<Result<void>> save_locked(pellox_channel::runtime::AsyncMutex::Guard guard);

  const std::filesystem::path path_;
  pellox_channel::runtime::AsyncMutex mutex_;
  Persist persist_;            // guarded by mutex_
  bool move_aside_first_;      // guarded by mutex_: the file found at load must not be overwritten
  const std::optional<std::string> read_error_;
};

// Waits until no save of any State is pending or running, at most `limit`; true when none is.
// A process that is about to end gives its last saves this long to reach their rename.
bool wait_for_saves(std::chrono::milliseconds limit);

// Reads the state file on the blocking pool; never fails (see read_state_file).
boost::asio::awaitable<std::shared_ptr<State>> load(std::filesystem::path path);

}  // namespace pellox_connect::state

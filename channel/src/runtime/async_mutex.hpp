// A mutex for coroutines: lock() waits without blocking a thread. The guard may move to another
// thread (the blocking pool) and be released there, so a save keeps the lock until it is done.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace pellox_channel::runtime {

class AsyncMutex {
 public:
  struct Core;

  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

    void unlock();
    bool owns_lock() const { return core_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();

  // Waits for the lock. A cancelled wait throws operation_aborted and holds nothing.
  boost::asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace pellox_channel::runtime

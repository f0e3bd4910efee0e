// The small connection pool an extract job keeps: at most two connections, tested before they
// are handed out, retired after ten idle minutes or thirty minutes of life; an acquire waits at
// most thirty seconds for a release. A connection given back in the middle of a statement is
// closed, never reused. Conn: static open(dsn), idle(), ping(), opened_at(). A setup, when
// given, runs on every connection the pool opens before it is handed out.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "source/result.hpp"

namespace pellox_connect::source {

// The acquires that wait for a release; a release wakes them all.
class PoolWaiters {
 public:
  PoolWaiters();
  ~PoolWaiters();
  PoolWaiters(const PoolWaiters&) = delete;
  PoolWaiters& operator=(const PoolWaiters&) = delete;
  // Ends at the deadline or at a wake; throws when the awaiting coroutine is cancelled.
  awaitable<void> wait(std::chrono::steady_clock::time_point deadline);
  void wake();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

template <class Conn>
class Pool {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxConnections = 2;
  static constexpr std::chrono::seconds kAcquireTimeout{30};
  static constexpr std::chrono::minutes kIdleTimeout{10};
  static constexpr std::chrono::minutes kMaxLifetime{30};

  class Lease {
   public:
    Lease(Lease&& o) noexcept : pool_(o.pool_), conn_(std::move(o.conn_)) { o.conn_.reset(); }
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (conn_) pool_->give_back(std::move(*conn_));
    }
    Conn& operator*() { return *conn_; }
    Conn* operator->() { return &*conn_; }

   private:
    friend class Pool;
    Lease(Pool* pool, Conn conn) : pool_(pool), conn_(std::move(conn)) {}
    Pool* pool_;
    std::optional<Conn> conn_;
  };

  using Setup = awaitable<Status> (*)(Conn&);

  // Opens the pool and its first connection: a DSN that does not parse, an unreachable server
  // or a refused login ends here with the client's text.
  static awaitable<Result<std::unique_ptr<Pool>>> open(std::string dsn, Setup setup = nullptr) {
    std::unique_ptr<Pool> pool(new Pool(std::move(dsn), setup));
    auto first = co_await pool->open_one();
    if (!first) co_return std::unexpected(std::move(first.error()));
    pool->open_count_ = 1;
    pool->idle_.push_back(Idle{std::move(*first), Clock::now()});
    co_return pool;
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  awaitable<Result<Lease>> acquire() {
    const auto deadline = Clock::now() + kAcquireTimeout;
    for (;;) {
      while (!idle_.empty()) {
        Idle item = std::move(idle_.back());
        idle_.pop_back();
        SlotGuard slot{open_count_};
        const auto now = Clock::now();
        if (now - item.since > kIdleTimeout || now - item.conn.opened_at() > kMaxLifetime || !item.conn.idle()) continue;
        if (auto p = co_await item.conn.ping(); !p) continue;
        slot.kept = true;
        co_return Lease(this, std::move(item.conn));
      }
      if (open_count_ < kMaxConnections) {
        ++open_count_;
        SlotGuard slot{open_count_};
        auto c = co_await open_one();
        if (!c) co_return std::unexpected(std::move(c.error()));
        slot.kept = true;
        co_return Lease(this, std::move(*c));
      }
      if (Clock::now() >= deadline) co_return std::unexpected(std::string("pool timed out while waiting for an open connection"));
      co_await waiters_.wait(deadline);
    }
  }

 private:
  struct Idle {
    Conn conn;
    Clock::time_point since;
  };
  // Gives a connection slot back unless the caller commits to keeping it.
  struct SlotGuard {
    std::size_t& count;
    bool kept = false;
    ~SlotGuard() {
      if (!kept) --count;
    }
  };
  Pool(std::string dsn, Setup setup) : dsn_(std::move(dsn)), setup_(setup) {}
  awaitable<Result<Conn>> open_one() {
    auto c = co_await Conn::open(dsn_);
    if (!c || !setup_) co_return c;
    if (auto s = co_await setup_(*c); !s) co_return std::unexpected(std::move(s.error()));
    co_return c;
  }
  void give_back(Conn conn) {
    if (conn.idle()) idle_.push_back(Idle{std::move(conn), Clock::now()});
    else --open_count_;  // dropped mid-statement: closed, never reused
    waiters_.wake();
  }

  std::string dsn_;
  Setup setup_ = nullptr;
  std::vector<Idle> idle_;
  std::size_t open_count_ = 0;
  PoolWaiters waiters_;
};

}  // namespace pellox_connect::source

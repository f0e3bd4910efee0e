#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "control_plane/run_coro.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/blocking.hpp"
#include "runtime/queue.hpp"
#include "runtime/compute.hpp"
#include "runtime/task.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using pellox_channel::runtime::AsyncMutex;
using pellox_channel::runtime::make_queue;
using pellox_channel::runtime::QueueClosed;
using pellox_channel::runtime::QueueTimeout;
using pellox_channel::runtime::spawn_blocking;

using pellox_testing::run_coro;
using pellox_testing::sleep_for;

TEST(AsyncMutex, ExcludesAndHandsOverInOrder) {
  run_coro([]() -> asio::awaitable<void> {
    AsyncMutex m;
    std::vector<int> order;
    auto g = co_await m.lock();
    EXPECT_FALSE(m.try_lock().has_value());
    auto ex = co_await asio::this_coro::executor;
    int released = 0;
    pellox_channel::runtime::Event all_released;
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
        {
          auto g2 = co_await m.lock();
          order.push_back(i);
          co_await sleep_for(1ms);
        }
        if (++released == 3) all_released.set();
      }, asio::detached);
    }
    co_await sleep_for(5ms);
    EXPECT_TRUE(order.empty());
    g.unlock();
    co_await all_released.wait();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(m.try_lock().has_value());
  });
}

TEST(AsyncMutex, CancelledWaitHoldsNothing) {
  run_coro([]() -> asio::awaitable<void> {
    AsyncMutex m;
    auto g = co_await m.lock();
    // The lock wait loses against a timer; the mutex must still be usable afterwards.
    auto lock_it = [&]() -> asio::awaitable<void> { co_await m.lock(); };
    auto r = co_await (lock_it() || sleep_for(5ms));
    EXPECT_EQ(r.index(), 1u);
    g.unlock();
    auto g2 = m.try_lock();
    EXPECT_TRUE(g2.has_value());
  });
}

// Work on the blocking pool that waits until the test lets it go, and says when it started.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  int started = 0;
  int opened = 0;  // how many of the waiting ones may go

  void enter() {
    std::unique_lock lock(mutex);
    const int me = ++started;
    cv.notify_all();
    cv.wait(lock, [&] { return opened >= me; });
  }
  void open(int n = 1) {
    std::lock_guard lock(mutex);
    opened += n;
    cv.notify_all();
  }
  int count() {
    std::lock_guard lock(mutex);
    return started;
  }
  // Events, not time: waits (on the awaiting coroutine's side) until n have started.
  asio::awaitable<bool> wait_started(int n) {
    for (int i = 0; i < 10'000 && count() < n; ++i) co_await sleep_for(1ms);
    co_return count() >= n;
  }
};

TEST(AsyncMutex, GuardReleasedOnBlockingPoolKeepsLockUntilDone) {
  run_coro([]() -> asio::awaitable<void> {
    AsyncMutex m;
    Gate gate;
    std::atomic<bool> written{false};
    auto g = co_await m.lock();
    // The save owns the guard; cutting its awaiter does not release the lock early. The save
    // cannot end before the gate opens, so the other branch surely wins.
    auto save = [guard = std::move(g), &gate, &written]() mutable {
      gate.enter();
      written = true;
      guard.unlock();
    };
    auto r = co_await (spawn_blocking(std::move(save)) || gate.wait_started(1));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_FALSE(m.try_lock().has_value());
    gate.open();
    auto g2 = co_await m.lock();
    EXPECT_TRUE(written.load());
  });
}

TEST(SpawnBlocking, ValueVoidAndException) {
  run_coro([]() -> asio::awaitable<void> {
    auto id = std::this_thread::get_id();
    auto v = co_await spawn_blocking([&] { return std::this_thread::get_id() != id ? 42 : 0; });
    CO_ASSERT(v.has_value());
    EXPECT_EQ(*v, 42);
    auto e = co_await spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
    CO_ASSERT(!e.has_value());
    EXPECT_EQ(e.error().message, "disk on fire");
    auto vd = co_await spawn_blocking([] {});
    EXPECT_TRUE(vd.has_value());
  });
}

TEST(SpawnBlocking, CancelledAwaiterReturnsAtOnceAndWorkFinishes) {
  Gate gate;
  std::atomic<bool> done{false};
  run_coro([&]() -> asio::awaitable<void> {
    auto work = [&] {
      gate.enter();
      done = true;
      return 1;
    };
    // The awaiter is cut while the work is held: it resumes without waiting for it.
    auto r = co_await (spawn_blocking(std::move(work)) || gate.wait_started(1));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_FALSE(done.load());
  });
  gate.open();
  for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(done.load());
}

TEST(BlockingLanes, RequestWorkNeverHoldsTheControlLane) {
  pellox_channel::runtime::set_request_lane_limit(2);
  using pellox_channel::runtime::Lane;
  Gate gate;
  std::atomic<int> finished{0};
  run_coro([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
        auto work = [&] { gate.enter(); };
        co_await spawn_blocking(Lane::Request, std::move(work));
        ++finished;
      }, asio::detached);
    }
    CO_ASSERT(co_await gate.wait_started(2));
    // The request lane is full: control work still runs at once, and the third request waits.
    auto v = co_await spawn_blocking([] { return 7; });
    CO_ASSERT(v.has_value());
    EXPECT_EQ(*v, 7);
    EXPECT_EQ(gate.count(), 2);
    gate.open();
    CO_ASSERT(co_await gate.wait_started(3));
    gate.open(2);
    for (int i = 0; i < 10'000 && finished < 3; ++i) co_await sleep_for(1ms);
    EXPECT_EQ(finished.load(), 3);
  });
}

TEST(BlockingLanes, RequestWorkCancelledBeforeItStartsIsSkipped) {
  pellox_channel::runtime::set_request_lane_limit(2);
  using pellox_channel::runtime::Lane;
  Gate gate;
  std::atomic<bool> skipped_ran{false}, later_ran{false};
  run_coro([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 2; ++i) {
      asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
        auto work = [&] { gate.enter(); };
        co_await spawn_blocking(Lane::Request, std::move(work));
      }, asio::detached);
    }
    CO_ASSERT(co_await gate.wait_started(2));
    // Waiting for a slot, its awaiter gives up: the lane is full, so it cannot have started.
    auto queued = [&] { skipped_ran = true; };
    auto r = co_await (spawn_blocking(Lane::Request, std::move(queued)) || sleep_for(1ms));
    EXPECT_EQ(r.index(), 1u);
    // One slot frees: the skipped work comes off the lane first, then this one.
    gate.open();
    auto later = [&] { later_ran = true; };
    auto done = co_await spawn_blocking(Lane::Request, std::move(later));
    EXPECT_TRUE(done.has_value());
    gate.open();
  });
  EXPECT_TRUE(later_ran.load());
  EXPECT_FALSE(skipped_ran.load());
}

TEST(SpawnBlocking, WorkOutlivingItsContextPostsNothingThere) {
  // A runtime destroyed while a coroutine still awaits blocking work (no cancellation reached
  // it): the coroutine goes with the runtime, and the work, ending later, touches nothing of it.
  std::atomic<bool> release{false}, started{false}, frame_gone{false}, resumed{false};
  struct Sentinel {
    std::atomic<bool>& gone;
    ~Sentinel() { gone = true; }
  };
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> work_alive = token;
  {
    auto io = std::make_unique<asio::io_context>();
    asio::co_spawn(*io, [&, token = std::move(token)]() mutable -> asio::awaitable<void> {
      Sentinel sentinel{frame_gone};
      auto work = [&, token = std::move(token)] {
        started = true;
        while (!release) std::this_thread::sleep_for(1ms);
        return *token;
      };
      co_await spawn_blocking(std::move(work));
      resumed = true;
    }, asio::detached);
    std::thread runner([&] { io->run(); });
    while (!started) std::this_thread::sleep_for(1ms);
    io->stop();
    runner.join();
    io.reset();
  }
  EXPECT_TRUE(frame_gone.load());
  release = true;
  // The pool lets go of the work once it has finished with the outcome.
  for (int i = 0; i < 500 && !work_alive.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(work_alive.expired());
  EXPECT_FALSE(resumed.load());
}

TEST(Queue, DeliversInOrderThenEndsWhenSendersGone) {
  run_coro([]() -> asio::awaitable<void> {
    auto [tx, rx] = make_queue<int>(co_await asio::this_coro::executor, 2);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
      auto tx2 = tx;
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(co_await tx.send(i));
      tx.reset();
      EXPECT_TRUE(co_await tx2.send(5));
    }, asio::detached);
    std::vector<int> got;
    while (auto v = co_await rx.receive()) got.push_back(*v);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  });
}

TEST(Queue, EndsAlsoWhenLastSenderDropsWithBufferFull) {
  run_coro([]() -> asio::awaitable<void> {
    auto [tx, rx] = make_queue<int>(co_await asio::this_coro::executor, 2);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    EXPECT_FALSE(tx.try_send(3));
    tx.reset();
    EXPECT_EQ(*co_await rx.receive(), 1);
    EXPECT_EQ(*co_await rx.receive(), 2);
    EXPECT_FALSE((co_await rx.receive()).has_value());
    auto r = co_await rx.receive_until(std::chrono::steady_clock::now() + 1s);
    EXPECT_TRUE(std::holds_alternative<QueueClosed>(r));
  });
}

TEST(Queue, ReceiveUntilTimesOutThenTakesItem) {
  run_coro([]() -> asio::awaitable<void> {
    auto [tx, rx] = make_queue<int>(co_await asio::this_coro::executor, 4);
    auto r = co_await rx.receive_until(std::chrono::steady_clock::now() + 10ms);
    EXPECT_TRUE(std::holds_alternative<QueueTimeout>(r));
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&tx]() -> asio::awaitable<void> {
      co_await sleep_for(5ms);
      co_await tx.send(7);
    }, asio::detached);
    auto r2 = co_await rx.receive_until(std::chrono::steady_clock::now() + 5s);
    CO_ASSERT((r2.index()) == (0u));
    EXPECT_EQ(std::get<0>(r2), 7);
  });
}

TEST(Queue, DroppedReceiverReleasesWaitingSender) {
  run_coro([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_queue<int>(ex, 1);
    EXPECT_TRUE(co_await tx.send(1));
    std::optional<bool> second;
    asio::co_spawn(ex, [&, tx2 = tx]() mutable -> asio::awaitable<void> { second = co_await tx2.send(2); },
                   asio::detached);
    co_await sleep_for(5ms);
    EXPECT_FALSE(second.has_value());
    { auto gone = std::move(rx); }
    co_await sleep_for(5ms);
    CO_ASSERT(second.has_value());
    EXPECT_FALSE(*second);
    EXPECT_FALSE(co_await tx.send(3));
  });
}

TEST(Queue, ItemTakenByLosingReceiveIsKept) {
  // Many rounds of receive racing a timer that fires at about the same moment: nothing is lost.
  run_coro([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_queue<int>(ex, 64);
    constexpr int kItems = 300;
    asio::co_spawn(ex, [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
      for (int i = 0; i < kItems; ++i) {
        co_await tx.send(i);
        if (i % 3 == 0) co_await sleep_for(0ms);
      }
    }, asio::detached);
    std::vector<int> got;
    for (;;) {
      auto r = co_await (rx.receive() || sleep_for(0ms));
      if (r.index() == 1) continue;
      auto v = std::get<0>(r);
      if (!v) break;
      got.push_back(*v);
    }
    CO_ASSERT((got.size()) == (static_cast<size_t>(kItems)));
    for (int i = 0; i < kItems; ++i) EXPECT_EQ(got[i], i);
  });
}

// A receive that a waker ends (its timer cancelled) as an item comes in at the same step, round
// after round, as a delivery proof and a frame do for the channel writer: no item is lost, and
// they come in order.
TEST(Queue, AWakerEndsAReceiveWithoutLosingAnItemThatRacedIn) {
  run_coro([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_queue<int>(ex, 4);
    asio::steady_timer* waker = nullptr;
    constexpr int kItems = 2000;
    auto feed = [&waker](pellox_channel::runtime::Sender<int> tx) -> asio::awaitable<void> {
      for (int i = 0; i < kItems; ++i) {
        // The wake before the item, after it, or none; now and then the receiver gets to wait,
        // and now and then a wake comes alone.
        if (i % 50 == 0 && waker) {
          waker->cancel();
          co_await sleep_for(1ms);
        }
        if (i % 3 == 0 && waker) waker->cancel();
        if (!co_await tx.send(i)) co_return;
        if (i % 3 == 1 && waker) waker->cancel();
        if (i % 2 == 0) co_await sleep_for(0ms);
      }
    };
    asio::co_spawn(ex, feed(std::move(tx)), asio::detached);
    std::vector<int> got;
    int woken = 0;
    for (;;) {
      auto r = co_await rx.receive_until(std::chrono::steady_clock::now() + 10s, &waker);
      if (std::holds_alternative<QueueClosed>(r)) break;
      if (std::holds_alternative<QueueTimeout>(r)) {
        ++woken;
        continue;
      }
      got.push_back(std::get<int>(r));
    }
    CO_ASSERT(got.size() == static_cast<std::size_t>(kItems));
    for (int i = 0; i < kItems; ++i) EXPECT_EQ(got[i], i);
    EXPECT_GT(woken, 0);  // a wake alone ends a receive as a timeout
  });
}

TEST(Event, WakesEveryWaiter) {
  run_coro([]() -> asio::awaitable<void> {
    pellox_channel::runtime::Event ev;
    auto ex = co_await asio::this_coro::executor;
    int woke = 0;
    for (int i = 0; i < 3; ++i)
      asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
        co_await ev.wait();
        ++woke;
      }, asio::detached);
    co_await sleep_for(5ms);
    EXPECT_EQ(woke, 0);
    ev.set();
    co_await sleep_for(5ms);
    EXPECT_EQ(woke, 3);
    co_await ev.wait();  // already set: returns at once
  });
}

TEST(Event, AWaitThatLosesASelectEnds) {
  // A select waits for its losing branch: a cancelled wait must end, set or not.
  run_coro([]() -> asio::awaitable<void> {
    pellox_channel::runtime::Event ev;
    auto r = co_await (ev.wait() || sleep_for(1ms));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_FALSE(ev.is_set());
    pellox_channel::runtime::Event other;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> { other.set(); co_return; }, asio::detached);
    auto r2 = co_await (ev.wait() || other.wait());
    EXPECT_EQ(r2.index(), 1u);
  });
}

TEST(Event, WaitersOfADestroyedContextAreDroppedThere) {
  // A context destroyed while coroutines wait on an event: the waiters go with it, and setting
  // the event later resumes nothing.
  pellox_channel::runtime::Event ev;
  std::atomic<bool> resumed{false};
  {
    asio::io_context io;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await ev.wait();
      resumed = true;
    }, asio::detached);
    io.run_for(10ms);
  }
  ev.set();
  EXPECT_FALSE(resumed.load());
}

TEST(JobHandle, AbortStopsTaskAndJoinReturns) {
  run_coro([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    bool reached_end = false;
    auto id = pellox_channel::protocol::Uuid{};
    // The lambdas outlive their coroutines: a coroutine reaches its captures through the closure.
    auto sleeper = [&]() -> asio::awaitable<void> {
      co_await sleep_for(10s);
      reached_end = true;
    };
    auto job = pellox_channel::runtime::spawn_task(asio::make_strand(ex), id, sleeper());
    co_await sleep_for(5ms);
    EXPECT_FALSE(job.finished());
    job.abort();
    co_await job.join();
    EXPECT_TRUE(job.finished());
    EXPECT_FALSE(reached_end);
    EXPECT_FALSE(job.failure().has_value());

    auto thrower = []() -> asio::awaitable<void> {
      throw std::runtime_error("boom");
      co_return;
    };
    auto failing = pellox_channel::runtime::spawn_task(ex, id, thrower());
    co_await failing.join();
    EXPECT_EQ(failing.failure().value_or(""), "boom");
  });
}

// Encoding work goes to the compute pool of the root context, off the root's own threads; the
// pool goes with its root (its threads joined, nothing left running into a context that is gone).
TEST(Compute, WorkRunsOnThePoolOffTheCallersThread) {
  std::thread::id caller, pool_thread;
  {
    asio::io_context root;
    auto job = [&]() -> asio::awaitable<void> {
      caller = std::this_thread::get_id();
      auto pool = pellox_channel::runtime::compute_executor(co_await asio::this_coro::executor);
      auto note = [&]() -> asio::awaitable<void> {
        pool_thread = std::this_thread::get_id();
        co_return;
      };
      auto noting = asio::co_spawn(pool, note(), asio::use_awaitable);
      co_await std::move(noting);
    };
    asio::co_spawn(asio::make_strand(root), job(), asio::detached);
    root.run();
  }
  EXPECT_NE(pool_thread, std::thread::id{});
  EXPECT_NE(pool_thread, caller);
}

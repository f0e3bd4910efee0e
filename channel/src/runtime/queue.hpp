// A bounded multi-producer, single-consumer queue for coroutines.
// Senders are counted: when the last one is dropped and the buffer is drained, receive() yields
// nothing (the stream's end). Dropping the receiver wakes waiting senders, whose sends then
// report false. A receive cut by cancellation keeps an item it had already taken for the next
// receive. That does not make a select of a receive against another wait safe: a branch that
// ends without having had to wait completes one step later, so the other branch can win while
// the receive holds an item, which the select then drops. A receive that other events must end
// takes a waker instead (receive_until).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace pellox_channel::runtime {

namespace queue_detail {

template <class T>
struct Core {
  // An empty optional is the end marker, put in by the last sender when there is room.
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)>;
  Core(boost::asio::any_io_executor ex, std::size_t capacity) : channel(std::move(ex), capacity ? capacity : 1) {}
  Channel channel;
  std::atomic<std::size_t> senders{1};
  std::atomic<bool> receiver_gone{false};
};

}  // namespace queue_detail

template <class T>
class Receiver;
template <class T>
class Sender;
template <class U>
std::pair<Sender<U>, Receiver<U>> make_queue(boost::asio::any_io_executor ex, std::size_t capacity);

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : core_(o.core_) {
    if (core_) core_->senders.fetch_add(1, std::memory_order_relaxed);
  }
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() { reset(); }

  // Drops this sender; the last one ends the stream.
  void reset() {
    if (!core_) return;
    auto core = std::move(core_);
    if (core->senders.fetch_sub(1, std::memory_order_acq_rel) == 1)
      core->channel.try_send(boost::system::error_code{}, std::optional<T>());
  }
  explicit operator bool() const { return core_ != nullptr; }

  // Waits for room. false: the receiver is gone (the item is dropped). A cancelled wait throws
  // operation_aborted and drops the item.
  boost::asio::awaitable<bool> send(T item) {
    auto core = core_;
    if (!core || core->receiver_gone.load()) co_return false;
    auto [ec] = co_await core->channel.async_send(boost::system::error_code{}, std::optional<T>(std::move(item)),
                                                  boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!ec) co_return true;
    if (core->receiver_gone.load()) co_return false;
    throw boost::system::system_error(ec);
  }

  // Without waiting: false when the queue is full or the receiver is gone.
  bool try_send(T item) {
    if (!core_ || core_->receiver_gone.load()) return false;
    return core_->channel.try_send(boost::system::error_code{}, std::optional<T>(std::move(item)));
  }

  bool receiver_gone() const { return !core_ || core_->receiver_gone.load(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_queue(boost::asio::any_io_executor ex, std::size_t capacity);
  explicit Sender(std::shared_ptr<queue_detail::Core<T>> core) : core_(std::move(core)) {}
  std::shared_ptr<queue_detail::Core<T>> core_;
};

struct QueueClosed {};
struct QueueTimeout {};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      shut();
      core_ = std::move(o.core_);
      stash_ = std::move(o.stash_);
    }
    return *this;
  }
  ~Receiver() { shut(); }

  // The next item, or nothing once every sender is gone and the buffer is drained.
  boost::asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      if (auto item = take_ready()) co_return item;
      if (drained()) co_return std::nullopt;
      auto [ec, item] =
          co_await core_->channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      auto state = co_await boost::asio::this_coro::cancellation_state;
      if (!ec && state.cancelled() != boost::asio::cancellation_type::none) {
        if (item) stash_ = std::move(item);
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      }
      if (ec) throw boost::system::system_error(ec);
      if (item) co_return item;
      // An end marker: go round to find whether the stream really ended.
    }
  }

  // Like receive(), but gives up at `deadline` (at once when it has passed and nothing is ready).
  // While it waits, `*waker` (when given) points at its timer: cancelling that timer, from the
  // receiver's own executor, ends the wait as a timeout, and an item that raced in is kept.
  boost::asio::awaitable<std::variant<T, QueueClosed, QueueTimeout>> receive_until(
      std::chrono::steady_clock::time_point deadline, boost::asio::steady_timer** waker = nullptr) {
    namespace ex = boost::asio::experimental;
    for (;;) {
      if (auto item = take_ready()) co_return std::move(*item);
      if (drained()) co_return QueueClosed{};
      if (std::chrono::steady_clock::now() >= deadline) co_return QueueTimeout{};
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
      struct Expose {
        boost::asio::steady_timer** slot;
        Expose(boost::asio::steady_timer** s, boost::asio::steady_timer* t) : slot(s) {
          if (slot) *slot = t;
        }
        ~Expose() {
          if (slot) *slot = nullptr;
        }
      } expose(waker, &timer);
      auto [order, rec_ec, item, timer_ec] =
          co_await ex::make_parallel_group(core_->channel.async_receive(boost::asio::deferred),
                                           timer.async_wait(boost::asio::deferred))
              .async_wait(ex::wait_for_one(), boost::asio::use_awaitable);
      (void)order;
      (void)timer_ec;
      auto state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() != boost::asio::cancellation_type::none) {
        if (!rec_ec && item) stash_ = std::move(item);
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      }
      if (!rec_ec) {
        if (item) co_return std::move(*item);
        continue;  // end marker
      }
      if (rec_ec != boost::asio::experimental::error::channel_cancelled) throw boost::system::system_error(rec_ec);
      // The timer fired (or was cancelled) first: take an item that raced in, else time out.
      if (auto ready = take_ready()) co_return std::move(*ready);
      if (drained()) co_return QueueClosed{};
      co_return QueueTimeout{};
    }
  }

  // An item that is ready now, without waiting.
  std::optional<T> try_receive() { return take_ready(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_queue(boost::asio::any_io_executor ex, std::size_t capacity);
  explicit Receiver(std::shared_ptr<queue_detail::Core<T>> core) : core_(std::move(core)) {}

  std::optional<T> take_ready() {
    if (stash_) return std::exchange(stash_, std::nullopt);
    std::optional<T> out;
    while (!out) {
      bool got = false;
      core_->channel.try_receive([&](boost::system::error_code ec, std::optional<T> item) {
        got = !ec;
        if (item) out = std::move(item);
      });
      if (!got) break;
    }
    return out;
  }

  bool drained() const { return core_->senders.load(std::memory_order_acquire) == 0 && !core_->channel.ready(); }

  void shut() {
    if (!core_) return;
    core_->receiver_gone.store(true);
    core_->channel.cancel();
    core_->channel.close();
    core_.reset();
  }

  std::shared_ptr<queue_detail::Core<T>> core_;
  std::optional<T> stash_;
};

// A queue holding at most `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(boost::asio::any_io_executor ex, std::size_t capacity) {
  auto core = std::make_shared<queue_detail::Core<T>>(std::move(ex), capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace pellox_channel::runtime

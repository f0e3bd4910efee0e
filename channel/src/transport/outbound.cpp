#include "transport/outbound.hpp"

#include <atomic>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "protocol/envelope.hpp"
#include "runtime/task.hpp"

namespace pellox_channel::transport::client {

namespace asio = boost::asio;

namespace detail {

struct DeliveryState {
  runtime::Event settled;
  std::atomic<uint64_t> epoch{0};  // 0: never delivered (epochs start at 1)
};

}  // namespace detail

namespace {

std::optional<uint64_t> epoch_of(const detail::DeliveryState& s) {
  uint64_t e = s.epoch.load(std::memory_order_acquire);
  return e ? std::optional<uint64_t>(e) : std::nullopt;
}

// A frame that fails to encode is left to the writer, which fails on it as it would have. True
// when encoded: the frame is then left as it was.
bool encode_into(OutboundItem& out, protocol::ClientFrame& frame) {
  if (auto bytes = encode_client_frame(frame)) {
    out.encoded = std::move(*bytes);
    return true;
  }
  out.frame = std::move(frame);
  return false;
}

// A sender stopped while it encoded queues nothing more: the stop may have been answered meanwhile.
// Called inline: a coroutine of its own taking the item and its delivery by value faulted on its
// first await when built by g++ 12.
void stop_if_cancelled(const asio::cancellation_state& state) {
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace

asio::awaitable<std::optional<uint64_t>> Delivery::confirmed() const {
  if (!state_) co_return std::nullopt;
  auto state = state_;
  co_await state->settled.wait();
  co_return epoch_of(*state);
}

std::optional<std::optional<uint64_t>> Delivery::outcome() const {
  if (!state_) return std::optional<uint64_t>();
  if (!state_->settled.is_set()) return std::nullopt;
  return epoch_of(*state_);
}

std::pair<DeliveryPromise, Delivery> DeliveryPromise::make() {
  auto state = std::make_shared<detail::DeliveryState>();
  DeliveryPromise p;
  p.state_ = state;
  return {std::move(p), Delivery(std::move(state))};
}

DeliveryPromise& DeliveryPromise::operator=(DeliveryPromise&& other) noexcept {
  if (this != &other) {
    if (state_) state_->settled.set();
    state_ = std::move(other.state_);
  }
  return *this;
}

DeliveryPromise::~DeliveryPromise() {
  if (state_) state_->settled.set();
}

void DeliveryPromise::confirmed(uint64_t epoch) {
  if (!state_) return;
  auto state = std::move(state_);
  state->epoch.store(epoch, std::memory_order_release);
  state->settled.set();
}

struct PreparedFrame::State {
  runtime::Event done;
  OutboundItem item;  // its frame, or its bytes; written before `done` is set
};

bool PreparedFrame::ready() const { return state_->done.is_set(); }

asio::awaitable<void> PreparedFrame::wait() const {
  auto state = state_;
  co_await state->done.wait();
}

asio::awaitable<Delivery> OutboundSender::send_tracked(protocol::ClientFrame frame) {
  auto [promise, delivery] = DeliveryPromise::make();
  OutboundItem queued = item(std::move(frame), std::move(promise));  // named: see the g++ 12 note in blocking.hpp
  stop_if_cancelled(co_await asio::this_coro::cancellation_state);
  co_await inner_.send(std::move(queued));
  co_return delivery;
}

PreparedFrame OutboundSender::prepare(protocol::ClientFrame frame, const asio::any_io_executor& pool,
                                     std::function<void(protocol::ClientFrame&&)> spent) const {
  PreparedFrame out(std::make_shared<PreparedFrame::State>());
  if (!encode_) {
    out.state_->item.frame = std::move(frame);
    out.state_->done.set();
    return out;
  }
  // The frame goes with the work: its rows are freed on the pool's thread too, or given to `spent`.
  asio::post(pool, [state = out.state_, frame = std::move(frame), spent = std::move(spent)]() mutable {
    {
      // Both gone before the frame is ready: nothing of the sender's is left to be freed here
      // after it has moved on (and handed its memory back).
      auto mine = std::move(frame);
      auto give = std::move(spent);
      if (encode_into(state->item, mine) && give) give(std::move(mine));
    }
    state->done.set();
  });
  return out;
}

asio::awaitable<Delivery> OutboundSender::send_tracked(PreparedFrame frame) {
  co_await frame.wait();
  auto [promise, delivery] = DeliveryPromise::make();
  OutboundItem queued = std::move(frame.state_->item);
  queued.delivery = std::move(promise);
  stop_if_cancelled(co_await asio::this_coro::cancellation_state);
  co_await inner_.send(std::move(queued));
  co_return delivery;
}

OutboundItem OutboundSender::item(protocol::ClientFrame frame, DeliveryPromise delivery) const {
  OutboundItem out{{}, std::move(delivery), {}};
  if (encode_) encode_into(out, frame);
  else out.frame = std::move(frame);
  return out;
}

}  // namespace pellox_channel::transport::client

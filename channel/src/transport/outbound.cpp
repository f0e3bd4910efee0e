#include "transport/outbound.hpp"

#include <atomic>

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

asio::awaitable<Delivery> OutboundSender::send_tracked(protocol::ClientFrame frame) {
  auto [promise, delivery] = DeliveryPromise::make();
  OutboundItem queued = item(std::move(frame), std::move(promise));  // named: see the g++ 12 note in blocking.hpp
  // A sender stopped while it encoded queues nothing more: the stop may have been answered meanwhile.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  co_await inner_.send(std::move(queued));
  co_return delivery;
}

OutboundItem OutboundSender::item(protocol::ClientFrame frame, DeliveryPromise delivery) const {
  OutboundItem out{{}, std::move(delivery), {}};
  if (encode_) {
    if (auto bytes = encode_client_frame(frame)) {
      out.encoded = std::move(*bytes);
      return out;
    }
  }
  out.frame = std::move(frame);
  return out;
}

}  // namespace pellox_channel::transport::client

// The outbound queue: frames from the runner and its tasks to the channel writer. Bounded at 256;
// senders wait for room. The channel client holds the one receiving end across reconnects.
// A sender that must know what became of a frame sends it tracked: its Delivery tells on which
// enrolled connection the control plane was seen to have read it (it acknowledged a heartbeat
// written after the frame), or that it never will be. Frames a connection took without that
// proof are written again, first and in order, on the next enrolled connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "protocol/envelope.hpp"
#include "runtime/queue.hpp"

namespace pellox_channel::transport::client {

inline constexpr std::size_t kOutboundCapacity = 256;

namespace detail {
struct DeliveryState;
}

// The sender's side of one tracked frame.
class Delivery {
 public:
  Delivery() = default;  // a frame that was never queued: never written

  // Waits for the outcome: the epoch of the connection on which the frame was confirmed (1 for
  // the client's first enrolled connection, then 2, ...), or nullopt when it never will be (the
  // queue, or the client, ended first). A cancelled wait throws operation_aborted.
  boost::asio::awaitable<std::optional<uint64_t>> confirmed() const;
  // The outcome if it is known already.
  std::optional<std::optional<uint64_t>> outcome() const;

 private:
  friend class DeliveryPromise;
  explicit Delivery(std::shared_ptr<detail::DeliveryState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::DeliveryState> state_;
};

// The writer's side: confirmed(epoch) once the peer has read the frame. Dropped without that,
// the frame counts as never delivered.
class DeliveryPromise {
 public:
  DeliveryPromise() = default;  // an untracked frame
  static std::pair<DeliveryPromise, Delivery> make();
  DeliveryPromise(DeliveryPromise&&) noexcept = default;
  DeliveryPromise& operator=(DeliveryPromise&& other) noexcept;
  ~DeliveryPromise();

  void confirmed(uint64_t epoch);
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::DeliveryState> state_;
};

// One queued frame; `delivery` is empty for a plain send. `encoded` holds the frame's bytes when
// its sender encoded it (then `frame` is left empty); else the writer encodes `frame`.
struct OutboundItem {
  protocol::ClientFrame frame;
  DeliveryPromise delivery;
  std::vector<uint8_t> encoded;
};

// Who encodes a frame. On the sender, the encoding (JSON and zstd, the bulk of a report's cost)
// runs on each sending task's own strand (or on a pool, for a prepared frame), in parallel,
// instead of one after another on the writer's; a receiver that looks at the frames themselves
// wants them left to the writer.
enum class EncodeAt { Writer, Sender };

using OutboundReceiver = runtime::Receiver<OutboundItem>;

// A frame made ready for a tracked send ahead of it. From a sender that encodes, its encoding
// runs at once on the pool it was given (any of its threads), so one sender can have several
// frames encoding at a time and still queue them in its own order.
class PreparedFrame {
 public:
  bool ready() const;
  // Returns once it is ready. A cancelled wait throws operation_aborted.
  boost::asio::awaitable<void> wait() const;

 private:
  friend class OutboundSender;
  struct State;
  explicit PreparedFrame(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class OutboundSender {
 public:
  OutboundSender() = default;
  explicit OutboundSender(runtime::Sender<OutboundItem> inner, EncodeAt at = EncodeAt::Writer)
      : inner_(std::move(inner)), encode_(at == EncodeAt::Sender) {}

  // Waits for room. false: the receiving end is gone (the frame is dropped). A cancelled wait
  // throws operation_aborted and drops the frame.
  boost::asio::awaitable<bool> send(protocol::ClientFrame frame) { return inner_.send(item(std::move(frame), {})); }
  // Without waiting: false when the queue is full or the receiving end is gone.
  bool try_send(protocol::ClientFrame frame) { return inner_.try_send(item(std::move(frame), {})); }
  // As send(), with the frame's Delivery; a frame the queue did not take is never delivered.
  boost::asio::awaitable<Delivery> send_tracked(protocol::ClientFrame frame);
  // Starts a frame's encoding on `pool` when this sender encodes; else it is ready as it is.
  // `spent`, when given, takes the frame once its bytes are made (on the pool's thread, before
  // the frame is ready), instead of the frame being freed there.
  PreparedFrame prepare(protocol::ClientFrame frame, const boost::asio::any_io_executor& pool,
                        std::function<void(protocol::ClientFrame&&)> spent = {}) const;
  // Waits for the frame to be ready, then as send_tracked.
  boost::asio::awaitable<Delivery> send_tracked(PreparedFrame frame);

  void reset() { inner_.reset(); }  // the last sender gone ends the stream
  explicit operator bool() const { return static_cast<bool>(inner_); }
  bool receiver_gone() const { return inner_.receiver_gone(); }

 private:
  // The queued form: encoded here when this sender encodes (a frame that fails to encode is left
  // to the writer, which fails on it as it would have).
  OutboundItem item(protocol::ClientFrame frame, DeliveryPromise delivery) const;

  runtime::Sender<OutboundItem> inner_;
  bool encode_ = false;
};

inline std::pair<OutboundSender, OutboundReceiver> make_outbound_queue(boost::asio::any_io_executor ex,
                                                                        EncodeAt at = EncodeAt::Writer) {
  auto [tx, rx] = runtime::make_queue<OutboundItem>(std::move(ex), kOutboundCapacity);
  return {OutboundSender(std::move(tx), at), std::move(rx)};
}

}  // namespace pellox_channel::transport::client

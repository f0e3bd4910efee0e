// The chunks of one copied file that are queued for the channel but not yet known to have been
// read by the control plane: a bound on their bytes. Without it the outbound queue (256 frames)
// could hold 1.4 GB of 4 MiB chunks in base64. A chunk counts only once confirmed; the channel
// writes an unconfirmed one again on its next connection, so a file may span connections.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "transport/outbound.hpp"

namespace pellox_connect::runner {

class ChunkWindow {
 public:
  static constexpr uint64_t kQueuedBytes = 16 << 20;

  // Waits until the unconfirmed chunks leave room for `bytes` more (one chunk always goes).
  boost::asio::awaitable<void> make_room(uint64_t bytes) {
    while (!queued_.empty() && queued_bytes_ + bytes > kQueuedBytes) co_await settle_oldest();
  }
  void add(pellox_channel::transport::client::Delivery d, uint64_t bytes) {
    queued_.emplace_back(std::move(d), bytes);
    queued_bytes_ += bytes;
  }
  boost::asio::awaitable<void> settle_all() {
    while (!queued_.empty()) co_await settle_oldest();
  }
  // A chunk will never be delivered (the channel client or its queue ended).
  bool never() const { return never_; }

 private:
  boost::asio::awaitable<void> settle_oldest() {
    auto [delivery, bytes] = std::move(queued_.front());
    queued_.pop_front();
    queued_bytes_ -= bytes;
    if (!co_await delivery.confirmed()) never_ = true;
  }

  std::deque<std::pair<pellox_channel::transport::client::Delivery, uint64_t>> queued_;
  uint64_t queued_bytes_ = 0;
  bool never_ = false;
};

}  // namespace pellox_connect::runner

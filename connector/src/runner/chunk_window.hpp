// The chunks of one copied file that are queued for the channel but not yet written: a bound on
// their bytes, and the connection they went out on. Without the bound the outbound queue (256
// frames) could hold 1.4 GB of 4 MiB chunks in base64. A file whose chunks went out on more than
// one connection may have lost some on the way: the channel re-sends a frame whose write failed,
// but a frame written whole just before its connection died cannot be known to have arrived.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "transport/outbound.hpp"

namespace pellox_connect::runner {

class ChunkWindow {
 public:
  static constexpr uint64_t kQueuedBytes = 16 << 20;

  // Waits until the queued chunks leave room for `bytes` more (one chunk always goes).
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
  // A chunk will never be written (the channel client or its queue ended).
  bool never() const { return never_; }
  // Chunks were written on different connections.
  bool spanned() const { return spanned_; }

 private:
  boost::asio::awaitable<void> settle_oldest() {
    auto [delivery, bytes] = std::move(queued_.front());
    queued_.pop_front();
    queued_bytes_ -= bytes;
    const auto epoch = co_await delivery.written();
    if (!epoch) {
      never_ = true;
    } else if (epoch_ && *epoch_ != *epoch) {
      spanned_ = true;
    } else {
      epoch_ = epoch;
    }
  }

  std::deque<std::pair<pellox_channel::transport::client::Delivery, uint64_t>> queued_;
  uint64_t queued_bytes_ = 0;
  std::optional<uint64_t> epoch_;
  bool never_ = false;
  bool spanned_ = false;
};

}  // namespace pellox_connect::runner

// The outbound queue: frames from the runner and its tasks to the channel writer. Bounded at 256;
// senders wait for room. The channel client holds the one receiving end across reconnects.
#pragma once

#include <cstddef>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "protocol/envelope.hpp"
#include "runtime/queue.hpp"

namespace pellox_channel::transport::client {

inline constexpr std::size_t kOutboundCapacity = 256;

using OutboundSender = runtime::Sender<protocol::ClientFrame>;
using OutboundReceiver = runtime::Receiver<protocol::ClientFrame>;

inline std::pair<OutboundSender, OutboundReceiver> make_outbound_queue(boost::asio::any_io_executor ex) {
  return runtime::make_queue<protocol::ClientFrame>(std::move(ex), kOutboundCapacity);
}

}  // namespace pellox_channel::transport::client

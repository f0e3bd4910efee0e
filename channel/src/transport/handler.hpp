// The callbacks through which the channel client drives the connector (the runner implements
// them). The client awaits each to completion and looks at no result; a callback keeps its own
// failures. Every await inside must honour cancellation: the client may drop a call half-way.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "protocol/commands.hpp"
#include "protocol/uuid.hpp"

namespace pellox_channel::transport::client {

class ChannelHandler {
 public:
  virtual ~ChannelHandler() = default;

  // Each decoded command, one at a time in arrival order; the next frame is read afterwards.
  virtual boost::asio::awaitable<void> handle_command(protocol::Command command) = 0;
  // An accepted enrollment issued a new identity; called before on_enrolled.
  virtual boost::asio::awaitable<void> on_credential(protocol::Uuid connector_id, std::string credential) = 0;
  // After every accepted enrollment, before the first heartbeat.
  virtual boost::asio::awaitable<void> on_enrolled(protocol::Uuid connector_id) = 0;
  // A connection ended cleanly: the peer ended the stream, or the outbound queue closed.
  virtual boost::asio::awaitable<void> on_disconnected() = 0;
  // A frame that did not decode, with the command id found in it, if any.
  virtual boost::asio::awaitable<void> on_undecodable_command(std::optional<protocol::Uuid> command_id) = 0;
};

}  // namespace pellox_channel::transport::client

// The SQL Browser's unicast instance request: which TCP port a named instance listens on, asked
// over UDP of each address of the host in turn, with a one-second wait for each reply. A reply
// counts only from the address and port asked and as a reply (its first byte 0x05).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "source/result.hpp"

namespace pellox_connect::source::sqlserver {

// The UDP port asked (1434; tests point it at a fake browser).
void set_browser_port(uint16_t port);
uint16_t browser_port();

// The TCP port in a reply's body (after its 3-byte header): the digits after the last "tcp;"
// up to the next ";".
std::optional<uint16_t> port_from_reply(std::string_view reply);

// A TCP stream to the instance: resolve the host, ask each address for the instance's port,
// connect to it; the next address on a failed connect. The error is the client's text.
awaitable<Result<boost::asio::ip::tcp::socket>> connect_instance(std::string host, std::string instance);

}  // namespace pellox_connect::source::sqlserver

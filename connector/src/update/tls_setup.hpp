// The client TLS of the download: the same trust and checks as the channel's (compiled-in roots
// plus the test roots, peer verified, SNI and the host checked on the certificate).
#pragma once

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace pellox_connect::update {

std::shared_ptr<boost::asio::ssl::context> client_tls_context(const std::string& extra_roots);

// SNI (for a name, not an address) and the certificate's host check, before the handshake.
std::expected<void, std::string> expect_peer(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream,
                                             const std::string& host, bool host_is_ip);

}  // namespace pellox_connect::update

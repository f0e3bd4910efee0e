// The connector's TLS client setup, one for every client that speaks TLS to the outside (the
// channel's dial, the self-update download): trust only the compiled-in public web roots (plus
// extra PEM roots that tests give), verify the peer's chain, send the server name and check that
// the certificate names the host.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/types.h>

namespace boost::asio::ssl {
class context;
}

namespace pellox_channel::transport::tls {

// A client context that verifies the peer against the compiled-in roots and `extra_roots_pem`.
// Without extra roots every call shares one context. Fails on extra PEM that does not load.
std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> client_context(
    std::string_view extra_roots_pem = {});

// On a stream's SSL handle before its handshake: SNI for `host` (not sent for an IP literal) and
// the check that the peer's certificate names it (the DNS name, or the address of a literal).
// `host` is a bare name or address (an IPv6 literal without brackets).
std::expected<void, std::string> expect_server(SSL* ssl, const std::string& host);

}  // namespace pellox_channel::transport::tls

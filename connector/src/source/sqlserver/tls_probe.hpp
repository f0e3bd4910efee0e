// Why a SQL Server login failed at TLS: the client reports only that the connection failed, so
// the server is asked again as the client asks it (a PRELOGIN, then the TLS handshake carried in
// PRELOGIN packets) and its certificate validated as the client validates it.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "source/result.hpp"

namespace pellox_connect::source::sqlserver {

struct Untrusted {
  std::string reason;       // the validator's words ("self-signed certificate", ...)
  bool wrong_name = false;  // the certificate chains to a trusted root but names another host
};

// Why the server's certificate does not validate against `ca_file` ("system": the system's
// roots) for `host`; nothing when it does, when the server offers no TLS, or when the probe
// cannot tell (it gives up after a few seconds).
awaitable<std::optional<Untrusted>> untrusted_certificate(boost::asio::ip::tcp::endpoint server, std::string host,
                                                            std::string ca_file, bool encrypt_all);

}  // namespace pellox_connect::source::sqlserver

/*
 * Sets up a TLS client in two steps: a context that holds the trusted roots, then the peer
 * expected on one connection. Callers need both, and the second must run before the handshake,
 * because the context alone accepts a valid chain for whatever host it names. Failures in either
 * step come back as text.
 */
#include "transport/tls.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "transport/roots.hpp"

namespace pellox_channel::transport::tls {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

namespace {

std::shared_ptr<ssl::context> build(std::string_view extra) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  // With verification off, a client handshake would go on even after the chain or host check
  // failed.
  ctx->set_verify_mode(ssl::verify_peer);
  auto roots = ws::builtin_root_certificates();
  ctx->add_certificate_authority(asio::buffer(roots.data(), roots.size()));
  if (!extra.empty()) ctx->add_certificate_authority(asio::buffer(extra.data(), extra.size()));
  return ctx;
}

}  // namespace

std::expected<std::shared_ptr<ssl::context>, std::string> client_context(std::string_view extra_roots_pem) {
  try {
    if (extra_roots_pem.empty()) {
      // Built on first use, once even with concurrent callers; if build throws, the next call
      // tries again.
      static const std::shared_ptr<ssl::context> production = build({});
      return production;
    }
    return build(extra_roots_pem);
  } catch (const boost::system::system_error& e) {
    return std::unexpected("TLS error: cannot load the trusted roots: " + e.code().message());
  }
}

std::expected<void, std::string> expect_server(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  // Parsed only to tell an IP literal from a DNS name.
  asio::ip::make_address(host, ec);
  const bool literal = !ec;
  if (literal) {
    if (!X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()))
      return std::unexpected(std::string("TLS error: cannot set the expected address"));
    return {};
  }
  if (!SSL_set_tlsext_host_name(ssl, host.c_str()))
    return std::unexpected(std::string("TLS error: cannot set the server name"));
  if (!SSL_set1_host(ssl, host.c_str())) return std::unexpected(std::string("TLS error: cannot set the expected host name"));
  return {};
}

}  // namespace pellox_channel::transport::tls

/*
 * Client TLS for one download connection: a context settles which roots are trusted and that the
 * peer must be verified, and expect_peer then ties a single stream to a single host, which has to
 * happen before that stream's handshake.
 */
#include "update/tls_setup.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "transport/roots.hpp"

namespace pellox_connect::update {

namespace ssl = boost::asio::ssl;

namespace {

std::shared_ptr<ssl::context> build(const std::string& extra_roots) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_verify_mode(ssl::verify_peer);
  const auto roots = pellox_channel::transport::ws::builtin_root_certificates();
  ctx->add_certificate_authority(boost::asio::buffer(roots.data(), roots.size()));
  if (!extra_roots.empty()) ctx->add_certificate_authority(boost::asio::buffer(extra_roots));
  return ctx;
}

}  // namespace

std::shared_ptr<ssl::context> client_tls_context(const std::string& extra_roots) {
  if (!extra_roots.empty()) return build(extra_roots);
  // Built once, by the first call without extra roots, and shared by later ones. A call with extra
  // roots gets a context of its own, so those roots cannot leak into this one.
  static const std::shared_ptr<ssl::context> production = build({});
  return production;
}

std::expected<void, std::string> expect_peer(ssl::stream<boost::asio::ip::tcp::socket>& stream,
                                             const std::string& host, bool host_is_ip) {
  SSL* s = stream.native_handle();
  if (host_is_ip) {
    // An address is matched against the certificate's IP entries, and no SNI is sent because that
    // extension carries DNS names only.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), host.c_str()) != 1)
      return std::unexpected(std::string("cannot set the expected address"));
    return {};
  }
  if (SSL_set_tlsext_host_name(s, host.c_str()) != 1) return std::unexpected(std::string("cannot set the server name"));
  if (SSL_set1_host(s, host.c_str()) != 1) return std::unexpected(std::string("cannot set the expected host name"));
  return {};
}

}  // namespace pellox_connect::update

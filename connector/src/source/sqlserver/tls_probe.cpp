/*
 * Repeats the opening of a SQL Server login just far enough to learn whether the certificate is
 * refused. untrusted_certificate races probe against a timer. probe connects, exchanges PRELOGIN
 * messages and then drives an OpenSSL client handshake through memory BIOs, with send_message and
 * read_message carrying the TLS bytes inside PRELOGIN packets. An answer comes back only when
 * OpenSSL recorded a verification failure; a finished handshake, a network error and the timeout
 * all give nothing.
 */
#include "source/sqlserver/tls_probe.hpp"

#include <array>
#include <chrono>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace pellox_connect::source::sqlserver {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Completions deliver their error code in a tuple instead of throwing, so each network failure can
// be turned into an empty result.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr uint8_t kPrelogin = 0x12;
// Payload room in a 4096-byte packet once its 8-byte header is taken off.
constexpr std::size_t kPacketPayload = 4096 - 8;
constexpr auto kLimit = std::chrono::seconds(5);
constexpr uint8_t kEncryptNotSupported = 0x02;

struct Free {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  void operator()(SSL* s) const { SSL_free(s); }
};

// A PRELOGIN message as the client sends one: VERSION, then ENCRYPTION (login only, or all).
std::string prelogin(bool encrypt_all) {
  // Each option entry is five bytes: token, big-endian offset, big-endian length. Two entries and
  // the 0xFF terminator make 11 bytes, so VERSION's 6 bytes start at 11 and ENCRYPTION's single
  // byte at 17. Changing the table moves both offsets.
  std::string p = {0x00, 0x00, 11, 0x00, 6, 0x01, 0x00, 17, 0x00, 1, static_cast<char>(0xFF)};
  // The explicit length keeps the zero bytes, which would otherwise end the string early.
  p += std::string("\x0c\x00\x00\x00\x00\x00", 6);
  p += encrypt_all ? '\x01' : '\x00';
  return p;
}

// The ENCRYPTION option of a PRELOGIN answer.
std::optional<uint8_t> encryption_of(std::string_view answer) {
  for (std::size_t at = 0; at + 5 <= answer.size() && static_cast<uint8_t>(answer[at]) != 0xFF; at += 5) {
    // Offsets count from the start of the payload. The casts stop a signed char from smearing its
    // sign into the result.
    const std::size_t off = (static_cast<uint8_t>(answer[at + 1]) << 8) | static_cast<uint8_t>(answer[at + 2]);
    if (answer[at] == 0x01 && off < answer.size()) return static_cast<uint8_t>(answer[off]);
  }
  return std::nullopt;
}

// Cuts the payload into packets: 5000 bytes go out as 4088 and then 912. Only the last packet
// carries status 0x01, the end-of-message mark that read_message looks for. An empty payload still
// sends one packet.
awaitable<bool> send_message(tcp::socket& sock, std::string_view payload) {
  uint8_t id = 1;
  do {
    const std::size_t n = std::min(payload.size(), kPacketPayload);
    // The length field is big-endian and counts the header too, hence n + 8.
    std::string p = {static_cast<char>(kPrelogin), static_cast<char>(n == payload.size() ? 0x01 : 0x00),
                     static_cast<char>((n + 8) >> 8), static_cast<char>((n + 8) & 0xFF), 0, 0,
                     static_cast<char>(id++), 0};
    p.append(payload.substr(0, n));
    payload.remove_prefix(n);
    auto [ec, written] = co_await asio::async_write(sock, asio::buffer(p), kTuple);
    if (ec) co_return false;
  } while (!payload.empty());
  co_return true;
}

// One message's payload, its packets joined.
awaitable<std::optional<std::string>> read_message(tcp::socket& sock) {
  std::string out;
  for (;;) {
    std::array<uint8_t, 8> h{};
    auto [ec, n] = co_await asio::async_read(sock, asio::buffer(h), kTuple);
    const std::size_t len = (h[2] << 8) | h[3];
    // A length under 8 must stop here, since len - 8 is unsigned and would wrap to a huge size.
    if (ec || len < 8) co_return std::nullopt;
    std::string body(len - 8, '\0');
    auto [bec, bn] = co_await asio::async_read(sock, asio::buffer(body), kTuple);
    if (bec) co_return std::nullopt;
    out += body;
    if (h[1] & 0x01) co_return out;
  }
}

awaitable<std::optional<Untrusted>> probe(tcp::endpoint server, std::string host, std::string ca_file,
                                            bool encrypt_all) {
  tcp::socket sock(co_await asio::this_coro::executor);
  auto [cec] = co_await sock.async_connect(server, kTuple);
  if (cec || !co_await send_message(sock, prelogin(encrypt_all))) co_return std::nullopt;
  auto answer = co_await read_message(sock);
  // An answer without the ENCRYPTION option is treated like one that refuses encryption.
  if (!answer || encryption_of(*answer).value_or(kEncryptNotSupported) == kEncryptNotSupported) co_return std::nullopt;

  std::unique_ptr<SSL_CTX, Free> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) co_return std::nullopt;
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  ERR_clear_error();
  const int loaded = ca_file == "system" ? SSL_CTX_set_default_verify_paths(ctx.get())
                                         : SSL_CTX_load_verify_locations(ctx.get(), ca_file.c_str(), nullptr);
  std::unique_ptr<SSL, Free> ssl(SSL_new(ctx.get()));
  if (loaded != 1 || !ssl) co_return std::nullopt;
  boost::system::error_code not_ip;
  (void)asio::ip::make_address(host, not_ip);
  // An IP literal is compared with the certificate's IP addresses, anything else with its host
  // names.
  if (!not_ip) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str());
  else SSL_set1_host(ssl.get(), host.c_str());
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (!in || !out) {
    BIO_free(in);
    BIO_free(out);
    co_return std::nullopt;
  }
  // From here the SSL object owns both BIOs and frees them; before this call the error path has to
  // do it.
  SSL_set_bio(ssl.get(), in, out);
  SSL_set_connect_state(ssl.get());
  for (;;) {
    // OpenSSL's error queue is the thread's, shared with the runtime's own TLS between awaits.
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl.get());
    // Read straight after the handshake call, because the result depends on the error queue, which
    // later calls may change.
    const int err = SSL_get_error(ssl.get(), rc);
    std::string flight(static_cast<std::size_t>(BIO_pending(out)), '\0');
    if (!flight.empty()) BIO_read(out, flight.data(), static_cast<int>(flight.size()));
    ERR_clear_error();
    if (rc == 1) co_return std::nullopt;
    // With its input BIO drained, OpenSSL asks for more through WANT_READ. Any other error ends
    // the handshake, and the verify result then separates a refused certificate from other
    // failures.
    if (err != SSL_ERROR_WANT_READ) {
      const long verdict = SSL_get_verify_result(ssl.get());
      if (verdict != X509_V_OK) {
        co_return Untrusted{X509_verify_cert_error_string(verdict),
                            verdict == X509_V_ERR_HOSTNAME_MISMATCH || verdict == X509_V_ERR_IP_ADDRESS_MISMATCH};
      }
      co_return std::nullopt;
    }
    // Send before reading: the server has nothing to answer until this flight arrives, starting
    // with the ClientHello.
    if (!flight.empty() && !co_await send_message(sock, flight)) co_return std::nullopt;
    auto part = co_await read_message(sock);
    if (!part) co_return std::nullopt;
    BIO_write(in, part->data(), static_cast<int>(part->size()));
  }
}

}  // namespace

awaitable<std::optional<Untrusted>> untrusted_certificate(tcp::endpoint server, std::string host, std::string ca_file,
                                                            bool encrypt_all) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, kLimit);
  // Whichever side finishes first cancels the other, so one limit covers connecting, PRELOGIN and
  // handshake. Index 0 means the probe finished first.
  auto outcome = co_await (probe(server, std::move(host), std::move(ca_file), encrypt_all) || timer.async_wait(kTuple));
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  co_return std::nullopt;
}

}  // namespace pellox_connect::source::sqlserver

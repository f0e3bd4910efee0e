/*
 * Downloads a URL over HTTP/1.1, following redirects, and hands the body to a BodySink in pieces.
 * For each hop http_get parses the URL, and request opens a new connection, adds TLS when the
 * target asks for it, and lets exchange send the GET and read the answer. A Hop carries back an
 * error, a Redirect to try next, or an empty optional once the body is delivered. The sink gets
 * bytes only from a 2xx answer, but a failure part way through leaves the earlier pieces written.
 */
#include "update/http.hpp"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "runtime/blocking.hpp"
#include "transport/tls.hpp"
#include "update/url.hpp"

namespace pellox_connect::update {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr int kMaxRequests = 5;
// Redirects to signed storage URLs carry long headers; Beast's own limit is 8 KiB.
constexpr uint32_t kHeaderLimit = 64 * 1024;
// The body goes to the sink in pieces of at most this size.
constexpr std::size_t kPiece = 1 << 20;
// What the parser may hold unparsed: a header, or a chunk header that never ends, stops here.
constexpr std::size_t kReadBufferLimit = 1 << 20;
// Beast reads at most the buffer's free room (and 64 KiB): a buffer the parser keeps emptying
// never grows past its first 512 bytes unless it starts larger.
constexpr std::size_t kReadSize = 64 * 1024;

std::string base64(std::string_view in) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes: 5 bytes need 8 + 1 = 9. The returned length leaves the NUL out, so the
  // resize drops it.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string over_limit(uint64_t limit) {
  return fmt::format("the artifact is larger than the limit of {} bytes", limit);
}

// A TLS failure says why the peer was refused, when it was refused.
std::string tls_failure(const boost::system::error_code& ec, SSL* ssl) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify == X509_V_OK) return ec.message();
  // Only codes of the SSL category belong in OpenSSL's reason table. The lookup can still give
  // null, and then the error code's own message is used.
  const char* reason = ec.category() == asio::error::get_ssl_category()
                           ? ERR_reason_error_string(static_cast<unsigned long>(ec.value()))
                           : nullptr;
  return fmt::format("{} ({})", reason ? std::string(reason) : ec.message(), X509_verify_cert_error_string(verify));
}

// Accepts tab and 0x20 to 0x7e. An empty value passes and is left to resolve_redirect.
bool visible_header_value(std::string_view v) {
  for (const char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  return true;
}

// One request's outcome: the body went to the sink, or the server pointed elsewhere.
struct Redirect {
  std::string next;
};
using Hop = std::expected<std::optional<Redirect>, std::string>;

asio::awaitable<std::expected<tcp::socket, std::string>> open_tcp(const RequestTarget& t) {
  // getaddrinfo blocks: it runs on the blocking pool.
  auto lookup = [host = t.host, port = t.port]() -> std::expected<tcp::resolver::results_type, std::string> {
    // The synchronous resolve needs a context to belong to, but nobody has to run it, so one local
    // to the worker thread is enough.
    asio::io_context local;
    tcp::resolver resolver(local);
    boost::system::error_code ec;
    auto results = resolver.resolve(host, port, ec);
    if (ec) return std::unexpected(ec.message());
    return results;
  };
  auto resolved = co_await pellox_channel::runtime::spawn_blocking(std::move(lookup));
  // The outer result is that of the blocking work itself, the inner one that of the lookup.
  if (!resolved) co_return std::unexpected(resolved.error().message);
  if (!*resolved) co_return std::unexpected(resolved->error());
  if (resolved->value().empty()) co_return std::unexpected(std::string("could not resolve to any address"));
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec, ep] = co_await asio::async_connect(socket, resolved->value(), kTuple);
  (void)ep;
  if (ec) co_return std::unexpected(ec.message());
  co_return std::move(socket);
}

template <class Stream>
asio::awaitable<Hop> exchange(Stream& stream, const std::string& url, const RequestTarget& t,
                              const FetchOptions& options, BodySink& sink) {
  const std::string shown = redact_url(url);
  http::request<http::empty_body> req{http::verb::get, t.path, 11};
  req.set(http::field::host, t.host_header);
  req.set(http::field::accept, "*/*");
  if (t.basic_credentials) req.set(http::field::authorization, "Basic " + base64(*t.basic_credentials));
  if (auto [ec, n] = co_await http::async_write(stream, req, kTuple); ec) {
    (void)n;
    co_return std::unexpected(fmt::format("GET {}: {}", shown, ec.message()));
  }

  // One buffer serves all header and body reads: reading a header may already pull in bytes that
  // follow it, and a fresh buffer would lose them.
  beast::flat_buffer buffer(kReadBufferLimit);
  buffer.reserve(kReadSize);
  std::optional<http::response_parser<http::buffer_body>> parser;
  unsigned status = 0;
  for (;;) {
    // A parser handles a single message, so each interim answer needs a new one.
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(boost::none);  // checked below, once the status says a body is wanted
    auto [ec, n] = co_await http::async_read_header(stream, buffer, *parser, kTuple);
    (void)n;
    if (ec) co_return std::unexpected(fmt::format("GET {}: {}", shown, ec.message()));
    // A 101 leaves the loop too, because no ordinary answer follows it; the 2xx test below then
    // reports it as an error.
    status = parser->get().result_int();
    // Interim answers (100 Continue and the like) precede the real one.
    if (status < 100 || status > 199 || status == 101) break;
  }

  // Any 3xx is treated as a redirect, so a 304 without Location fails here. The body is not read;
  // the connection is dropped when request ends.
  if (status >= 300 && status <= 399) {
    const auto& fields = parser->get();
    const auto location = fields.find(http::field::location);
    if (location == fields.end() || !visible_header_value(location->value()))
      co_return std::unexpected(
          fmt::format("HTTP {} from {} without a Location header", status_text(status), shown));
    auto next = resolve_redirect(url, location->value());
    if (!next) co_return std::unexpected(next.error());
    co_return Redirect{std::move(*next)};
  }
  if (status < 200 || status > 299)
    co_return std::unexpected(fmt::format("HTTP {} from {}", status_text(status), shown));

  // A declared length over the limit is refused before the sink gets anything. The parser's own
  // limit, set next, covers bodies that declare no length, such as chunked ones.
  if (const auto length = parser->content_length(); length && *length > options.body_limit)
    co_return std::unexpected(fmt::format("read body from {}: {}", shown, over_limit(options.body_limit)));
  parser->body_limit(options.body_limit);
  std::vector<char> piece(kPiece);
  std::size_t filled = 0;
  while (!parser->is_done()) {
    // Beast fills from data and leaves the unused room in size, so both are set again before each
    // read. With 1000 bytes held and 500 more read, size ends at 1048576 - 1500 = 1047076, and
    // filled becomes 1500.
    auto& body = parser->get().body();
    body.data = piece.data() + filled;
    body.size = piece.size() - filled;
    auto [ec, n] = co_await http::async_read(stream, buffer, *parser, kTuple);
    (void)n;
    // need_buffer only says that the piece is full, which is the normal pause between pieces and
    // not a failure.
    if (ec == http::error::need_buffer) ec = {};
    filled = piece.size() - parser->get().body().size;
    if (ec == http::error::body_limit)
      co_return std::unexpected(fmt::format("read body from {}: {}", shown, over_limit(options.body_limit)));
    if (ec) co_return std::unexpected(fmt::format("read body from {}: {}", shown, ec.message()));
    // A piece goes out when it is full or the body ends: 2621440 bytes arrive as 1048576, 1048576
    // and 524288. The filled > 0 test avoids an empty write when nothing is left over.
    if (filled > 0 && (filled == piece.size() || parser->is_done())) {
      piece.resize(filled);
      if (!co_await sink.write(std::move(piece))) co_return std::unexpected(std::string("the body could not be kept"));
      piece = std::vector<char>(kPiece);
      filled = 0;
    }
  }
  co_return std::optional<Redirect>();
}

asio::awaitable<Hop> request(const std::string& url, const RequestTarget& t, const FetchOptions& options,
                             BodySink& sink) {
  auto socket = co_await open_tcp(t);
  if (!socket) co_return std::unexpected(fmt::format("GET {}: {}", redact_url(url), socket.error()));
  if (!t.tls) co_return co_await exchange(*socket, url, t, options, sink);

  auto ctx = pellox_channel::transport::tls::client_context(options.tls_roots);
  if (!ctx) co_return std::unexpected(fmt::format("GET {}: {}", redact_url(url), ctx.error()));
  ssl::stream<tcp::socket> stream(std::move(*socket), **ctx);
  // Set before the handshake and from this hop's host, so that after a redirect the new server is
  // held to its own name.
  if (auto ok = pellox_channel::transport::tls::expect_server(stream.native_handle(), t.host); !ok)
    co_return std::unexpected(fmt::format("GET {}: {}", redact_url(url), ok.error()));
  if (auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple); ec)
    co_return std::unexpected(fmt::format("GET {}: {}", redact_url(url), tls_failure(ec, stream.native_handle())));
  co_return co_await exchange(stream, url, t, options, sink);
}

}  // namespace

std::string status_text(unsigned code) {
  // 404 gives "404 Not Found"; a code Beast cannot name, such as 299, gives "299 <unknown status
  // code>".
  const auto reason = http::obsolete_reason(http::int_to_status(code));
  // Beast also names a few codes that are no standard's (444, 499, 599).
  const bool standard = reason != "<unknown-status>" && code != 444 && code != 499 && code != 599;
  return fmt::format("{} {}", code, standard ? std::string_view(reason) : std::string_view("<unknown status code>"));
}

// url and options are copies kept in the coroutine frame; sink is a reference and must outlive the
// whole awaited call.
asio::awaitable<std::expected<void, std::string>> http_get(std::string url, FetchOptions options, BodySink& sink) {
  std::string current = url;
  for (int count = 0;; ++count) {
    // Counts 0 to 4 send one request each, so at most four redirects are followed. A redirect in
    // the fifth answer ends here, and the error names the first URL, not the latest.
    if (count == kMaxRequests)
      co_return std::unexpected(fmt::format("too many redirects starting from {}", redact_url(url)));
    auto target = request_target(current);
    if (!target) co_return std::unexpected(fmt::format("bad url {}: {}", redact_url(current), target.error()));
    auto hop = co_await request(current, *target, options, sink);
    if (!hop) co_return std::unexpected(hop.error());
    if (!*hop) co_return std::expected<void, std::string>();
    current = std::move((*hop)->next);
  }
}

}  // namespace pellox_connect::update

#include "artifact_server/artifact_server.hpp"

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace pellox_testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Errors come back as the first tuple element instead of being thrown, so each await below checks
// its own `ec`.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// HTTP/1.1 needs some text after the code, so a status Beast does not know, such as 299, gives
// "HTTP/1.1 299 Whatever".
std::string reason(unsigned status) {
  const auto r = http::obsolete_reason(http::int_to_status(status));
  return std::string(r == "<unknown-status>" ? "Whatever" : r);
}

// `extra` holds complete header lines, each ending in CRLF, or nothing; the body framing comes
// only from there or from `headers`. The closing blank line is added here.
std::string head(unsigned status, const std::vector<std::pair<std::string, std::string>>& headers,
                 std::string_view extra) {
  std::string h = fmt::format("HTTP/1.1 {} {}\r\n", status, reason(status));
  for (const auto& [name, value] : headers) h += fmt::format("{}: {}\r\n", name, value);
  h += extra;
  h += "Connection: close\r\n\r\n";
  return h;
}

}  // namespace

// Leaves `kind` and `status` at their defaults, as the next two factories leave `kind`.
ArtifactReply ArtifactReply::file(std::string body) {
  ArtifactReply r;
  r.body = std::move(body);
  return r;
}
ArtifactReply ArtifactReply::status_only(unsigned status) {
  ArtifactReply r;
  r.status = status;
  return r;
}
ArtifactReply ArtifactReply::redirect(unsigned status, std::string location) {
  ArtifactReply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}
ArtifactReply ArtifactReply::chunked(std::string body) {
  ArtifactReply r;
  r.kind = Kind::Chunked;
  r.body = std::move(body);
  return r;
}
// The body serves only for its length: it sets Content-Length and the number of single bytes sent,
// one per interval.
ArtifactReply ArtifactReply::trickle(std::size_t declared_length, std::chrono::milliseconds interval) {
  ArtifactReply r;
  r.kind = Kind::Trickle;
  r.body.assign(declared_length, 'x');
  r.interval = interval;
  return r;
}
// `sent` counts body bytes delivered before the reset; Content-Length still announces the whole
// body. A `sent` beyond the body's size sends all of it.
ArtifactReply ArtifactReply::reset_after(std::string body, std::size_t sent) {
  ArtifactReply r;
  r.kind = Kind::Reset;
  r.body = std::move(body);
  r.sent = sent;
  return r;
}
ArtifactReply ArtifactReply::short_body(std::string body, std::size_t sent) {
  ArtifactReply r;
  r.kind = Kind::Short;
  r.body = std::move(body);
  r.sent = sent;
  return r;
}
// `header_bytes` is the length of one padding value, so the complete header is somewhat larger.
ArtifactReply ArtifactReply::huge_header(std::size_t header_bytes) {
  ArtifactReply r;
  r.kind = Kind::HugeHeader;
  r.header_bytes = header_bytes;
  r.body = "never read";
  return r;
}

ArtifactReply ArtifactReply::until_close(std::string body) {
  ArtifactReply r;
  r.kind = Kind::UntilClose;
  r.body = std::move(body);
  return r;
}
ArtifactReply ArtifactReply::close_at_once() {
  ArtifactReply r;
  r.kind = Kind::CloseAtOnce;
  return r;
}
// The bytes go out exactly as given, with no status line or headers added, so they must contain
// the entire response.
ArtifactReply ArtifactReply::raw(std::string bytes) {
  ArtifactReply r;
  r.kind = Kind::Raw;
  r.body = std::move(bytes);
  return r;
}
// The file is opened when a request arrives, not here, so its content at that moment is what gets
// served.
ArtifactReply ArtifactReply::from_file(std::string path) {
  ArtifactReply r;
  r.kind = Kind::FromFile;
  r.path = std::move(path);
  return r;
}
ArtifactReply ArtifactReply::generated_body(uint64_t size) {
  ArtifactReply r;
  r.kind = Kind::Generated;
  r.generated = size;
  return r;
}

struct ArtifactServer::Impl {
  explicit Impl(ArtifactServerOptions opt) : options(std::move(opt)), acceptor(io) {}

  ArtifactServerOptions options;
  // Members are destroyed in reverse order, so this must stay declared before `io`: destroying
  // `io` frees suspended coroutines whose TLS streams use the context.
  std::unique_ptr<ssl::context> tls;  // outlives the connections, which go with io
  TestPki pki;
  asio::io_context io;
  tcp::acceptor acceptor;
  uint16_t port = 0;
  std::thread thread;

  // Guards `replies` and `seen`. `port`, `pki` and `options` need no lock, as they are not changed
  // once the thread has started.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::string, ArtifactReply, std::less<>> replies;
  std::vector<ArtifactRequest> seen;

  // The query is ignored: "/a?x=1" finds the reply stored for "/a". Returning a copy lets a
  // connection finish its reply even if `serve` replaces the entry meanwhile.
  ArtifactReply reply_for(std::string_view target) {
    const auto path = target.substr(0, target.find('?'));
    std::lock_guard lock(mutex);
    if (auto it = replies.find(path); it != replies.end()) return it->second;
    return ArtifactReply::status_only(404);
  }

  void record(ArtifactRequest r) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(r));
    changed.notify_all();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      if (tls) {
        asio::co_spawn(io, serve_tls(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(io, serve_plain(std::move(socket)), asio::detached);
      }
    }
  }

  // Without TLS the stream and the lowest socket are the same object.
  asio::awaitable<void> serve_plain(tcp::socket socket) { co_await serve(socket, socket); }

  asio::awaitable<void> serve_tls(tcp::socket socket) {
    ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
    if (ec) co_return;  // the client refused our certificate
    co_await serve(stream, stream.next_layer());
  }

  // Returns false once the write fails, usually because the client has gone; callers then stop
  // sending.
  template <class Stream>
  asio::awaitable<bool> send(Stream& stream, std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), kTuple);
    (void)n;
    co_return !ec;
  }

  // `stream` carries the HTTP bytes, while `lowest` is the TCP socket under it, needed for linger
  // and close.
  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, tcp::socket& lowest) {
    beast::flat_buffer buffer;
    // Only the header is read; a request body is left unread.
    http::request_parser<http::empty_body> parser;
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    (void)n;
    if (ec) co_return;
    const auto& req = parser.get();
    ArtifactRequest r;
    r.target = std::string(req.target());
    r.host = std::string(req[http::field::host]);
    r.authorization = std::string(req[http::field::authorization]);
    std::ostringstream raw;
    raw << req.base();
    r.raw_header = raw.str();
    // The reply is chosen before the request is recorded, so a test that sees the request and then
    // swaps the reply cannot alter this one.
    const auto reply = reply_for(r.target);
    record(std::move(r));

    using Kind = ArtifactReply::Kind;
    const auto length = fmt::format("Content-Length: {}\r\n", reply.body.size());
    switch (reply.kind) {
      case Kind::Whole:
        if (co_await send(stream, head(reply.status, reply.headers, length))) co_await send(stream, reply.body);
        break;
      case Kind::Chunked: {
        if (!co_await send(stream, head(200, reply.headers, "Transfer-Encoding: chunked\r\n"))) break;
        std::string_view rest = reply.body;
        while (!rest.empty()) {
          // 8000 bytes go out as chunks of 7919 ("1eef") and 81 ("51"). An empty body skips the
          // loop, since a zero-size chunk would mark the end.
          const auto piece = rest.substr(0, 7919);
          rest.remove_prefix(piece.size());
          if (!co_await send(stream, fmt::format("{:x}\r\n{}\r\n", piece.size(), piece))) co_return;
        }
        co_await send(stream, "0\r\n\r\n");
        break;
      }
      case Kind::Trickle: {
        if (!co_await send(stream, head(200, reply.headers, length))) break;
        asio::steady_timer timer(io);
        // Stops one byte short of the declared length, so the body is never complete: a length of
        // 3 sends two bytes. Writing `i + 1 <` rather than subtracting keeps an empty body from
        // wrapping around.
        for (std::size_t i = 0; i + 1 < reply.body.size(); ++i) {
          if (!co_await send(stream, "x")) co_return;
          timer.expires_after(reply.interval);
          co_await timer.async_wait(kTuple);
        }
        break;
      }
      case Kind::Reset: {
        if (co_await send(stream, head(200, reply.headers, length)))
          co_await send(stream, std::string_view(reply.body).substr(0, reply.sent));
        // A zero linger makes the close a reset.
        boost::system::error_code ignored;
        lowest.set_option(asio::socket_base::linger(true, 0), ignored);
        lowest.close(ignored);
        // Returns at once, because the orderly shutdown below belongs to a normal end, not a
        // reset.
        co_return;
      }
      case Kind::Short:
        if (co_await send(stream, head(200, reply.headers, length)))
          co_await send(stream, std::string_view(reply.body).substr(0, reply.sent));
        break;
      // With neither a length nor chunking, the close itself marks the end of the body.
      case Kind::UntilClose:
        if (co_await send(stream, head(200, reply.headers, ""))) co_await send(stream, reply.body);
        break;
      // The request has already been read and recorded; only the answer is withheld.
      case Kind::CloseAtOnce:
        break;
      case Kind::Raw:
        co_await send(stream, reply.body);
        break;
      case Kind::Generated: {
        // `body` is empty for this kind, so the shared `length` would announce 0.
        const auto size = fmt::format("Content-Length: {}\r\n", reply.generated);
        if (!co_await send(stream, head(200, reply.headers, size))) break;
        std::string piece;
        for (uint64_t at = 0; at < reply.generated;) {
          piece.clear();
          // Pieces hold at most 256 KiB, so a huge body never sits in memory whole. Each byte
          // depends on its absolute offset, not on where pieces split.
          for (; at < reply.generated && piece.size() < 256 * 1024; ++at)
            piece.push_back(ArtifactReply::generated_byte(at));
          if (!co_await send(stream, piece)) co_return;
        }
        break;
      }
      case Kind::FromFile: {
        std::ifstream in(reply.path, std::ios::binary);
        in.seekg(0, std::ios::end);
        const auto size = static_cast<uint64_t>(in.tellg());
        in.seekg(0);
        const auto length_field = fmt::format("Content-Length: {}\r\n", size);
        // A file that cannot be opened leaves `in` failed and `size` meaningless; this check comes
        // before anything is sent, so the client just sees a close.
        if (!in || !co_await send(stream, head(200, reply.headers, length_field))) break;
        std::vector<char> piece(1 << 20);
        // The last, partial read sets the fail state but still delivers bytes; `gcount` lets them
        // through. A 2.5 MiB file takes two full pieces and one half.
        while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
          const std::string_view got(piece.data(), static_cast<std::size_t>(in.gcount()));
          if (!co_await send(stream, got)) co_return;
        }
        break;
      }
      case Kind::HugeHeader: {
        const auto big = fmt::format("X-Padding: {}\r\n", std::string(reply.header_bytes, 'p'));
        if (co_await send(stream, head(200, reply.headers, big + length))) co_await send(stream, reply.body);
        break;
      }
    }
    // A clean end: the client reads to the close when it needs to.
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
      // Ends the TLS session with a close_notify before the TCP close, so the client can tell a
      // finished stream from a cut one.
      co_await stream.async_shutdown(kTuple);
    }
    boost::system::error_code ignored;
    lowest.shutdown(tcp::socket::shutdown_both, ignored);
    lowest.close(ignored);
  }
};

ArtifactServer::ArtifactServer(ArtifactServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  auto& s = *impl_;
  if (s.options.tls) {
    s.pki = make_test_pki(s.options.cert_dns_names, s.options.cert_ip_addresses);
    s.tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    s.tls->use_certificate_chain(asio::buffer(s.pki.server_cert_pem));
    s.tls->use_private_key(asio::buffer(s.pki.server_key_pem), ssl::context::pem);
  }
  // Port 0 lets the system pick a free port, which is read back after the bind.
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(ep.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(ep);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  // Queued before the thread starts, so `run` has work and does not return at once. The socket is
  // already listening, so clients may connect as soon as the constructor returns.
  asio::co_spawn(s.io, s.accept_loop(), asio::detached);
  s.thread = std::thread([&s] { s.io.run(); });
}

// Stopping does not wait for replies in progress. The join must precede the destruction of
// `impl_`, which the thread uses; unfinished coroutines are then freed with `io`.
ArtifactServer::~ArtifactServer() {
  impl_->io.stop();
  impl_->thread.join();
}

uint16_t ArtifactServer::port() const { return impl_->port; }

std::string ArtifactServer::authority(std::string_view host) const {
  return fmt::format("{}:{}", host.empty() ? std::string_view("127.0.0.1") : host, impl_->port);
}

// `path` is appended as it stands, so it needs its leading slash.
std::string ArtifactServer::url(std::string_view path, std::string_view host) const {
  return fmt::format("{}://{}{}", impl_->options.tls ? "https" : "http", authority(host), path);
}

const TestPki& ArtifactServer::pki() const { return impl_->pki; }

// May be called while the server runs; a second reply for the same path replaces the first. Store
// the path without a query, since lookups drop it.
void ArtifactServer::serve(std::string path, ArtifactReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->replies.insert_or_assign(std::move(path), std::move(reply));
}

std::vector<ArtifactRequest> ArtifactServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

// Counts by path alone, so "/a" and "/a?x=1" both count for "/a".
std::size_t ArtifactServer::requests_for(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::size_t n = 0;
  for (const auto& r : impl_->seen) {
    if (std::string_view(r.target).substr(0, r.target.find('?')) == path) ++n;
  }
  return n;
}

bool ArtifactServer::wait_until(const std::function<bool(const ArtifactServer&)>& done,
                                std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(impl_->mutex);
  for (;;) {
    // `done` runs unlocked because it typically calls `requests` or `requests_for`, which take
    // this same non-recursive mutex.
    lock.unlock();
    if (done(*this)) return true;
    lock.lock();
    if (impl_->changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      lock.unlock();
      // One last check at the deadline, so a condition met by then still returns true.
      return done(*this);
    }
  }
}

}  // namespace pellox_testing

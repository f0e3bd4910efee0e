#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "control_plane/control_plane.hpp"
#include "control_plane/run_coro.hpp"
#include "transport/tls.hpp"
#include "transport/ws.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using pellox_channel::transport::ws::connect;
using pellox_channel::transport::ws::DialOptions;
using pellox_testing::ControlPlane;
using pellox_testing::ControlPlaneOptions;
using pellox_testing::EnrollReply;
using pellox_testing::json_frame;
using pellox_testing::run_coro;

namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(WsDial, ExchangesBinaryAndTextAndSendsOnlyStandardHeaders) {
  ControlPlane cp;
  cp.set_enroll_reply(EnrollReply::Silent);
  run_coro([&]() -> asio::awaitable<void> {
    auto conn = co_await connect(cp.url({}, "/v1/connect/channel?region=eu"));
    CO_ASSERT(conn.has_value());
    auto w = co_await conn->write_binary(json_frame(R"({"type":"enroll"})"));
    CO_ASSERT(w.has_value());
    CO_ASSERT(cp.wait_for_frame("enroll").has_value());

    cp.send(json_frame("{}"));
    auto r = co_await conn->read();
    CO_ASSERT(r.has_value() && r->has_value());
    EXPECT_EQ(**r, json_frame("{}"));
    cp.send_text(R"({"type":"command"})");
    auto t = co_await conn->read();
    CO_ASSERT(t.has_value() && t->has_value());
    EXPECT_EQ(**t, bytes(R"({"type":"command"})"));
  });
  auto reqs = cp.upgrade_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].find("GET /v1/connect/channel?region=eu HTTP/1.1"), std::string::npos) << reqs[0];
  EXPECT_NE(reqs[0].find(fmt::format("Host: 127.0.0.1:{}", cp.port())), std::string::npos) << reqs[0];
  EXPECT_NE(reqs[0].find("Sec-WebSocket-Version: 13"), std::string::npos);
  EXPECT_EQ(reqs[0].find("User-Agent"), std::string::npos) << reqs[0];
  EXPECT_EQ(reqs[0].find("Sec-WebSocket-Protocol"), std::string::npos);
}

TEST(WsDial, PeerCloseAndDroppedConnectionEndTheStream) {
  ControlPlane cp;
  cp.set_enroll_reply(EnrollReply::Silent);
  std::size_t sent = 0;
  for (bool drop : {false, true}) {
    run_coro([&]() -> asio::awaitable<void> {
      auto conn = co_await connect(cp.url());
      CO_ASSERT(conn.has_value());
      co_await conn->write_binary(json_frame("{}"));
      // Once its frame is in, the connection is the server's newest.
      ++sent;
      CO_ASSERT(cp.wait_until([&](const ControlPlane& c) { return c.frames().size() >= sent; }));
      drop ? cp.drop_current() : cp.close_current();
      auto r = co_await conn->read();
      CO_ASSERT(r.has_value());
      EXPECT_FALSE(r->has_value()) << (drop ? "drop" : "close");
    });
  }
}

TEST(WsDial, FailuresBecomeErrorTexts) {
  // A listener that answers the upgrade with a plain HTTP error.
  asio::io_context io;
  asio::ip::tcp::acceptor http(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::thread server([&] {
    asio::ip::tcp::socket s(io);
    http.accept(s);
    char buf[1024];
    boost::system::error_code ec;
    s.read_some(asio::buffer(buf), ec);
    asio::write(s, asio::buffer(std::string_view("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")), ec);
  });
  auto refused_port = [] {
    asio::io_context tmp;
    asio::ip::tcp::acceptor a(tmp, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();  // closed again when `a` goes
  }();
  run_coro([&]() -> asio::awaitable<void> {
    std::vector<std::string> urls = {"http://127.0.0.1:1/x", "not a url",
                                     fmt::format("ws://127.0.0.1:{}/x", refused_port),
                                     fmt::format("ws://127.0.0.1:{}/x", http.local_endpoint().port()),
                                     "ws://no-such-host.invalid/x"};
    for (const auto& url : urls) {
      auto conn = co_await connect(url);
      EXPECT_FALSE(conn.has_value()) << url;
      if (!conn) {
        EXPECT_FALSE(conn.error().empty()) << url;
      }
    }
  });
  server.join();
}

TEST(WsDial, TlsTrustsOnlyGivenRootsAndChecksTheHostName) {
  ControlPlaneOptions opts;
  opts.tls = true;
  opts.cert_dns_names = {"localhost"};
  ControlPlane cp(opts);
  cp.set_enroll_reply(EnrollReply::Silent);
  DialOptions trusted{cp.pki().ca_cert_pem};
  run_coro([&]() -> asio::awaitable<void> {
    auto ok = co_await connect(cp.url("localhost"), trusted);
    CO_ASSERT(ok.has_value());
    CO_ASSERT((co_await ok->write_binary(json_frame("{}"))).has_value());

    // The system trusts nothing of ours either, and neither does the compiled-in set.
    auto unknown_root = co_await connect(cp.url("localhost"));
    CO_ASSERT(!unknown_root.has_value());
    EXPECT_NE(unknown_root.error().find("certificate verify failed"), std::string::npos) << unknown_root.error();

    auto wrong_host = co_await connect(cp.url("127.0.0.1"), trusted);
    CO_ASSERT(!wrong_host.has_value());
    EXPECT_NE(wrong_host.error().find("certificate verify failed"), std::string::npos) << wrong_host.error();
  });
  EXPECT_TRUE(cp.wait_for_frame("", 1).has_value());
}

TEST(WsDial, TlsChecksAnAddressAgainstTheCertificatesAddresses) {
  // Dialled by address, the certificate must list that address; its DNS names do not count.
  for (bool listed : {true, false}) {
    SCOPED_TRACE(listed ? "address listed" : "name only");
    ControlPlaneOptions opts;
    opts.tls = true;
    opts.cert_dns_names = {"127.0.0.1"};  // a name that only looks like the address
    if (listed) opts.cert_ip_addresses = {"127.0.0.1"};
    ControlPlane cp(opts);
    cp.set_enroll_reply(EnrollReply::Silent);
    DialOptions trusted{cp.pki().ca_cert_pem};
    run_coro([&]() -> asio::awaitable<void> {
      auto conn = co_await connect(cp.url("127.0.0.1"), trusted);
      if (listed) {
        EXPECT_TRUE(conn.has_value()) << conn.error();
      } else {
        CO_ASSERT(!conn.has_value());
        EXPECT_NE(conn.error().find("certificate verify failed"), std::string::npos) << conn.error();
      }
    });
  }
}

TEST(TlsSetup, ExtraRootsThatDoNotLoadAreAnError) {
  namespace tls = pellox_channel::transport::tls;
  auto shared = tls::client_context();
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(shared->get(), tls::client_context()->get());  // one production context
  auto bad = tls::client_context("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("TLS error: cannot load the trusted roots: ")) << bad.error();
  run_coro([]() -> asio::awaitable<void> {
    // A dial with them fails with that text, before any network activity.
    auto conn = co_await connect("wss://127.0.0.1:1/x", DialOptions("garbage"));
    CO_ASSERT(!conn.has_value());
    EXPECT_TRUE(conn.error().starts_with("TLS error: cannot load the trusted roots")) << conn.error();
  });
}

#include "update/update.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>


#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "artifact_server/artifact_server.hpp"
#include "control_plane/run_coro.hpp"
#include "env_dir.hpp"
#include "paths.hpp"
#include "runtime/log.hpp"
#include "digest_text.hpp"
#include "update/http.hpp"
#include "update/url.hpp"

namespace update = pellox_connect::update;
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace plog = pellox_channel::log;
using pellox_testing::ArtifactReply;
using pellox_testing::ArtifactServer;
using pellox_testing::ArtifactServerOptions;
using pellox_testing::read_file;
using pellox_testing::sha256_hex;
using pellox_testing::ScopedEnv;
using pellox_testing::TempDir;
using pellox_testing::write_file;
using namespace std::chrono_literals;

namespace {

using Staged = std::expected<fs::path, std::string>;

Staged run(asio::awaitable<Staged> task) {
  Staged out;
  pellox_testing::run_coro([&]() -> asio::awaitable<void> { out = co_await std::move(task); }, 2);
  return out;
}

const std::string kExit0 = "#!/bin/sh\nexit 0\n";
const std::string kExit1 = "#!/bin/sh\nexit 1\n";
const std::string kKilled = "#!/bin/sh\nkill -9 $$\n";

// A stub artifact that records its arguments beside itself, then exits 0.
const std::string kRecordsArgs = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\nexit 0\n";

class UpdateStage : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("ProgramFiles", dir.path().string());
    options.retry_delay = 10ms;
    options.attempt_timeout = 60s;
    options.smoke_timeout = 60s;
  }

  fs::path release(std::string_view version = "0.2.0") const {
    return dir.path() / "PelloxConnect" / "releases" / version;
  }
  fs::path staged(std::string_view version = "0.2.0") const { return release(version) / "pellox-connect"; }

  Staged stage(const std::string& url, const std::string& digest, const std::string& version = "0.2.0",
               const std::string& channel = "wss://cp.pellox.cloud/v1/connect/channel") {
    update::Request request(version, url, digest, channel);
    return run(update::stage(std::move(request), options));
  }

  // Nothing staged and no download left behind.
  void expect_nothing_staged(std::string_view version = "0.2.0") const {
    EXPECT_FALSE(fs::exists(staged(version)));
    EXPECT_FALSE(fs::exists(release(version) / ".pellox-connect.download"));
  }

  TempDir dir;
  ScopedEnv env;
  update::Options options;
};

TEST(UpdateUrl, ArtifactPathJoinsTheChannelAuthority) {
  struct Case {
    std::string channel, artifact, expected;
  };
  const Case cases[] = {
      {"wss://cp.pellox.cloud/v1/connect/channel", "/artifacts/a.bin", "https://cp.pellox.cloud/artifacts/a.bin"},
      {"wss://cp.pellox.cloud:8443/v1/channel", "/a", "https://cp.pellox.cloud:8443/a"},
      {"ws://127.0.0.1:9000/v1/channel", "/a?x=1", "http://127.0.0.1:9000/a?x=1"},
      {"WS://host/v1", "/a", "https://host/a"},  // only "ws" exactly means plaintext
      {"ftp://host/v1", "/a", "https://host/a"},
      {"cp.pellox.cloud/v1/channel", "/a", "https://cp.pellox.cloud/a"},  // no scheme
      {"wss://host", "/a", "https://host/a"},
      {"wss://cp.pellox.cloud/v1", "https://cdn.example/a.bin", "https://cdn.example/a.bin"},
      {"ws://cp/v1", "ftp://mirror/a", "ftp://mirror/a"},
      {"wss://cp/v1", "", ""},
      {"wss://cp/v1", "relative/a", "relative/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel + " + " + c.artifact);
    EXPECT_EQ(update::artifact_url(c.channel, c.artifact), c.expected);
  }
}

TEST(UpdateUrl, RedirectTargets) {
  struct Case {
    std::string current, location, expected;
  };
  const Case cases[] = {
      {"https://a.example:8443/x/y?q=1", "/next?z", "https://a.example:8443/next?z"},
      {"http://127.0.0.1:81/x", "/", "http://127.0.0.1:81/"},
      {"https://a.example/x", "//b.example:9/p", "https://b.example:9/p"},
      {"http://a.example/x", "//b.example/p", "http://b.example/p"},
      {"https://a.example/x", "http://c.example/p", "http://c.example/p"},
      {"http://a.example/x", "https://c.example/p", "https://c.example/p"},
      {"https://user:pw@a.example/x", "/p", "https://a.example/p"},  // credentials stay behind
      {"https://a.example/x", "<error>unsupported relative redirect target: next", ""},
      {"https://a.example/x", "<error>unsupported relative redirect target: ", ""},
      {"https://a.example/x", "<error>unsupported relative redirect target: HTTPS://b/p", ""},
      {"https://a.example/x", "<error>unsupported relative redirect target: ftp://b/p", ""},
  };
  for (const auto& c : cases) {
    const bool error = c.location.starts_with("<error>");
    const std::string location =
        error ? c.location.substr(c.location.find(": ") + 2) : c.location;
    SCOPED_TRACE(c.current + " -> " + location);
    auto r = update::resolve_redirect(c.current, location);
    if (error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.location.substr(7));
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, c.expected);
    }
  }
  EXPECT_EQ(update::resolve_redirect("not a url", "/p").error(), "bad base url not a url: not a valid absolute URL");
  EXPECT_EQ(update::resolve_redirect("file:///etc/x", "/p").error(), "base url has no host: file:///etc/x");
}

TEST(UpdateUrl, UserInformationIsRedacted) {
  EXPECT_EQ(update::redact_url("https://user:secret@host:1/p?q"), "https://***@host:1/p?q");
  EXPECT_EQ(update::redact_url("https://token@host/p@x"), "https://***@host/p@x");
  EXPECT_EQ(update::redact_url("https://host/p@x"), "https://host/p@x");
  EXPECT_EQ(update::redact_url("https://u:p@host/a b"), "https://***@host/a b");  // unparseable too
  EXPECT_EQ(update::redact_url("no scheme@host"), "no scheme@host");
}

TEST(UpdateUrl, RequestTargetRefusals) {
  struct Case {
    std::string url, error;
  };
  const Case cases[] = {
      {"", "not a valid absolute URL"},
      {"/only/a/path", "not a valid absolute URL"},
      {"ftp://mirror/a", "unsupported scheme \"ftp\" (only http and https)"},
      {"file:///etc/passwd", "unsupported scheme \"file\" (only http and https)"},
      {"http:///a", "no host"},
      {"https://evil.example%00.pellox.cloud/a", "invalid host name \"evil.example%00.pellox.cloud\""},
      {"http://h:99999/a", "invalid port \"99999\""},
      {"http://h:0/a", "invalid port \"0\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = update::request_target(c.url);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  auto t = update::request_target("HTTPS://u%3Ax:p%40w@[::1]:8443?q=1");
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_TRUE(t->tls);
  EXPECT_EQ(t->host, "::1");
  EXPECT_EQ(t->port, "8443");
  EXPECT_EQ(t->host_header, "[::1]:8443");
  EXPECT_EQ(t->path, "/?q=1");
  EXPECT_EQ(t->basic_credentials, "u:x:p@w");
}

TEST(UpdateDigest, HexAndComparison) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string hex = "x";
  const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  update::to_hex(hex, bytes);
  EXPECT_EQ(hex, "x000fa0ff");
  const auto d = sha256_hex("abc");
  std::string upper = d;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(update::digest_matches(upper, d));
  EXPECT_FALSE(update::digest_matches(d + " ", d));
  EXPECT_FALSE(update::digest_matches(" " + d, d));
  EXPECT_FALSE(update::digest_matches(d.substr(0, 63), d));
  EXPECT_FALSE(update::digest_matches("", d));
}

TEST(UpdateHttp, StatusTexts) {
  EXPECT_EQ(update::status_text(404), "404 Not Found");
  EXPECT_EQ(update::status_text(304), "304 Not Modified");
  EXPECT_EQ(update::status_text(302), "302 Found");
  EXPECT_EQ(update::status_text(599), "599 <unknown status code>");
  EXPECT_EQ(update::status_text(299), "299 <unknown status code>");
}

TEST_F(UpdateStage, RightDigestStagesAnExecutableThatPassedItsSmokeTest) {
  ArtifactServer server;
  server.serve("/a/pellox-connect", ArtifactReply::file(kRecordsArgs));
  plog::Capture logs;
  auto r = stage(server.url("/a/pellox-connect"), sha256_hex(kRecordsArgs));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, staged());
  EXPECT_EQ(read_file(staged()), kRecordsArgs);
  struct stat st {};
  ASSERT_EQ(::stat(staged().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(release() / ".pellox-connect.download"));
  EXPECT_EQ(read_file(staged().string() + ".args"), "--version\n");
  EXPECT_EQ(server.requests_for("/a/pellox-connect"), 1u);
  const auto events = logs.events();
  const auto it = std::find_if(events.begin(), events.end(),
                               [](const auto& e) { return e.message == "downloading update artifact"; });
  ASSERT_NE(it, events.end());
  EXPECT_EQ(it->target, "pellox_connect::update");
  EXPECT_EQ(it->fields, (decltype(it->fields){{"url", server.url("/a/pellox-connect")}}));
}

TEST_F(UpdateStage, ArtifactPathGoesToTheChannelHost) {
  ArtifactServer server;
  server.serve("/releases/x", ArtifactReply::file(kExit0));
  const auto channel = fmt::format("ws://{}/v1/connect/channel", server.authority());
  auto r = stage("/releases/x", sha256_hex(kExit0), "0.2.0", channel);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].host, server.authority());
  EXPECT_EQ(server.requests()[0].target, "/releases/x");
}

TEST_F(UpdateStage, DigestCaseIsIgnoredButNothingIsTrimmed) {
  ArtifactServer server;
  server.serve("/a", ArtifactReply::file(kExit0));
  std::string upper = sha256_hex(kExit0);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(stage(server.url("/a"), upper).has_value());

  const auto spaced = sha256_hex(kExit0) + " ";
  auto r = stage(server.url("/a"), spaced, "0.3.0");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), fmt::format("sha256 mismatch: expected {}, got {}", spaced, sha256_hex(kExit0)));
  expect_nothing_staged("0.3.0");
  EXPECT_EQ(server.requests_for("/a"), 2u) << "a mismatch is not retried";
}

TEST_F(UpdateStage, WrongDigestKeepsTheStagedReleaseOfAnEarlierJob) {
  ArtifactServer server;
  server.serve("/a", ArtifactReply::file(kExit1));
  write_file(staged(), "earlier");
  const std::string wrong(64, '0');
  auto r = stage(server.url("/a"), wrong);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), fmt::format("sha256 mismatch: expected {}, got {}", wrong, sha256_hex(kExit1)));
  EXPECT_EQ(read_file(staged()), "earlier");
  EXPECT_FALSE(fs::exists(release() / ".pellox-connect.download"));
}

// Each case: what the server does at /a (and around it), and the last attempt's text.
TEST_F(UpdateStage, DownloadFailuresAreRetriedThreeTimesWithTheirTexts) {
  ArtifactServer server;
  const std::string body(300'000, 'b');
  struct Case {
    std::string name;
    ArtifactReply reply;
    std::string error;         // {url} is the URL of /a
    std::size_t requests = 3;  // to /a, over the three attempts
  };
  const std::string url = server.url("/a");
  const Case cases[] = {
      {"404", ArtifactReply::status_only(404), "HTTP 404 Not Found from {url}"},
      {"500", ArtifactReply::status_only(500), "HTTP 500 Internal Server Error from {url}"},
      {"302 without Location", ArtifactReply::status_only(302), "HTTP 302 Found from {url} without a Location header"},
      {"304 without Location", ArtifactReply::status_only(304),
       "HTTP 304 Not Modified from {url} without a Location header"},
      {"Location with a byte outside ASCII", ArtifactReply::redirect(302, "/caf\xc3\xa9"),
       "HTTP 302 Found from {url} without a Location header"},
      {"relative without slash", ArtifactReply::redirect(301, "next"), "unsupported relative redirect target: next"},
      {"redirect to ftp", ArtifactReply::redirect(302, "ftp://mirror/a"),
       "unsupported relative redirect target: ftp://mirror/a"},
      {"loop", ArtifactReply::redirect(307, "/a"), "too many redirects starting from {url}", 15},
      {"reset", ArtifactReply::reset_after(body, 1000), "read body from {url}: Connection reset by peer"},
      {"short Content-Length", ArtifactReply::short_body(body, 1000), "read body from {url}: partial message"},
      {"header over the limit", ArtifactReply::huge_header(70 * 1024), "GET {url}: header limit exceeded"},
      {"closed before answering", ArtifactReply::close_at_once(), "GET {url}: end of stream"},
      {"chunk header that never ends",
       ArtifactReply::raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(3 << 20, 'x')),
       "read body from {url}: buffer overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.serve("/a", c.reply);
    const auto before = server.requests_for("/a");
    plog::Capture logs;
    auto r = stage(url, sha256_hex(body));
    ASSERT_FALSE(r.has_value());
    const auto last = fmt::format(fmt::runtime(c.error), fmt::arg("url", url));
    EXPECT_EQ(r.error(), fmt::format("download {} failed: {}", url, last));
    EXPECT_EQ(server.requests_for("/a") - before, c.requests);
    std::vector<std::string> attempts;
    for (const auto& e : logs.events()) {
      if (e.message != "artifact download failed; retrying") continue;
      EXPECT_EQ(e.level, plog::Level::Warn);
      EXPECT_EQ(e.target, "pellox_connect::update");
      ASSERT_EQ(e.fields.size(), 2u);
      EXPECT_EQ(e.fields[1], (std::pair<std::string, std::string>("error", last)));
      attempts.push_back(e.fields[0].first + "=" + e.fields[0].second);
    }
    EXPECT_EQ(attempts, (std::vector<std::string>{"attempt=1", "attempt=2"}));
    expect_nothing_staged();
  }
}

TEST_F(UpdateStage, RedirectsRelativeProtocolRelativeAndToASecondTlsHost) {
  ArtifactServerOptions tls_a;
  tls_a.tls = true;
  ArtifactServer a(tls_a);
  ArtifactServerOptions tls_b;  // its own CA, and a certificate for the address only
  tls_b.tls = true;
  tls_b.cert_dns_names = {};
  tls_b.cert_ip_addresses = {"127.0.0.1"};
  ArtifactServer b(tls_b);
  options.tls_roots = a.pki().ca_cert_pem + b.pki().ca_cert_pem;

  b.serve("/final", ArtifactReply::file(kExit0));
  a.serve("/start", ArtifactReply::redirect(302, "/hop1?x=1"));
  a.serve("/hop1", ArtifactReply::redirect(301, fmt::format("//{}/hop2", a.authority("localhost"))));
  a.serve("/hop2", ArtifactReply::redirect(308, b.url("/final")));
  auto r = stage(a.url("/start", "localhost"), sha256_hex(kExit0));
  ASSERT_TRUE(r.has_value()) << r.error();
  const auto seen = a.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].target, "/hop1?x=1");
  EXPECT_EQ(seen[2].host, a.authority("localhost"));
  EXPECT_EQ(b.requests_for("/final"), 1u);

  // The host is checked again on every hop: b's certificate does not name "localhost".
  a.serve("/wrong-host", ArtifactReply::redirect(302, b.url("/final", "localhost")));
  r = stage(a.url("/wrong-host", "localhost"), sha256_hex(kExit0), "0.3.0");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), fmt::format("download {} failed: GET {}: certificate verify failed (hostname mismatch)",
                                   a.url("/wrong-host", "localhost"), b.url("/final", "localhost")));
  EXPECT_EQ(b.requests_for("/final"), 1u);
  expect_nothing_staged("0.3.0");
}

TEST_F(UpdateStage, UntrustedCertificateIsRefused) {
  ArtifactServerOptions o;
  o.tls = true;
  ArtifactServer server(o);
  server.serve("/a", ArtifactReply::file(kExit0));
  const auto url = server.url("/a", "localhost");
  auto r = stage(url, sha256_hex(kExit0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), fmt::format("download {0} failed: GET {0}: certificate verify failed "
                                   "(unable to get local issuer certificate)",
                                   url));
  EXPECT_EQ(server.requests_for("/a"), 0u);
  expect_nothing_staged();
}

TEST_F(UpdateStage, ChunkedBodiesAndTheSizeCap) {
  ArtifactServer server;
  options.max_artifact_bytes = 1 << 20;
  // A chunked body well over one write piece of the sink, exactly at the cap.
  std::string body = kExit0 + "#";
  body.resize(options.max_artifact_bytes, 'z');
  server.serve("/chunked", ArtifactReply::chunked(body));
  auto r = stage(server.url("/chunked"), sha256_hex(body));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(read_file(staged()), body);

  const std::string over = body + "!";
  for (const auto& reply : {ArtifactReply::file(over), ArtifactReply::chunked(over)}) {
    SCOPED_TRACE(reply.kind == ArtifactReply::Kind::Chunked ? "chunked" : "Content-Length");
    server.serve("/big", reply);
    r = stage(server.url("/big"), sha256_hex(over), "0.3.0");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), fmt::format("download {0} failed: read body from {0}: the artifact is larger than the "
                                     "limit of 1048576 bytes",
                                     server.url("/big")));
    expect_nothing_staged("0.3.0");
  }
}

TEST_F(UpdateStage, ABodyThatEndsWithItsConnection) {
  ArtifactServer plain;
  ArtifactServerOptions o;
  o.tls = true;
  ArtifactServer tls(o);
  options.tls_roots = tls.pki().ca_cert_pem;
  for (auto* server : {&plain, &tls}) {
    server->serve("/a", ArtifactReply::until_close(kExit0));
    auto r = stage(server->url("/a"), sha256_hex(kExit0));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(read_file(staged()), kExit0);
  }
}

// Accepts connections (the kernel does) and never answers: no TLS handshake, no HTTP header.
class SilentListener {
 public:
  SilentListener() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {}
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
};

TEST_F(UpdateStage, TimeOutCoversTheHandshakeTheHeaderAndTheBody) {
  SilentListener silent;
  ArtifactServer server;
  server.serve("/slow", ArtifactReply::trickle(1 << 20, 100ms));
  options.attempt_timeout = 1s;
  const std::string urls[] = {
      fmt::format("https://127.0.0.1:{}/a", silent.port()),
      fmt::format("http://127.0.0.1:{}/a", silent.port()),
      server.url("/slow"),
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    auto r = stage(url, std::string(64, '0'));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), fmt::format("download {} failed: timed out after 1s", url));
    expect_nothing_staged();
  }
  EXPECT_EQ(server.requests_for("/slow"), 3u);
}

TEST_F(UpdateStage, UnsupportedSchemesFailEveryAttemptWithoutARequest) {
  for (const std::string& url : {std::string("ftp://127.0.0.1/a"), std::string("file:///bin/sh"), std::string()}) {
    SCOPED_TRACE(url);
    plog::Capture logs;
    auto r = stage(url, std::string(64, '0'));
    ASSERT_FALSE(r.has_value());
    std::string reason = url.empty() ? "not a valid absolute URL"
                                     : fmt::format("unsupported scheme {:?} (only http and https)",
                                                   url.substr(0, url.find(':')));
    EXPECT_EQ(r.error(), fmt::format("download {0} failed: bad url {0}: {1}", url, reason));
    int retries = 0;
    for (const auto& e : logs.events()) retries += e.message == "artifact download failed; retrying";
    EXPECT_EQ(retries, 2);
  }
}

TEST_F(UpdateStage, UserInformationIsSentAsBasicAuthAndNeverShown) {
  ArtifactServer server;
  server.serve("/a", ArtifactReply::status_only(403));
  const auto url = fmt::format("http://deploy:s3cret@{}/a", server.authority());
  const auto shown = fmt::format("http://***@{}/a", server.authority());
  plog::Capture logs;
  auto r = stage(url, std::string(64, '0'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), fmt::format("download {0} failed: HTTP 403 Forbidden from {0}", shown));
  ASSERT_FALSE(server.requests().empty());
  EXPECT_EQ(server.requests()[0].authorization, "Basic ZGVwbG95OnMzY3JldA==");
  EXPECT_EQ(server.requests()[0].host, server.authority());
  for (const auto& e : logs.events()) {
    for (const auto& [name, value] : e.fields) EXPECT_EQ(value.find("s3cret"), std::string::npos) << e.message;
  }
}

TEST_F(UpdateStage, TargetVersionThatIsNotOneFolderNameIsRefusedFirst) {
  ArtifactServer server;
  server.serve("/a", ArtifactReply::file(kExit0));
  for (const std::string& version :
       {std::string(""), std::string("."), std::string(".."), std::string("../x"), std::string("a/b"),
        std::string("a\\b"), std::string("c:x"), std::string("v1\n"), std::string("v\x7f"),
        std::string("v\0x", 3), std::string("0.1.32."), std::string("0.1.32 "), std::string("NUL"),
        std::string("com1.2"), std::string("a|b"), std::string("01~1.31")}) {
    SCOPED_TRACE(version);
    auto r = stage(server.url("/a"), sha256_hex(kExit0), version);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), fmt::format("target version {:?} is not usable as a release folder name", version));
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(dir / "PelloxConnect"));
  // Dots inside a name are fine.
  EXPECT_TRUE(stage(server.url("/a"), sha256_hex(kExit0), "1..2").has_value());
}

TEST_F(UpdateStage, AStaleDownloadLinkIsReplacedNotFollowed) {
  ArtifactServer server;
  server.serve("/a", ArtifactReply::file(kExit0));
  const auto outside = dir / "outside";
  write_file(outside, "keep me");
  fs::create_directories(release());
  fs::create_symlink(outside, release() / ".pellox-connect.download");
  auto r = stage(server.url("/a"), sha256_hex(kExit0));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(read_file(outside), "keep me");
  EXPECT_FALSE(fs::is_symlink(staged()));
  EXPECT_EQ(read_file(staged()), kExit0);
}

TEST_F(UpdateStage, ReleaseFolderThatCannotBeCreated) {
  write_file(dir / "PelloxConnect" / "releases", "a file where the folder goes");
  ArtifactServer server;
  auto r = stage(server.url("/a"), std::string(64, '0'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), fmt::format("create {}: Not a directory (os error 20)", release().string()));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(UpdateStage, SmokeTestFailures) {
  ArtifactServer server;
  struct Case {
    std::string stub, error;  // {} is the staged path
  };
  const Case cases[] = {
      {kExit1, "staged binary failed smoke test: {} --version exited with exit code: 1"},
      {kKilled, "staged binary failed smoke test: {} --version exited with signal: 9 (SIGKILL)"},
      {"not a program at all\n", "smoke test exec {}: Exec format error (os error 8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stub);
    server.serve("/a", ArtifactReply::file(c.stub));
    auto r = stage(server.url("/a"), sha256_hex(c.stub));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), fmt::format(fmt::runtime(c.error), staged().string()));
    // The staged file stays for a later job or rollback.
    EXPECT_EQ(read_file(staged()), c.stub);
  }
}

TEST_F(UpdateStage, SmokeTestThatNeverExitsIsKilledAtItsTimeOut) {
  ArtifactServer server;
  const auto pids = dir / "pids";
  const std::string stub =
      fmt::format("#!/bin/sh\nsleep 1000 &\necho $$ $! > {0}.tmp\nmv {0}.tmp {0}\nwait\n", pids.string());
  server.serve("/a", ArtifactReply::file(stub));
  options.smoke_timeout = 3s;
  auto r = stage(server.url("/a"), sha256_hex(stub));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), fmt::format("smoke test timed out: {} --version", staged().string()));
  pid_t child = 0, grandchild = 0;
  std::ifstream(pids) >> child >> grandchild;
  ASSERT_GT(child, 0) << "the stub never ran";
  EXPECT_FALSE(pellox_testing::process_alive(child));
  for (int i = 0; i < 500 && pellox_testing::process_alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(pellox_testing::process_alive(grandchild));
}

}  // namespace

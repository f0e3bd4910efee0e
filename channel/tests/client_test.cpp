#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "control_plane/control_plane.hpp"
#include "control_plane/run_coro.hpp"
#include "runtime/duration.hpp"
#include "runtime/log.hpp"
#include "runtime/task.hpp"
#include "transport/client.hpp"
#include "transport/handler.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace pellox_channel;
using namespace pellox_channel::transport::client;
using pellox_testing::ControlPlane;
using pellox_testing::ControlPlaneOptions;
using pellox_testing::EnrollReply;
using pellox_testing::json_frame;
using pellox_testing::Serving;
using pellox_testing::zstd_frame;

namespace {

constexpr const char* kConnectorId = "0190a5b0-7c3e-7a4e-9d2f-5b8c1e6a4f01";

protocol::ClientFrame ack_frame(const std::string& command_id, std::string message = "ok") {
  protocol::CommandAck ack;
  ack.command_id = *protocol::Uuid::parse(command_id);
  ack.accepted = true;
  ack.message = std::move(message);
  return protocol::Report(ack);
}

// Records every callback as one line; handle_command can be made slow, or held until released,
// and can acknowledge the command on an outbound sender.
class RecordingHandler : public ChannelHandler {
 public:
  std::chrono::milliseconds command_delay{0};
  bool throw_in_command = false;
  bool hold_commands = false;  // each command waits for `release`
  runtime::Event release;
  OutboundSender* acks = nullptr;

  asio::awaitable<void> handle_command(protocol::Command command) override {
    note("command " + command.command_id.to_string());
    if (throw_in_command) throw std::runtime_error("runner bug");
    if (command_delay.count() > 0) co_await pellox_testing::sleep_for(command_delay);
    if (hold_commands) co_await release.wait();
    if (acks) co_await acks->send(ack_frame(command.command_id.to_string()));
    note("command done " + command.command_id.to_string());
  }
  asio::awaitable<void> on_credential(protocol::Uuid id, std::string credential) override {
    note("credential " + id.to_string() + " " + credential);
    co_return;
  }
  asio::awaitable<void> on_enrolled(protocol::Uuid id) override {
    note("enrolled " + id.to_string());
    co_return;
  }
  asio::awaitable<void> on_disconnected() override {
    note("disconnected");
    co_return;
  }
  asio::awaitable<void> on_undecodable_command(std::optional<protocol::Uuid> id) override {
    note(id ? "undecodable " + id->to_string() : std::string("undecodable none"));
    co_return;
  }

  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  int count(std::string_view prefix) const {
    int n = 0;
    for (const auto& e : events())
      if (e.starts_with(prefix)) ++n;
    return n;
  }
  bool wait_for(std::string_view prefix, int n = 1, std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      int c = 0;
      for (const auto& e : events_)
        if (e.starts_with(prefix)) ++c;
      return c >= n;
    });
  }

 private:
  void note(std::string e) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
    changed_.notify_all();
  }
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> events_;
};

ChannelSettings settings_for(const ControlPlane& cp) {
  ChannelSettings s;
  s.url = cp.url();
  s.connector = {"0.1.31", "host-1", "windows", "x86_64"};
  s.capabilities = {"source:postgres", "query:sql"};
  s.identity.kind = protocol::EnrollAuth::EnrollmentToken{"tok-123"};
  s.heartbeat_interval = 200ms;
  s.backoff.initial = 50ms;
  s.backoff.max = 400ms;
  s.backoff.jitter = 0;
  s.dial_timeout = 2s;
  s.enroll_timeout = 2s;
  s.dead_socket_floor = 1s;
  return s;
}

// The client on a runtime of three threads, as the daemon runs it, with the outbound queue's
// receiving end; stopped by dropping its sender or by stopping the loop.
class RunningClient {
  asio::io_context io_;  // first: the queue and everything else go before it

 public:
  RunningClient(ChannelSettings s, std::shared_ptr<RecordingHandler> handler) : handler_(std::move(handler)) {
    auto [tx, rx] = make_outbound_queue(io_.get_executor());
    sender = std::move(tx);
    ChannelClient client(std::move(s));
    closer = client.closer();
    asio::co_spawn(io_, ChannelClient::run(std::move(client), handler_, std::move(rx)),
                   [this](std::exception_ptr e) {
                     failed_ = e != nullptr;
                     returned_ = true;
                   });
    for (auto& t : threads_) t = std::thread([this] { io_.run(); });
  }
  ~RunningClient() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  bool returned() const { return returned_; }
  bool wait_returned(std::chrono::milliseconds timeout) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!returned_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return returned_ && !failed_;
  }
  // Queues a frame from outside the client's thread.
  void queue(protocol::ClientFrame frame) {
    std::atomic<bool> done{false};
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      co_await sender.send(std::move(frame));
      done = true;
    }, asio::detached);
    while (!done) std::this_thread::sleep_for(1ms);
  }
  // The same, tracked.
  Delivery queue_tracked(protocol::ClientFrame frame) {
    std::atomic<bool> done{false};
    Delivery delivery;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      delivery = co_await sender.send_tracked(std::move(frame));
      done = true;
    }, asio::detached);
    while (!done) std::this_thread::sleep_for(1ms);
    return delivery;
  }

  OutboundSender sender;
  ChannelCloser closer;

 private:
  std::shared_ptr<RecordingHandler> handler_;
  std::thread threads_[3];
  std::atomic<bool> returned_{false};
  std::atomic<bool> failed_{false};
};

boost::json::object parse(const std::string& json) { return boost::json::parse(json).as_object(); }

// One field of every "channel down; reconnecting" event, in order.
std::vector<std::string> down_field(const log::Capture& cap, std::string_view field) {
  std::vector<std::string> out;
  for (const auto& e : cap.events())
    if (e.message == "channel down; reconnecting")
      for (const auto& [k, v] : e.fields)
        if (k == field) out.push_back(v);
  return out;
}
std::vector<std::string> down_errors(const log::Capture& cap) { return down_field(cap, "error"); }
std::vector<std::string> down_delays(const log::Capture& cap) { return down_field(cap, "delay"); }
bool wait_down(const log::Capture& cap, std::size_t n, std::chrono::milliseconds timeout = 10s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (down_errors(cap).size() < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  return down_errors(cap).size() >= n;
}

// The outcome of a delivery once it is known (nothing if it is not within the time).
std::optional<std::optional<uint64_t>> settled(const Delivery& d, std::chrono::milliseconds timeout = 10s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!d.outcome() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  return d.outcome();
}

std::string command_json(const std::string& id, const std::string& job) {
  return fmt::format(R"({{"type":"command","command_id":"{}","kind":{{"kind":"stop_job","job_id":"{}"}}}})", id, job);
}

}  // namespace

TEST(ChannelLimits, HeartbeatAndDeadSocketFromTheAck) {
  EXPECT_EQ(heartbeat_interval(0, 30s), 30s);
  EXPECT_EQ(dead_socket_limit(heartbeat_interval(0, 30s), 20s), 75s);
  EXPECT_EQ(dead_socket_limit(heartbeat_interval(5, 30s), 20s), 20s);
  EXPECT_EQ(runtime::format_duration(dead_socket_limit(heartbeat_interval(9, 30s), 20s)), "22.5s");
  // The largest interval a server can ask for: 2.5 x it does not fit in nanoseconds, and must
  // not wrap below the interval itself.
  const auto longest = heartbeat_interval(UINT32_MAX, 30s);
  EXPECT_EQ(longest, std::chrono::seconds(UINT32_MAX));
  EXPECT_GT(dead_socket_limit(longest, 20s), longest);
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  };
  for (const auto& c : std::vector<Case>{{15s, "15s"}, {75s, "75s"}, {22500ms, "22.5s"}, {500ms, "500ms"},
                                         {std::chrono::nanoseconds(430'123'456), "430.123456ms"},
                                         {1500us, "1.5ms"}, {750us, "750\u00b5s"}, {12ns, "12ns"}, {0ns, "0ns"},
                                         {std::chrono::nanoseconds(1'000'000'001), "1.000000001s"}})
    EXPECT_EQ(runtime::format_duration(c.d), c.text);
}

TEST(ChannelBackoff, GrowsToMaxWithJitterAndResets) {
  BackoffSettings s;  // the daemon's values
  Backoff b(s);
  const double expected[] = {0.5, 1, 2, 4, 8, 16, 30, 30};
  // Sub-second nanoseconds 999'999 give the largest cut: r = 0.999999.
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(999'999));
  for (double max : expected) {
    double got = std::chrono::duration<double>(b.next_delay(now)).count();
    EXPECT_LE(got, max);
    EXPECT_GE(got, 0.8 * max);
  }
  b.reset();
  EXPECT_EQ(b.current(), 500ms);
  auto exact = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  EXPECT_EQ(b.next_delay(exact), 500ms);  // r = 0: no cut
  EXPECT_EQ(b.next_delay(exact), 1s);
  EXPECT_EQ(Backoff(s).next_delay(std::chrono::system_clock::time_point(std::chrono::seconds(-5))), 500ms);
}

TEST(ChannelProbe, FindsTheCommandIdOfAnUndecodableFrame) {
  const std::string id = "0190a5b0-7c3e-7a4e-9d2f-5b8c1e6a4f99";
  EXPECT_EQ(probe_command_id(json_frame(R"({"type":"command","command_id":")" + id + R"(","kind":{"kind":"nope"}})")),
            protocol::Uuid::parse(id).value());
  EXPECT_EQ(probe_command_id(zstd_frame(R"({"command_id":"0190A5B07C3E7A4E9D2F5B8C1E6A4F99","type":"command"})")),
            protocol::Uuid::parse(id).value());
  for (const auto& bad : {R"({"type":"heartbeat_ack","command_id":")" + id + R"("})",
                          std::string(R"({"type":"command","command_id":"not-a-uuid"})"),
                          std::string(R"({"type":"command","command_id":7})"), std::string(R"(["command"])"),
                          std::string("{")}) {
    EXPECT_FALSE(probe_command_id(json_frame(bad)).has_value()) << bad;
  }
  std::string text = R"({"type":"command","command_id":")" + id + R"("})";
  EXPECT_FALSE(probe_command_id(std::vector<uint8_t>(text.begin(), text.end())).has_value());  // no format byte
}

TEST(ChannelClient, EnrollsWithTokenStoresCredentialAndRedialsWithIt) {
  ControlPlane cp;
  cp.set_credential("cred-xyz");
  cp.set_heartbeat_secs(1);
  auto handler = std::make_shared<RecordingHandler>();
  RunningClient client(settings_for(cp), handler);

  auto enroll = cp.wait_for_frame("enroll", 1);
  ASSERT_TRUE(enroll);
  EXPECT_EQ(enroll->bytes[0], 0);
  EXPECT_EQ(enroll->json,
            R"({"type":"enroll","protocol_version":1,"auth":{"kind":"enrollment_token","token":"tok-123"},)"
            R"("connector":{"version":"0.1.31","hostname":"host-1","os":"windows","arch":"x86_64"},)"
            R"("capabilities":["source:postgres","query:sql"]})");

  // The first heartbeat goes at once after enrollment, the next one interval later (1 s from the ack).
  auto hb1 = cp.wait_for_frame("heartbeat", 1);
  auto hb2 = cp.wait_for_frame("heartbeat", 2, 5s);
  ASSERT_TRUE(hb1 && hb2);
  // Ordered by the interval, not by a wall-clock margin: a loaded machine may stretch any gap.
  EXPECT_GT(hb2->at - hb1->at, 800ms);
  EXPECT_LT(hb1->at - enroll->at, hb2->at - hb1->at);
  auto first = parse(hb1->json);
  EXPECT_EQ(first["seq"].to_number<uint64_t>(), 1u);
  EXPECT_EQ(first["connector_id"].as_string(), kConnectorId);
  EXPECT_EQ(first["healthy"].as_bool(), true);
  EXPECT_TRUE(first["active_jobs"].as_array().empty());
  EXPECT_EQ(parse(hb2->json)["seq"].to_number<uint64_t>(), 2u);

  auto events = handler->events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], fmt::format("credential {} cred-xyz", kConnectorId));
  EXPECT_EQ(events[1], fmt::format("enrolled {}", kConnectorId));

  // After the connection drops, the client enrolls with the stored credential, and the
  // heartbeat counter starts again at 1.
  cp.set_credential(std::nullopt);
  cp.drop_current();
  auto again = cp.wait_for_frame("enroll", 2);
  ASSERT_TRUE(again);
  auto auth = parse(again->json)["auth"].as_object();
  EXPECT_EQ(auth["kind"].as_string(), "connector_credential");
  EXPECT_EQ(auth["connector_id"].as_string(), kConnectorId);
  EXPECT_EQ(auth["credential"].as_string(), "cred-xyz");
  ASSERT_TRUE(cp.wait_until([](const ControlPlane& c) {
    for (const auto& f : c.frames_of_type("heartbeat"))
      if (f.connection == 2) return true;
    return false;
  }));
  for (const auto& f : cp.frames_of_type("heartbeat"))
    if (f.connection == 2) {
      EXPECT_EQ(parse(f.json)["seq"].to_number<uint64_t>(), 1u);
      break;
    }
  EXPECT_EQ(handler->count("credential"), 1);
}

TEST(ChannelClient, TokenKeptWhenTheAckCarriesNoCredential) {
  ControlPlane cp;
  auto handler = std::make_shared<RecordingHandler>();
  RunningClient client(settings_for(cp), handler);
  ASSERT_TRUE(handler->wait_for("enrolled"));
  cp.close_current();
  auto again = cp.wait_for_frame("enroll", 2);
  ASSERT_TRUE(again);
  EXPECT_EQ(parse(again->json)["auth"].as_object()["kind"].as_string(), "enrollment_token");
  EXPECT_EQ(handler->count("credential"), 0);
}

TEST(ChannelClient, FirstFrameThatIsNotAnAcceptedEnrollAckEndsTheAttempt) {
  const std::string cmd_id = "0190a5b0-7c3e-7a4e-9d2f-5b8c1e6a4f02";
  const std::string job_id = "0190a5b0-7c3e-7a4e-9d2f-5b8c1e6a4f03";
  struct Case {
    const char* name;
    std::function<void(ControlPlane&)> setup;
    std::string error;
  };
  std::vector<Case> cases = {
      {"heartbeat ack", [](ControlPlane& cp) {
         cp.set_enroll_reply(EnrollReply::Raw);
         cp.set_first_reply(json_frame(R"({"type":"heartbeat_ack","seq":7})"));
       }, "protocol violation: expected enroll_ack, got HeartbeatAck(HeartbeatAck { seq: 7 })"},
      {"command", [&](ControlPlane& cp) {
         cp.set_enroll_reply(EnrollReply::Raw);
         cp.set_first_reply(json_frame(command_json(cmd_id, job_id)));
       }, fmt::format("protocol violation: expected enroll_ack, got Command(Command {{ command_id: {}, kind: StopJob {{ job_id: {} }} }})", cmd_id, job_id)},
      {"rejected with reason", [](ControlPlane& cp) {
         cp.set_enroll_reply(EnrollReply::Reject);
         cp.set_reject_reason("token already used");
       }, "enrollment rejected: token already used"},
      {"rejected without reason", [](ControlPlane& cp) {
         cp.set_enroll_reply(EnrollReply::Reject);
         cp.set_reject_reason(std::nullopt);
       }, "enrollment rejected: "},
      {"silent", [](ControlPlane& cp) { cp.set_enroll_reply(EnrollReply::Silent); }, "timed out: enroll ack timed out"},
      {"close", [](ControlPlane& cp) { cp.set_enroll_reply(EnrollReply::Close); }, "channel closed"},
      {"undecodable", [](ControlPlane& cp) {
         cp.set_enroll_reply(EnrollReply::Raw);
         cp.set_first_reply({0x02, '{', '}'});
       }, "frame codec error: unknown frame format tag 0x02"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture cap;
    ControlPlane cp;
    c.setup(cp);
    auto handler = std::make_shared<RecordingHandler>();
    auto s = settings_for(cp);
    s.enroll_timeout = 300ms;
    RunningClient client(s, handler);
    ASSERT_TRUE(cp.wait_until([](const ControlPlane& p) { return p.connections() >= 2; }));
    auto errors = down_errors(cap);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0], c.error);
    EXPECT_TRUE(handler->events().empty()) << handler->events()[0];  // nothing dispatched, no callback
  }
}

TEST(ChannelClient, BackoffGrowsWhileRejectedAndResetsAfterEnrollment) {
  log::Capture cap;
  ControlPlane cp;
  cp.set_enroll_reply(EnrollReply::Reject);
  auto handler = std::make_shared<RecordingHandler>();
  RunningClient client(settings_for(cp), handler);
  ASSERT_TRUE(cp.wait_until([](const ControlPlane& p) { return p.connections() >= 6; }));
  cp.set_enroll_reply(EnrollReply::Accept);
  ASSERT_TRUE(handler->wait_for("enrolled"));
  auto before = down_delays(cap).size();
  cp.close_current();
  ASSERT_TRUE(handler->wait_for("enrolled", 2));
  auto delays = down_delays(cap);
  ASSERT_GE(delays.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(delays.begin(), delays.begin() + 5),
            (std::vector<std::string>{"50ms", "100ms", "200ms", "400ms", "400ms"}));
  ASSERT_EQ(delays.size(), before + 1);
  EXPECT_EQ(delays.back(), "50ms");  // reset by the accepted enrollment
  EXPECT_EQ(down_errors(cap).back(), "channel closed");
  EXPECT_EQ(handler->count("disconnected"), 1);
}

TEST(ChannelClient, PeerCloseWhileServingRedialsAfterTheInitialDelay) {
  log::Capture cap;
  ControlPlane cp;
  auto handler = std::make_shared<RecordingHandler>();
  auto s = settings_for(cp);
  s.backoff = BackoffSettings{};  // the daemon's: 0.5 s, jitter 0.2
  RunningClient client(s, handler);
  ASSERT_TRUE(handler->wait_for("enrolled"));
  cp.close_current();
  auto second = cp.wait_for_frame("enroll", 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(handler->count("disconnected"), 1);
  ASSERT_EQ(down_errors(cap), std::vector<std::string>{"channel closed"});
  auto delay = down_delays(cap).at(0);
  ASSERT_TRUE(delay.ends_with("ms")) << delay;
  double ms = std::stod(delay);
  EXPECT_GT(ms, 400.0) << delay;
  EXPECT_LE(ms, 500.0) << delay;
}

TEST(ChannelClient, ServerThatOnlyPingsIsDeclaredDead) {
  log::Capture cap;
  ControlPlane cp;
  cp.set_heartbeat_secs(0);  // the settings' 200 ms: d = max(500 ms, floor)
  cp.set_serving(Serving::PingsOnly);
  cp.set_ping_interval(50ms);
  auto handler = std::make_shared<RecordingHandler>();
  auto s = settings_for(cp);
  s.dead_socket_floor = 600ms;
  RunningClient client(s, handler);
  ASSERT_TRUE(handler->wait_for("enrolled"));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(cp.wait_until([](const ControlPlane& p) { return p.connections() >= 2; }));
  EXPECT_GT(std::chrono::steady_clock::now() - t0, 500ms);
  ASSERT_FALSE(down_errors(cap).empty());
  EXPECT_EQ(down_errors(cap)[0], "timed out: no server frame within 600ms; presuming dead socket");
  EXPECT_EQ(handler->count("disconnected"), 0);  // an error, not a clean end
}

TEST(ChannelClient, CommandsDispatchedInOrderWhileHeartbeatsGoOn) {
  ControlPlane cp;
  cp.set_heartbeat_secs(0);
  std::vector<std::string> ids = {"0190a5b0-7c3e-7a4e-9d2f-5b8c1e6a4f11", "0190a5b0-7c3e-7a4e-9d2f-5b8c1e6a4f12",
                                  "0190a5b0-7c3e-7a4e-9d2f-5b8c1e6a4f13"};
  const std::string job = "0190a5b0-7c3e-7a4e-9d2f-5b8c1e6a4f20";
  // A second enroll_ack while serving changes nothing: no new identity, no new interval.
  const std::string second_ack = fmt::format(
      R"({{"type":"enroll_ack","accepted":true,"connector_id":"{}","credential":"other","heartbeat_interval_secs":60}})",
      ids[0]);
  cp.set_script({json_frame(command_json(ids[0], job)), json_frame(R"({"type":"heartbeat_ack","seq":99})"),
                 json_frame(second_ack),
                 zstd_frame(command_json(ids[1], job)), json_frame(command_json(ids[2], job))});
  auto handler = std::make_shared<RecordingHandler>();
  handler->command_delay = 500ms;
  RunningClient client(settings_for(cp), handler);
  ASSERT_TRUE(handler->wait_for("command done", 3));
  std::vector<std::string> seen;
  for (const auto& e : handler->events())
    if (e.starts_with("command")) seen.push_back(e);
  EXPECT_EQ(seen, (std::vector<std::string>{"command " + ids[0], "command done " + ids[0], "command " + ids[1],
                                            "command done " + ids[1], "command " + ids[2], "command done " + ids[2]}));
  // 1.5 s of dispatching at 200 ms heartbeats: the writer kept going.
  EXPECT_GE(cp.frames_of_type("heartbeat").size(), 6u);
  EXPECT_EQ(cp.connections(), 1);
  EXPECT_EQ(handler->count("credential"), 0);
  EXPECT_EQ(handler->count("enrolled"), 1);
}

TEST(ChannelClient, DialOverTheLimitTimesOut) {
  // A listener that takes the TCP connection and never answers the upgrade.
  log::Capture cap;
  asio::io_context io;
  asio::ip::tcp::acceptor mute(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::vector<asio::ip::tcp::socket> held;
  std::atomic<bool> stop{false};
  std::thread server([&] {
    mute.non_blocking(true);
    while (!stop) {
      boost::system::error_code ec;
      asio::ip::tcp::socket s(io);
      mute.accept(s, ec);
      if (!ec) held.push_back(std::move(s));
      std::this_thread::sleep_for(5ms);
    }
  });
  ControlPlane unused;
  auto s = settings_for(unused);
  s.url = fmt::format("ws://127.0.0.1:{}/v1/connect/channel", mute.local_endpoint().port());
  s.dial_timeout = 300ms;
  auto handler = std::make_shared<RecordingHandler>();
  {
    RunningClient client(s, handler);
    wait_down(cap, 2);
  }
  stop = true;
  server.join();
  auto errors = down_errors(cap);
  ASSERT_GE(errors.size(), 2u);
  EXPECT_EQ(errors[0], "timed out: dial exceeded 300ms");
  EXPECT_EQ(errors[1], "timed out: dial exceeded 300ms");
  EXPECT_TRUE(handler->events().empty());
}

TEST(ChannelClient, UndecodableFramesReachTheHandlerWithTheProbedId) {
  log::Capture cap;
  ControlPlane cp;
  const std::string id = "0190a5b0-7c3e-7a4e-9d2f-5b8c1e6a4f31";
  auto handler = std::make_shared<RecordingHandler>();
  RunningClient client(settings_for(cp), handler);
  ASSERT_TRUE(handler->wait_for("enrolled"));
  cp.send(json_frame(R"({"type":"command","command_id":")" + id + R"(","kind":{"kind":"launch_rockets"}})"));
  cp.send_text(R"({"type":"command","command_id":")" + id + R"("})");
  ASSERT_TRUE(handler->wait_for("undecodable", 2));
  auto events = handler->events();
  std::vector<std::string> undecodable;
  for (const auto& e : events)
    if (e.starts_with("undecodable")) undecodable.push_back(e);
  EXPECT_EQ(undecodable, (std::vector<std::string>{"undecodable " + id, "undecodable none"}));
  std::vector<std::pair<std::string, std::string>> logged;
  for (const auto& e : cap.events())
    if (e.message == "undecodable server frame; ignoring") {
      std::string err, cid;
      for (const auto& [k, v] : e.fields) (k == "error" ? err : cid) = v;
      logged.emplace_back(err, cid);
    }
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_TRUE(logged[0].first.starts_with("frame codec error: ")) << logged[0].first;
  EXPECT_EQ(logged[0].second, "Some(" + id + ")");
  EXPECT_EQ(logged[1].first, "frame codec error: unknown frame format tag 0x7B");
  EXPECT_EQ(logged[1].second, "None");
  EXPECT_EQ(cp.connections(), 1);  // undecodable frames never end the attempt
}

TEST(ChannelClient, FramesQueuedWhileDownGoOutAfterTheNextEnrollment) {
  // With every sender gone while no connection is enrolled, the client still dials until one
  // enrolls, drains the queue there, and only then returns.
  for (bool senders_gone : {false, true}) {
    SCOPED_TRACE(senders_gone ? "senders gone" : "senders kept");
    ControlPlane cp;
    cp.set_enroll_reply(EnrollReply::Reject);
    auto handler = std::make_shared<RecordingHandler>();
    RunningClient client(settings_for(cp), handler);
    ASSERT_TRUE(cp.wait_until([](const ControlPlane& p) { return p.connections() >= 1; }));
    std::vector<std::string> ids = {"0190a5b0-7c3e-7a4e-9d2f-5b8c1e6a4f41", "0190a5b0-7c3e-7a4e-9d2f-5b8c1e6a4f42",
                                    "0190a5b0-7c3e-7a4e-9d2f-5b8c1e6a4f43"};
    for (const auto& id : ids) client.queue(ack_frame(id));
    if (senders_gone) {
      client.sender.reset();
      ASSERT_TRUE(cp.wait_until([](const ControlPlane& p) { return p.connections() >= 3; }));
      EXPECT_FALSE(client.returned());
    }
    cp.set_enroll_reply(EnrollReply::Accept);
    if (senders_gone) {
      EXPECT_TRUE(client.wait_returned(10s));
      EXPECT_EQ(handler->count("disconnected"), 1);
    }
    // With the senders gone the client closes before it returns (our Close, the peer's, TCP):
    // every frame it wrote reaches the peer.
    ASSERT_TRUE(cp.wait_for_frame("report", 3));
    std::vector<std::string> got;
    int enrolled_conn = 0;
    for (const auto& f : cp.frames()) {
      if (f.type == "report") {
        auto o = parse(f.json);
        EXPECT_EQ(o["report"].as_string(), "command_ack");
        got.push_back(std::string(o["command_id"].as_string()));
        EXPECT_EQ(f.connection, enrolled_conn);
      } else if (f.type == "enroll") {
        enrolled_conn = f.connection;
      }
    }
    EXPECT_EQ(got, ids);
    if (senders_gone) {
      EXPECT_TRUE(cp.wait_until([](const ControlPlane& c) { return c.client_closes() == 1; }));
    }
    EXPECT_EQ(handler->count("enrolled"), 1);
  }
}

TEST(ChannelClient, ReturnsWhenTheOutboundQueueClosesWhileServing) {
  log::Capture cap;
  ControlPlane cp;
  auto handler = std::make_shared<RecordingHandler>();
  RunningClient client(settings_for(cp), handler);
  ASSERT_TRUE(handler->wait_for("enrolled"));
  client.queue(ack_frame("0190a5b0-7c3e-7a4e-9d2f-5b8c1e6a4f51"));
  client.sender.reset();
  EXPECT_TRUE(client.wait_returned(5s));
  EXPECT_TRUE(cp.wait_for_frame("report", 1).has_value());  // drained first
  EXPECT_TRUE(cp.wait_until([](const ControlPlane& c) { return c.client_closes() == 1; }));  // then closed
  EXPECT_EQ(handler->count("disconnected"), 1);
  EXPECT_TRUE(down_errors(cap).empty());
}

TEST(ChannelClient, TlsRefusedForAnUnknownRootAndAWrongHostName) {
  ControlPlaneOptions opts;
  opts.tls = true;
  ControlPlane cp(opts);
  for (bool wrong_host : {false, true}) {
    log::Capture cap;
    auto handler = std::make_shared<RecordingHandler>();
    auto s = settings_for(cp);
    s.dial_timeout = 15s;  // a TLS dial under sanitizers on a busy machine takes seconds
    s.url = cp.url(wrong_host ? "127.0.0.1" : "localhost");
    if (wrong_host) s.tls_roots = cp.pki().ca_cert_pem;
    RunningClient client(s, handler);
    wait_down(cap, 1, 20s);
    auto errors = down_errors(cap);
    ASSERT_FALSE(errors.empty());
    EXPECT_TRUE(errors[0].starts_with("websocket error: ")) << errors[0];
    EXPECT_NE(errors[0].find("certificate verify failed"), std::string::npos) << errors[0];
    EXPECT_EQ(handler->count("enrolled"), 0);
  }
  // With the test root and the certificate's own name, it enrolls.
  auto handler = std::make_shared<RecordingHandler>();
  auto s = settings_for(cp);
  s.dial_timeout = 15s;
  s.url = cp.url("localhost");
  s.tls_roots = cp.pki().ca_cert_pem;
  RunningClient client(s, handler);
  EXPECT_TRUE(handler->wait_for("enrolled", 1, 20s));
}

TEST(ChannelClient, DroppedByAShutdownSelectWhereverItWaits) {
  // The daemon awaits run() against its shutdown signal; the loser of that select must end at
  // once, without callbacks, whether it is serving, awaiting a command or backing off.
  using namespace asio::experimental::awaitable_operators;
  struct Case {
    const char* name;
    EnrollReply reply;
    std::chrono::milliseconds command_delay;
  };
  // Nor is its end logged as a failed attempt ("channel down ... Operation canceled").
  asio::io_context io;
  asio::ip::tcp::acceptor mute(io, {asio::ip::make_address("127.0.0.1"), 0});
  for (const auto& c : std::vector<Case>{{"serving", EnrollReply::Accept, 0ms},
                                         {"in a command", EnrollReply::Accept, 60s},
                                         {"backing off", EnrollReply::Reject, 0ms},
                                         {"awaiting the ack", EnrollReply::Silent, 0ms},
                                         {"dialing", EnrollReply::Accept, 0ms}}) {
    SCOPED_TRACE(c.name);
    const bool dialing = std::string_view(c.name) == "dialing";
    log::Capture cap;
    ControlPlane cp;
    cp.set_enroll_reply(c.reply);
    const std::string id = "0190a5b0-7c3e-7a4e-9d2f-5b8c1e6a4f61";
    if (c.command_delay > 0ms) cp.set_script({json_frame(command_json(id, id))});
    auto handler = std::make_shared<RecordingHandler>();
    handler->command_delay = c.command_delay;
    auto s = settings_for(cp);
    s.backoff.initial = s.backoff.max = 60s;
    s.enroll_timeout = s.dial_timeout = 60s;
    if (dialing) s.url = fmt::format("ws://127.0.0.1:{}/x", mute.local_endpoint().port());
    pellox_testing::run_coro([&]() -> asio::awaitable<void> {
      auto [tx, rx] = make_outbound_queue(co_await asio::this_coro::executor);
      auto shutdown = [&]() -> asio::awaitable<void> {
        while (!dialing && (cp.frames().empty() || (c.command_delay > 0ms && handler->count("command") == 0) ||
                            (c.reply == EnrollReply::Reject && down_errors(cap).empty())))
          co_await pellox_testing::sleep_for(10ms);
        co_await pellox_testing::sleep_for(100ms);
      };
      auto start = std::chrono::steady_clock::now();
      auto r = co_await (ChannelClient::run(ChannelClient(s), handler, std::move(rx)) || shutdown());
      EXPECT_EQ(r.index(), 1u);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    });
    EXPECT_EQ(handler->count("disconnected"), 0);
    EXPECT_EQ(handler->count("command done"), 0);
    EXPECT_EQ(down_errors(cap).size(), c.reply == EnrollReply::Reject ? 1u : 0u);
  }
}

TEST(ChannelClient, ServerCloseEndsTheStreamAtOnceWhileTcpStaysOpen) {
  // The peer sends Close and then neither answers nor ends TCP: the stream ends ("channel
  // closed", on_disconnected, redial) after the short teardown limit, not the 60 s dead-socket
  // limit.
  log::Capture cap;
  ControlPlane cp;
  cp.set_heartbeat_secs(0);
  cp.set_serving(Serving::CloseAndHold);
  auto handler = std::make_shared<RecordingHandler>();
  auto s = settings_for(cp);
  s.dead_socket_floor = 60s;
  s.close_timeout = 300ms;
  RunningClient client(s, handler);
  ASSERT_TRUE(handler->wait_for("enrolled"));
  cp.set_serving(Serving::Normal);
  ASSERT_TRUE(handler->wait_for("enrolled", 2, 20s));
  EXPECT_EQ(handler->count("disconnected"), 1);
  ASSERT_FALSE(down_errors(cap).empty());
  EXPECT_EQ(down_errors(cap)[0], "channel closed");
}

TEST(ChannelClient, AThrowingHandlerDoesNotStopTheReader) {
  log::Capture cap;
  ControlPlane cp;
  const std::string job = "0190a5b0-7c3e-7a4e-9d2f-5b8c1e6a4f70";
  const std::string a = "0190a5b0-7c3e-7a4e-9d2f-5b8c1e6a4f71";
  const std::string b = "0190a5b0-7c3e-7a4e-9d2f-5b8c1e6a4f72";
  cp.set_script({json_frame(command_json(a, job)), json_frame(command_json(b, job))});
  auto handler = std::make_shared<RecordingHandler>();
  handler->throw_in_command = true;
  RunningClient client(settings_for(cp), handler);
  ASSERT_TRUE(handler->wait_for("command", 2));
  EXPECT_EQ(handler->events().back(), "command " + b);
  EXPECT_TRUE(cap.has("channel handler failed"));
  EXPECT_EQ(cp.connections(), 1);
}

namespace {

// A command_ack big enough that some dozens of them fill the socket buffers of a peer that stops
// reading; its message is random letters, so compression does not shrink it much.
protocol::ClientFrame big_ack(int n) {
  std::string message(256 << 10, 'a');
  uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(n + 1);
  for (char& c : message) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>('A' + x % 58);
  }
  return ack_frame(fmt::format("0190a5b0-7c3e-7a4e-9d2f-{:012x}", n), std::move(message));
}

std::string command_id_of(const pellox_testing::ReceivedFrame& f) {
  return std::string(parse(f.json)["command_id"].as_string());
}

}  // namespace

TEST(ChannelDelivery, UnconfirmedFramesGoFirstOnTheNextConnectionAndAreConfirmedThere) {
  // The first connection's peer reads nothing but keeps sending acknowledgements of heartbeat 1,
  // so the reader is content while nothing is ever proven read: the writer ends that connection.
  // Everything it had taken is written again first on the next connection, in order, and each
  // frame says it was confirmed there.
  log::Capture cap;
  ControlPlane cp;
  cp.set_heartbeat_secs(0);  // 200 ms heartbeats: d = the floor
  cp.set_serving(Serving::AcksOnly);
  cp.set_ping_interval(50ms);
  auto handler = std::make_shared<RecordingHandler>();
  auto s = settings_for(cp);
  // Generous: the second connection's peer reads, and its proofs must never come near it.
  s.dead_socket_floor = 3s;
  RunningClient client(s, handler);
  // Should a check below fail, the first connection's peer, which reads nothing, goes before the
  // client: a write still pending on that connection would hold the client's teardown (on
  // Windows the io_context waits for every overlapped operation to end).
  struct ShutDown {
    ControlPlane& cp;
    ~ShutDown() { cp.shut_down(); }
  } shut{cp};
  ASSERT_TRUE(handler->wait_for("enrolled"));
  cp.set_serving(Serving::Normal);  // for the next connection

  constexpr int kFrames = 64;
  std::vector<Delivery> deliveries;
  for (int i = 0; i < kFrames; ++i) deliveries.push_back(client.queue_tracked(big_ack(i)));
  for (const auto& d : deliveries) {
    auto outcome = settled(d, 60s);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->has_value()) << "a frame reported never delivered";
    EXPECT_EQ(**outcome, 2u);  // nothing was proven on the first connection
  }
  ASSERT_TRUE(wait_down(cap, 1));
  const auto why = down_errors(cap)[0];
  EXPECT_TRUE(why == "timed out: no delivery confirmed within 3s; presuming dead socket" ||
              why == "timed out: frame not written within 3s; presuming dead socket")
      << why;

  // The second connection's peer got every frame in order (after the enrollment's heartbeat).
  std::vector<std::string> second;
  std::vector<std::string> kinds;
  for (const auto& f : cp.frames()) {
    if (f.connection != 2) continue;
    kinds.push_back(f.type);
    if (f.type == "report") second.push_back(command_id_of(f));
  }
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds[0], "enroll");
  EXPECT_EQ(kinds[1], "heartbeat");
  EXPECT_EQ(kinds[2], "report");
  ASSERT_EQ(second.size(), static_cast<std::size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i)
    EXPECT_EQ(second[static_cast<std::size_t>(i)], fmt::format("0190a5b0-7c3e-7a4e-9d2f-{:012x}", i));
}

TEST(ChannelDelivery, APeerThatStopsReadingHoldsOnlyTheWindow) {
  // Small frames: the socket buffers would take thousands. The writer takes no more than its
  // window of unproven frames (and one waiting), so the queue fills behind them.
  ControlPlane cp;
  auto handler = std::make_shared<RecordingHandler>();
  auto s = settings_for(cp);
  s.dead_socket_floor = 60s;
  RunningClient client(s, handler);
  ASSERT_TRUE(handler->wait_for("enrolled"));
  ASSERT_TRUE(cp.stop_reading_current());
  std::size_t accepted = 0;
  int refused_in_a_row = 0;
  while (refused_in_a_row < 200) {
    if (client.sender.try_send(ack_frame(fmt::format("0190a5b0-7c3e-7a4e-9d2f-{:012x}", accepted)))) {
      ++accepted;
      refused_in_a_row = 0;
    } else {
      ++refused_in_a_row;
      std::this_thread::sleep_for(5ms);
    }
  }
  // The window, the frame waiting behind it, and the few the peer's last read let through.
  EXPECT_GE(accepted, kOutboundCapacity);
  EXPECT_LE(accepted, kOutboundCapacity + 64 + 8);
}

TEST(ChannelDelivery, ProofsAreReadWhileACommandIsDispatched) {
  // A command held in dispatch does not stop the reading of the peer's answers: more frames
  // than the window holds are confirmed meanwhile.
  ControlPlane cp;
  const std::string a = "0190a5b0-7c3e-7a4e-9d2f-5b8c1e6a4fb1";
  cp.set_script({json_frame(command_json(a, a))});
  auto handler = std::make_shared<RecordingHandler>();
  handler->hold_commands = true;
  RunningClient client(settings_for(cp), handler);
  ASSERT_TRUE(handler->wait_for("command " + a));
  std::vector<Delivery> deliveries;
  for (int i = 0; i < 100; ++i)
    deliveries.push_back(client.queue_tracked(ack_frame(fmt::format("0190a5b0-7c3e-7a4e-9d2f-{:012x}", i))));
  for (const auto& d : deliveries) EXPECT_EQ(settled(d), std::optional<std::optional<uint64_t>>(1u));
  EXPECT_EQ(handler->count("command done"), 0);
  handler->release.set();
  EXPECT_TRUE(handler->wait_for("command done " + a));
}

TEST(ChannelDelivery, ProbesProveFramesWithoutWaitingForTheTick) {
  // An hour between heartbeats: what proves the frames meanwhile are the writer's early
  // heartbeats, which number on from the regular ones.
  ControlPlane cp;
  cp.set_heartbeat_secs(3600);
  auto handler = std::make_shared<RecordingHandler>();
  RunningClient client(settings_for(cp), handler);
  ASSERT_TRUE(handler->wait_for("enrolled"));
  std::vector<Delivery> deliveries;
  for (int i = 0; i < 3 * 64; ++i)
    deliveries.push_back(client.queue_tracked(ack_frame(fmt::format("0190a5b0-7c3e-7a4e-9d2f-{:012x}", i))));
  for (const auto& d : deliveries) ASSERT_EQ(settled(d, 60s), std::optional<std::optional<uint64_t>>(1u));
  const auto beats = cp.frames_of_type("heartbeat");
  ASSERT_GE(beats.size(), 2u);
  for (std::size_t i = 0; i < beats.size(); ++i) EXPECT_EQ(parse(beats[i].json)["seq"].as_int64(), static_cast<int64_t>(i + 1));
  EXPECT_EQ(cp.connections(), 1);
}

TEST(ChannelDelivery, NothingButAHeartbeatAckProves) {
  // The first connection's application takes nothing while its WebSocket layer reads on and
  // answers as a proxy would, our closing handshake included. The frame is proven only on the
  // next connection, where it is written again, and only then does the client return.
  log::Capture cap;
  ControlPlane cp;
  cp.set_heartbeat_secs(0);
  auto handler = std::make_shared<RecordingHandler>();
  auto s = settings_for(cp);
  s.dead_socket_floor = 3s;  // the second connection's proofs must never come near it
  RunningClient client(s, handler);
  ASSERT_TRUE(handler->wait_for("enrolled"));
  ASSERT_TRUE(cp.stop_taking_current());
  const std::string id = "0190a5b0-7c3e-7a4e-9d2f-5b8c1e6a4fc1";
  auto delivery = client.queue_tracked(ack_frame(id));
  client.sender.reset();  // the queue ends: the writer proves what it wrote, then closes
  EXPECT_TRUE(client.wait_returned(30s));
  EXPECT_EQ(delivery.outcome(), std::optional<std::optional<uint64_t>>(2u));
  ASSERT_FALSE(down_errors(cap).empty());
  const auto why = down_errors(cap)[0];
  EXPECT_TRUE(why == "timed out: no delivery confirmed within 3s; presuming dead socket" ||
              why == "timed out: no server frame within 3s; presuming dead socket")
      << why;
  const auto reports = cp.frames_of_type("report");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].connection, 2);
  EXPECT_EQ(command_id_of(reports[0]), id);
}

TEST(ChannelDelivery, FramesThatNeverGoOutSayNever) {
  ControlPlane cp;
  cp.set_enroll_reply(EnrollReply::Reject);
  auto handler = std::make_shared<RecordingHandler>();
  Delivery queued;
  {
    RunningClient client(settings_for(cp), handler);
    ASSERT_TRUE(cp.wait_until([](const ControlPlane& p) { return p.connections() >= 1; }));
    queued = client.queue_tracked(ack_frame("0190a5b0-7c3e-7a4e-9d2f-5b8c1e6a4f81"));
    EXPECT_FALSE(queued.outcome().has_value());  // waits for an enrolled connection
  }
  // The client is gone with the frame still queued.
  auto outcome = queued.outcome();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->has_value());

  // A frame sent once the receiving end is gone is never queued at all.
  pellox_testing::run_coro([]() -> asio::awaitable<void> {
    auto [tx, rx] = make_outbound_queue(co_await asio::this_coro::executor);
    { auto gone = std::move(rx); }
    auto d = co_await tx.send_tracked(ack_frame("0190a5b0-7c3e-7a4e-9d2f-5b8c1e6a4f82"));
    EXPECT_FALSE((co_await d.confirmed()).has_value());
  });
}

TEST(ChannelDispatch, EveryCommandReadIsDispatchedAfterItsConnectionEnds) {
  // While the first command is held, ten more are read; then the peer closes. All eleven are
  // dispatched in order, and their acknowledgements go out on the next connection.
  ControlPlane cp;
  std::vector<std::string> ids;
  std::vector<std::vector<uint8_t>> script;
  for (int i = 0; i < 11; ++i) {
    ids.push_back(fmt::format("0190a5b0-7c3e-7a4e-9d2f-5b8c1e6a4d{:02x}", i));
    script.push_back(json_frame(command_json(ids.back(), ids.back())));
  }
  cp.set_script(script);
  auto handler = std::make_shared<RecordingHandler>();
  handler->hold_commands = true;
  RunningClient client(settings_for(cp), handler);
  handler->acks = &client.sender;
  ASSERT_TRUE(handler->wait_for("command " + ids[0]));
  cp.set_script({});
  cp.close_current();
  ASSERT_TRUE(handler->wait_for("enrolled", 2));
  handler->release.set();
  ASSERT_TRUE(cp.wait_until([](const ControlPlane& c) { return c.frames_of_type("report").size() >= 11; }));
  std::vector<std::string> dispatched, acked;
  for (const auto& e : handler->events())
    if (e.starts_with("command ") && !e.starts_with("command done")) dispatched.push_back(e.substr(8));
  for (const auto& f : cp.frames_of_type("report")) {
    EXPECT_EQ(f.connection, 2);
    acked.push_back(command_id_of(f));
  }
  EXPECT_EQ(dispatched, ids);
  EXPECT_EQ(acked, ids);
}

TEST(ChannelClose, RequestedCloseFinishesTheCommandDrainsTheQueueAndClosesCleanly) {
  ControlPlane cp;
  const std::string a = "0190a5b0-7c3e-7a4e-9d2f-5b8c1e6a4f91";
  const std::string b = "0190a5b0-7c3e-7a4e-9d2f-5b8c1e6a4f92";
  cp.set_script({json_frame(command_json(a, a))});
  auto handler = std::make_shared<RecordingHandler>();
  handler->hold_commands = true;
  RunningClient client(settings_for(cp), handler);
  handler->acks = &client.sender;
  ASSERT_TRUE(handler->wait_for("command " + a));

  // While the command is held: frames queued, the close asked for, and a second command sent.
  std::vector<std::string> queued = {"0190a5b0-7c3e-7a4e-9d2f-5b8c1e6a4fa1", "0190a5b0-7c3e-7a4e-9d2f-5b8c1e6a4fa2"};
  std::vector<Delivery> deliveries;
  for (const auto& id : queued) deliveries.push_back(client.queue_tracked(ack_frame(id)));
  client.closer.request();
  cp.send(json_frame(command_json(b, b)));
  EXPECT_FALSE(client.returned());  // the command being handled holds the close
  handler->release.set();

  EXPECT_TRUE(client.wait_returned(10s));
  EXPECT_TRUE(cp.wait_until([](const ControlPlane& c) { return c.client_closes() == 1; }));
  for (const auto& d : deliveries) EXPECT_EQ(d.outcome(), std::optional<std::optional<uint64_t>>(1u));
  std::vector<std::string> got;
  for (const auto& f : cp.frames_of_type("report")) got.push_back(command_id_of(f));
  EXPECT_EQ(got, (std::vector<std::string>{queued[0], queued[1], a}));
  EXPECT_EQ(handler->count("command " + b), 0);  // read after the close request: not taken
  EXPECT_EQ(handler->count("command done " + a), 1);
  EXPECT_EQ(handler->count("disconnected"), 0);
  EXPECT_EQ(cp.connections(), 1);
}

TEST(ChannelClose, RequestedWhileNotServingEndsTheRunAtOnce) {
  // A listener that takes the TCP connection and never answers the upgrade: a dial that waits.
  asio::io_context io;
  asio::ip::tcp::acceptor mute(io, {asio::ip::make_address("127.0.0.1"), 0});
  struct Case {
    const char* name;
    EnrollReply reply;
    bool dial_mute;
  };
  for (const auto& c : std::vector<Case>{{"backing off", EnrollReply::Reject, false},
                                         {"awaiting the ack", EnrollReply::Silent, false},
                                         {"dialing", EnrollReply::Accept, true}}) {
    SCOPED_TRACE(c.name);
    log::Capture cap;
    ControlPlane cp;
    cp.set_enroll_reply(c.reply);
    auto handler = std::make_shared<RecordingHandler>();
    auto s = settings_for(cp);
    s.backoff.initial = s.backoff.max = 60s;
    s.dial_timeout = s.enroll_timeout = 60s;
    if (c.dial_mute) s.url = fmt::format("ws://127.0.0.1:{}/x", mute.local_endpoint().port());
    RunningClient client(s, handler);
    if (c.dial_mute) {
      std::this_thread::sleep_for(50ms);  // let the dial start; the request holds either way
    } else if (c.reply == EnrollReply::Reject) {
      ASSERT_TRUE(wait_down(cap, 1));
    } else {
      ASSERT_TRUE(cp.wait_until([](const ControlPlane& p) { return !p.frames().empty(); }));
    }
    client.closer.request();
    EXPECT_TRUE(client.wait_returned(10s));
    EXPECT_EQ(handler->count("enrolled"), 0);
    EXPECT_EQ(down_errors(cap).size(), c.reply == EnrollReply::Reject ? 1u : 0u);
  }
}

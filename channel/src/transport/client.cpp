#include "transport/client.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "runtime/duration.hpp"
#include "runtime/log.hpp"
#include "runtime/task.hpp"
#include "transport/handler.hpp"
#include "transport/ws.hpp"

namespace pellox_channel::transport::client {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using std::chrono::nanoseconds;

namespace {

constexpr std::string_view kTarget = "pellox_channel::transport::client";

// Saturates: 2.5 x a heartbeat interval near the top of u32 seconds does not fit in 64-bit
// nanoseconds, and a wrapped value would drop the dead-socket limit to its floor.
nanoseconds from_secs(double secs) {
  constexpr double kMaxSecs = 9.2e9;  // just under 2^63 ns, clear of rounding at the edge
  if (!(secs < kMaxSecs)) return nanoseconds::max();
  return std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(secs));
}
double to_secs(nanoseconds d) { return std::chrono::duration<double>(d).count(); }

struct Expired {};

asio::awaitable<Expired> expire_after(nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
  co_return Expired{};
}

// Expiry that also shuts the connection, so the read it races surely ends.
asio::awaitable<Expired> expire_and_abort(ws::Connection& conn, nanoseconds d) {
  co_await expire_after(d);
  conn.abort();
  co_return Expired{};
}

// A branch of the serving select shuts the connection when it ends, so the other branch's
// pending read or write ends too.
struct AbortOnExit {
  ws::Connection& conn;
  ~AbortOnExit() { conn.abort(); }
};

// How an attempt ended without error.
enum class Ended { QueueClosed, PeerEnded, CloseRequested };

// Waits until cancelled: a branch that must not end the select by itself.
asio::awaitable<void> park() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}
using Outcome = std::expected<Ended, ChannelError>;

std::unexpected<ChannelError> fail(ChannelError e) { return std::unexpected(std::move(e)); }

// A handler's own failure stays with it; only cancellation (the client dropping the call) passes.
asio::awaitable<void> guarded(asio::awaitable<void> call) {
  std::string failure;
  try {
    co_await std::move(call);
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  log::error(kTarget, "channel handler failed", {{"error", failure}});
}

std::string render_probe(const std::optional<protocol::Uuid>& id) {
  return id ? fmt::format("Some({})", id->to_string()) : std::string("None");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Back-off and limits

Backoff::Backoff(const BackoffSettings& s)
    : factor_(s.factor), jitter_(s.jitter), initial_(s.initial), max_(s.max), current_(s.initial) {}

nanoseconds Backoff::next_delay() { return next_delay(std::chrono::system_clock::now()); }

nanoseconds Backoff::next_delay(std::chrono::system_clock::time_point now) {
  nanoseconds c = current_;
  current_ = std::min(from_secs(to_secs(c) * factor_), max_);
  if (jitter_ <= 0) return c;
  auto since_epoch = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
  double r = since_epoch < 0 ? 0.0 : static_cast<double>((since_epoch % 1'000'000'000) % 1'000'000) / 1'000'000.0;
  return from_secs(to_secs(c) * (1.0 - std::min(jitter_, 1.0) * r));
}

nanoseconds heartbeat_interval(uint32_t ack_secs, nanoseconds fallback) {
  return ack_secs != 0 ? nanoseconds(std::chrono::seconds(ack_secs)) : fallback;
}

nanoseconds dead_socket_limit(nanoseconds heartbeat, nanoseconds floor) {
  return std::max(from_secs(to_secs(heartbeat) * 2.5), floor);
}

std::optional<protocol::Uuid> probe_command_id(std::span<const uint8_t> frame) {
  auto doc = decode_frame_value(frame);
  if (!doc) return std::nullopt;
  return command_id_of(doc->root());
}

// ---------------------------------------------------------------------------------------------
// Close requests

struct ChannelCloser::State {
  runtime::Event requested;
};

void ChannelCloser::request() const {
  if (state_) state_->requested.set();
}

bool ChannelCloser::requested() const { return state_ && state_->requested.is_set(); }

// ---------------------------------------------------------------------------------------------
// One attempt: dial, enroll, serve

namespace {

// A frame taken from the queue and not yet written whole. It outlives its connection: a frame
// that a dying connection cut is written first on the next one.
struct Unsent {
  std::vector<uint8_t> bytes;
  DeliveryPromise delivery;
};

}  // namespace

// What one run keeps across its attempts.
struct ChannelClient::RunState {
  explicit RunState(const BackoffSettings& b, std::shared_ptr<ChannelCloser::State> c)
      : backoff(b), close(std::move(c)) {}
  Backoff backoff;
  std::shared_ptr<ChannelCloser::State> close;
  std::optional<Unsent> unsent;

  bool close_requested() const { return close->requested.is_set(); }
};

struct ChannelClient::Attempt {
  using Clock = std::chrono::steady_clock;

  ChannelClient& client;
  ChannelHandler& handler;
  OutboundReceiver& outbound;
  RunState& run_state;

  // Shared by the writer and the reader of the serving connection (one strand).
  bool dispatching = false;  // the reader awaits handle_command
  bool closing = false;      // the writer runs the closing handshake: the stream is its own
  runtime::Event commands_done;  // after a close request: the reader takes no more commands

  const ChannelSettings& settings() const { return client.settings_; }

  // One frame written whole within `limit`; past it the socket is shut, like a dead one.
  asio::awaitable<std::expected<void, ChannelError>> write_within(ws::Connection& conn, std::span<const uint8_t> bytes,
                                                                  nanoseconds limit) {
    auto r = co_await (conn.write_binary(bytes) || expire_and_abort(conn, limit));
    if (r.index() == 1)
      co_return fail(ChannelError::timed_out(
          fmt::format("frame not written within {}; presuming dead socket", runtime::format_duration(limit))));
    auto& written = std::get<0>(r);
    if (!written) co_return fail(channel_error_from_ws(written.error()));
    co_return std::expected<void, ChannelError>();
  }

  asio::awaitable<Outcome> run() {
    // Dial, under one limit for resolution, TCP, TLS and the handshake together.
    ws::DialOptions options(settings().tls_roots);
    options.deadline = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(settings().dial_timeout);
    options.teardown_limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(settings().close_timeout);
    auto dialed = co_await (ws::connect(settings().url, options) || expire_after(settings().dial_timeout) ||
                            run_state.close->requested.wait());
    if (dialed.index() == 2) co_return Ended::CloseRequested;
    // The dial's own guard (the deadline) may end it a moment before our timer does.
    const bool late = std::chrono::steady_clock::now() >= options.deadline;
    if (dialed.index() == 1 || (!std::get<0>(dialed) && late))
      co_return fail(ChannelError::timed_out(
          fmt::format("dial exceeded {}", runtime::format_duration(settings().dial_timeout))));
    auto& connected = std::get<0>(dialed);
    if (!connected) co_return fail(channel_error_from_ws(connected.error()));
    ws::Connection conn = std::move(*connected);
    AbortOnExit shut{conn};

    // Enroll.
    protocol::Enroll enroll;
    enroll.auth = client.identity_;
    enroll.connector = settings().connector;
    enroll.capabilities = settings().capabilities;
    protocol::ClientFrame enroll_frame = std::move(enroll);
    auto enroll_bytes = encode_client_frame(enroll_frame);
    if (!enroll_bytes) co_return fail(enroll_bytes.error());
    if (auto sent = co_await write_within(conn, *enroll_bytes, settings().enroll_timeout); !sent)
      co_return fail(sent.error());

    auto first = co_await (conn.read() || expire_and_abort(conn, settings().enroll_timeout) ||
                           run_state.close->requested.wait());
    if (first.index() == 2) co_return Ended::CloseRequested;
    if (first.index() == 1) co_return fail(ChannelError::timed_out("enroll ack timed out"));
    auto& read = std::get<0>(first);
    if (!read) co_return fail(channel_error_from_ws(read.error()));
    if (!read->has_value()) co_return fail(ChannelError::closed());
    auto frame = decode_server_frame(**read);
    if (!frame) co_return fail(frame.error());
    auto* ack = std::get_if<protocol::EnrollAck>(&*frame);
    if (!ack)
      co_return fail(ChannelError::protocol(fmt::format("expected enroll_ack, got {}", protocol::fmt_server_frame(*frame))));
    if (!ack->accepted) co_return fail(ChannelError::enrollment_rejected(ack->reason.value_or("")));

    // Enrolled.
    const protocol::Uuid connector_id = ack->connector_id;
    if (ack->credential) {
      std::string credential = *ack->credential;
      co_await guarded(handler.on_credential(connector_id, credential));
      protocol::EnrollAuth::ConnectorCredential stored;
      stored.connector_id = connector_id;
      stored.credential = std::move(credential);
      client.identity_.kind = std::move(stored);
    }
    const nanoseconds h = heartbeat_interval(ack->heartbeat_interval_secs, settings().heartbeat_interval);
    const nanoseconds d = dead_socket_limit(h, settings().dead_socket_floor);
    const uint64_t epoch = ++client.epoch_;
    run_state.backoff.reset();
    co_await guarded(handler.on_enrolled(connector_id));

    // Serve: the writer and the reader, until one of them ends.
    auto served = co_await (write_loop(conn, connector_id, h, d, epoch) || read_loop(conn, d));
    Outcome& outcome = served.index() == 0 ? std::get<0>(served) : std::get<1>(served);
    if (!outcome) co_return outcome;
    if (*outcome == Ended::CloseRequested || run_state.close_requested()) co_return Ended::CloseRequested;
    co_await guarded(handler.on_disconnected());
    if (*outcome == Ended::QueueClosed) co_return outcome;
    co_return fail(ChannelError::closed());
  }

  // Our closing handshake, bounded; the connection is shut whatever came of it.
  asio::awaitable<void> close_lingering(ws::Connection& conn) {
    closing = true;
    co_await (conn.close() || expire_and_abort(conn, settings().close_timeout));
    conn.abort();
  }

  // A write that failed because the peer closed is no error of the writer's: the reader ends
  // the attempt as the peer's end of the stream. The frame stays unsent.
  asio::awaitable<Outcome> write_failed(ws::Connection& conn, ChannelError e) {
    if (conn.peer_closed()) co_await park();
    co_return fail(std::move(e));
  }

  // Takes a frame from the queue into the unsent slot, encoded.
  std::expected<void, ChannelError> take(OutboundItem item) {
    auto bytes = encode_client_frame(item.frame);
    if (!bytes) return std::unexpected(bytes.error());  // its delivery: never
    run_state.unsent.emplace(Unsent{std::move(*bytes), std::move(item.delivery)});
    return {};
  }

  asio::awaitable<Outcome> write_loop(ws::Connection& conn, protocol::Uuid connector_id, nanoseconds h,
                                      nanoseconds d, uint64_t epoch) {
    AbortOnExit shut{conn};
    const auto period = std::chrono::duration_cast<Clock::duration>(h);
    uint64_t seq = 0;
    auto next_tick = Clock::now();  // the first heartbeat goes at once
    std::optional<Clock::time_point> drain_end;  // set once a close is requested
    auto limit = [&](Clock::time_point now) -> nanoseconds {
      if (!drain_end) return d;
      return std::min(d, std::chrono::duration_cast<nanoseconds>(*drain_end - now));
    };
    for (;;) {
      auto now = Clock::now();
      if (!drain_end && run_state.close_requested()) drain_end = now + std::chrono::duration_cast<Clock::duration>(settings().drain_timeout);
      if (drain_end && now >= *drain_end) break;  // what is left is not written
      if (now >= next_tick) {
        protocol::Heartbeat beat;
        beat.connector_id = connector_id;
        beat.seq = ++seq;
        beat.healthy = true;
        protocol::ClientFrame frame = std::move(beat);
        auto bytes = encode_client_frame(frame);
        if (!bytes) co_return fail(bytes.error());
        if (auto sent = co_await write_within(conn, *bytes, limit(now)); !sent)
          co_return co_await write_failed(conn, sent.error());
        // A late tick is not made up for: the next one is a full period after this one was taken
        // (not after the send, whose time would add to every period).
        next_tick = now + period;
        continue;
      }
      if (run_state.unsent) {
        if (auto sent = co_await write_within(conn, run_state.unsent->bytes, limit(now)); !sent)
          co_return co_await write_failed(conn, sent.error());
        run_state.unsent->delivery.written(epoch);
        run_state.unsent.reset();
        continue;
      }
      if (drain_end) {
        // Draining: what is queued, and what the command being handled still queues.
        if (auto item = outbound.try_receive()) {
          if (auto taken = take(std::move(*item)); !taken) co_return fail(taken.error());
          continue;
        }
        if (!dispatching) break;
        // (The queue's variant and the wait's monostate come as one variant.)
        auto next = co_await (outbound.receive_until(std::min(next_tick, *drain_end)) || commands_done.wait());
        if (std::holds_alternative<runtime::QueueClosed>(next)) break;
        if (auto* item = std::get_if<OutboundItem>(&next)) {
          if (auto taken = take(std::move(*item)); !taken) co_return fail(taken.error());
        }
        continue;
      }
      // A tick, a frame, the queue's end, or a close request (drained on the next round).
      auto next = co_await (outbound.receive_until(next_tick) || run_state.close->requested.wait());
      if (std::holds_alternative<runtime::QueueClosed>(next)) {
        co_await close_lingering(conn);
        co_return Ended::QueueClosed;
      }
      if (auto* item = std::get_if<OutboundItem>(&next)) {
        if (auto taken = take(std::move(*item)); !taken) co_return fail(taken.error());
      }
    }
    co_await close_lingering(conn);
    co_return Ended::CloseRequested;
  }

  asio::awaitable<Outcome> read_loop(ws::Connection& conn, nanoseconds d) {
    AbortOnExit shut{conn};
    for (;;) {
      if (run_state.close_requested()) commands_done.set();
      auto got = co_await (conn.read() || expire_and_abort(conn, d));
      if (closing) co_await park();  // the writer's closing handshake owns the stream now
      if (got.index() == 1)
        co_return fail(ChannelError::timed_out(
            fmt::format("no server frame within {}; presuming dead socket", runtime::format_duration(d))));
      auto& read = std::get<0>(got);
      if (!read) co_return fail(channel_error_from_ws(read.error()));
      if (!read->has_value()) co_return Ended::PeerEnded;
      if (run_state.close_requested()) continue;  // closing: no new command is taken
      const std::vector<uint8_t>& bytes = **read;

      // Read once: a frame that does not decode is probed from the same tree.
      auto inbound = decode_inbound_frame(bytes);
      auto& frame = inbound.frame;
      dispatching = true;
      if (!frame) {
        const auto id = inbound.command_id;
        log::warn(kTarget, "undecodable server frame; ignoring",
                  {{"error", frame.error().to_string()}, {"command_id", render_probe(id)}});
        co_await guarded(handler.on_undecodable_command(id));
      } else if (auto* command = std::get_if<protocol::Command>(&*frame)) {
        co_await guarded(handler.handle_command(std::move(*command)));
      }
      // Enrollment and heartbeat acknowledgements while serving change nothing.
      dispatching = false;
    }
  }
};

// ---------------------------------------------------------------------------------------------

ChannelClient::ChannelClient(ChannelSettings settings)
    : settings_(std::move(settings)), identity_(settings_.identity), close_(std::make_shared<ChannelCloser::State>()) {}

asio::awaitable<void> ChannelClient::run(ChannelClient client, std::shared_ptr<ChannelHandler> handler,
                                         OutboundReceiver outbound) {
  // The writer and the reader share one connection: keep them on one strand whatever the caller
  // runs on. Cancelling this await reaches the loop inside.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, serve_forever(std::move(client), std::move(handler), std::move(outbound)),
                          asio::use_awaitable);
}

asio::awaitable<void> ChannelClient::serve_forever(ChannelClient client, std::shared_ptr<ChannelHandler> handler,
                                                   OutboundReceiver outbound) {
  RunState state(client.settings_.backoff, client.close_);
  for (;;) {
    if (state.close_requested()) co_return;
    Attempt attempt{client, *handler, outbound, state};
    auto outcome = co_await attempt.run();
    // Dropped by our caller (shutdown): the attempt's error is only the cancellation's echo.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
    if (outcome || state.close_requested()) co_return;  // the queue closed, or a close was asked for
    auto delay = state.backoff.next_delay();
    log::warn(kTarget, "channel down; reconnecting",
              {{"error", outcome.error().to_string()}, {"delay", runtime::format_duration(delay)}});
    co_await (expire_after(delay) || state.close->requested.wait());
  }
}

}  // namespace pellox_channel::transport::client

#include "transport/client.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <variant>

#include <boost/asio/as_tuple.hpp>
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

// Expiry that also shuts the connection, so the close it races surely ends. `expired` is set
// first: the close it aborts may end the select before this branch does (on Windows the abort
// cancels it at once).
asio::awaitable<Expired> expire_and_abort(ws::Connection& conn, nanoseconds d, bool& expired) {
  co_await expire_after(d);
  expired = true;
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

using Clock = std::chrono::steady_clock;

// Delivery is proven by the peer's answers, read in order after the frames: a Pong to our Ping,
// or the acknowledgement of a heartbeat. Unproven frames on a connection are bounded.
constexpr std::size_t kWindowFrames = 64;
constexpr std::size_t kWindowBytes = std::size_t{32} << 20;
// A Ping goes after this much unproven data, or once the oldest unproven frame is this old, or
// when the writer has nothing more it may write; never two closer together than kPingGap.
constexpr std::size_t kPingBytes = std::size_t{1} << 20;
constexpr auto kPingAge = std::chrono::milliseconds(100);
constexpr auto kPingGap = std::chrono::milliseconds(2);
// Commands read ahead while one is dispatched; past it the reader waits.
constexpr std::size_t kInboundBacklog = 64;

// A frame taken from the queue and not yet proven read by the peer. It outlives its connection:
// what one connection did not prove is written first, in order, on the next.
struct Pending {
  std::vector<uint8_t> bytes;
  DeliveryPromise delivery;
};

// A wake-up between coroutines of one strand: a waiter that saw generation g returns once
// notify() has moved past it, also when the notify came before the wait began.
class Signal {
 public:
  uint64_t generation() const { return generation_; }
  void notify() {
    ++generation_;
    if (timer_) timer_->cancel();
  }
  asio::awaitable<void> wait_until(uint64_t seen, Clock::time_point deadline) {
    if (generation_ != seen) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    struct Clear {
      asio::steady_timer*& slot;
      ~Clear() { slot = nullptr; }
    } clear{timer_};
    timer_ = &timer;
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

 private:
  uint64_t generation_ = 0;
  asio::steady_timer* timer_ = nullptr;
};

// A frame read while serving that goes to the handler, in arrival order.
struct Inbound {
  std::optional<protocol::Command> command;  // else an undecodable frame with this probe result
  std::optional<protocol::Uuid> probed;
};

std::optional<uint64_t> parse_counter(std::string_view text) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

}  // namespace

// What one run keeps across its attempts.
struct ChannelClient::RunState {
  explicit RunState(const BackoffSettings& b, std::shared_ptr<ChannelCloser::State> c)
      : backoff(b), close(std::move(c)) {}
  Backoff backoff;
  std::shared_ptr<ChannelCloser::State> close;
  // Taken from the queue, not yet proven read: the first `written` (of the attempt) are written
  // on the serving connection, the rest wait to be.
  std::deque<Pending> frames;

  bool close_requested() const { return close->requested.is_set(); }
};

struct ChannelClient::Attempt {
  ChannelClient& client;
  ChannelHandler& handler;
  OutboundReceiver& outbound;
  RunState& run_state;

  // Shared by the writer, the reader and the dispatcher of the serving connection (one strand).
  bool dispatching = false;  // the dispatcher awaits a handler call
  bool closing = false;      // the writer runs the closing handshake: the stream is its own
  runtime::Event commands_done;  // after a close request: no more commands are dispatched
  Clock::time_point idle_since = Clock::now();  // the end of the last dispatch
  std::deque<Inbound> inbound;
  Signal arrived;  // for the dispatcher: a frame in `inbound`
  Signal taken;    // for the reader: room in `inbound`

  // Delivery on the serving connection. `writes` counts the frames written on it; frames
  // [confirmed, writes) are the first `written` of run_state.frames. A mark is the count of
  // frames written before a Ping or a heartbeat: its answer proves them.
  struct Mark {
    uint64_t id;
    uint64_t writes;
  };
  uint64_t epoch = 0;
  std::size_t written = 0;
  std::size_t written_bytes = 0;
  uint64_t writes = 0;
  uint64_t confirmed = 0;
  std::deque<Mark> pings, beats;
  uint64_t ping_counter = 0;
  uint64_t pinged = 0;  // `writes` when the last Ping went
  std::size_t unpinged_bytes = 0;
  Clock::time_point unpinged_since{}, last_ping{};
  Clock::time_point progress{};  // the last proof, or the write of the oldest unproven frame
  Signal confirmations;          // for the writer, waiting on a full window

  // The first deadline that shut the serving connection. It is the attempt's error whichever
  // branch ends the select first: the read or write the abort ends may complete before the
  // branch whose deadline it was (Windows delivers the cancellations in no set order).
  std::optional<ChannelError> shut_by;
  void abort_for(ws::Connection& conn, ChannelError why) {
    if (!shut_by) shut_by = std::move(why);
    conn.abort();
  }
  // `why` makes the error only once the deadline has passed: no text is formatted per write.
  template <class Why>
  asio::awaitable<Expired> shut_after(ws::Connection& conn, nanoseconds d, Why why) {
    co_await expire_after(d);
    abort_for(conn, why());
    co_return Expired{};
  }

  const ChannelSettings& settings() const { return client.settings_; }

  // Frames written before the `upto`-th are read by the peer.
  void confirm(uint64_t upto) {
    bool any = false;
    while (confirmed < upto && written > 0) {
      auto& f = run_state.frames.front();
      written_bytes -= f.bytes.size();
      f.delivery.confirmed(epoch);
      run_state.frames.pop_front();
      --written;
      ++confirmed;
      any = true;
    }
    if (!any) return;
    progress = Clock::now();
    prune(pings);
    prune(beats);
    confirmations.notify();
  }
  void prune(std::deque<Mark>& marks) const {
    while (!marks.empty() && marks.front().writes <= confirmed) marks.pop_front();
  }
  // An answer to the Ping or heartbeat `id`; one we did not send (or answered already) is ignored.
  void answered(std::deque<Mark>& marks, uint64_t id) {
    for (auto it = marks.begin(); it != marks.end(); ++it) {
      if (it->id != id) continue;
      const uint64_t upto = it->writes;
      marks.erase(marks.begin(), it + 1);
      confirm(upto);
      return;
    }
  }
  void add_mark(std::deque<Mark>& marks, uint64_t id) {
    prune(marks);
    if (marks.size() >= 1024) marks.pop_front();  // a later mark proves more anyway
    marks.push_back(Mark{id, writes});
  }

  bool room() const { return written == 0 || (written < kWindowFrames && written_bytes < kWindowBytes); }
  bool fits(const Pending& next) const {
    return written == 0 || (written < kWindowFrames && written_bytes + next.bytes.size() <= kWindowBytes);
  }

  // One operation on the socket within `limit`; past it the socket is shut, like a dead one.
  asio::awaitable<std::expected<void, ChannelError>> within(ws::Connection& conn,
                                                            asio::awaitable<std::expected<void, std::string>> op,
                                                            nanoseconds limit) {
    auto late = [limit] {
      return ChannelError::timed_out(
          fmt::format("frame not written within {}; presuming dead socket", runtime::format_duration(limit)));
    };
    auto r = co_await (std::move(op) || shut_after(conn, limit, late));
    if (r.index() == 1) co_return fail(*shut_by);
    auto& done = std::get<0>(r);
    if (!done) co_return fail(shut_by ? *shut_by : channel_error_from_ws(done.error()));
    co_return std::expected<void, ChannelError>();
  }
  asio::awaitable<std::expected<void, ChannelError>> write_within(ws::Connection& conn, std::span<const uint8_t> bytes,
                                                                  nanoseconds limit) {
    auto op = conn.write_binary(bytes);
    co_return co_await within(conn, std::move(op), limit);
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

    auto first = co_await (conn.read() ||
                           shut_after(conn, settings().enroll_timeout,
                                      [] { return ChannelError::timed_out("enroll ack timed out"); }) ||
                           run_state.close->requested.wait());
    if (first.index() == 2) co_return Ended::CloseRequested;
    if (shut_by) co_return fail(*shut_by);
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
    epoch = ++client.epoch_;
    run_state.backoff.reset();
    co_await guarded(handler.on_enrolled(connector_id));

    // Serve: the writer, the reader and the dispatcher, until one of them ends.
    conn.on_pong([this](std::string_view payload) {
      if (auto id = parse_counter(payload)) answered(pings, *id);
    });
    auto served = co_await (write_loop(conn, connector_id, h, d) || read_loop(conn, d) || dispatch_loop());
    conn.on_pong({});
    Outcome outcome = std::visit([](auto& o) { return std::move(o); }, served);
    if (!outcome && shut_by) co_return fail(*shut_by);
    if (!outcome) co_return outcome;
    if (*outcome == Ended::CloseRequested || run_state.close_requested()) co_return Ended::CloseRequested;
    co_await guarded(handler.on_disconnected());
    if (*outcome == Ended::QueueClosed) co_return outcome;
    co_return fail(ChannelError::closed());
  }

  // Our closing handshake, bounded; the connection is shut whatever came of it. The peer answers
  // our Close only after reading everything before it: that proves every frame written.
  asio::awaitable<void> close_lingering(ws::Connection& conn) {
    closing = true;
    const bool theirs = conn.peer_closed();
    bool expired = false;
    auto r = co_await (conn.close() || expire_and_abort(conn, settings().close_timeout, expired));
    if (r.index() == 0 && !expired && std::get<0>(r) && !theirs && conn.close_received()) confirm(writes);
    conn.abort();
  }

  // A write that failed because the peer closed is no error of the writer's: the reader ends
  // the attempt as the peer's end of the stream. The frame stays unproven.
  asio::awaitable<Outcome> write_failed(ws::Connection& conn, ChannelError e) {
    if (conn.peer_closed()) co_await park();
    co_return fail(std::move(e));
  }

  // Takes a frame from the queue, encoded, behind those waiting to be written.
  std::expected<void, ChannelError> take(OutboundItem item) {
    if (!item.encoded.empty()) {
      run_state.frames.push_back(Pending{std::move(item.encoded), std::move(item.delivery)});
      return {};
    }
    auto bytes = encode_client_frame(item.frame);
    if (!bytes) return std::unexpected(bytes.error());  // its delivery: never
    run_state.frames.push_back(Pending{std::move(*bytes), std::move(item.delivery)});
    return {};
  }

  // When the next Ping should go: unproven frames not yet followed by a Ping, and enough of them
  // (or the writer idle); not before the gap since the last Ping.
  std::optional<Clock::time_point> ping_time(Clock::time_point now, bool idle) const {
    if (writes == pinged) return std::nullopt;
    if (!idle && unpinged_bytes < kPingBytes && now - unpinged_since < kPingAge) return std::nullopt;
    return std::max(now, last_ping + kPingGap);
  }

  asio::awaitable<std::expected<void, ChannelError>> send_ping(ws::Connection& conn, nanoseconds limit) {
    const uint64_t id = ++ping_counter;
    add_mark(pings, id);  // before the write: the Pong may be read before the write completes
    pinged = writes;
    unpinged_bytes = 0;
    last_ping = Clock::now();
    auto op = conn.ping(std::to_string(id));
    co_return co_await within(conn, std::move(op), limit);
  }

  asio::awaitable<Outcome> write_loop(ws::Connection& conn, protocol::Uuid connector_id, nanoseconds h,
                                      nanoseconds d) {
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
      // A peer that takes frames but never proves reading them is as good as dead.
      const auto proof_due = runtime::saturating_add(progress, d);
      if (written > 0 && now >= proof_due) {
        abort_for(conn, ChannelError::timed_out(fmt::format(
                            "no delivery confirmed within {}; presuming dead socket", runtime::format_duration(d))));
        co_return fail(*shut_by);
      }
      if (now >= next_tick) {
        protocol::Heartbeat beat;
        beat.connector_id = connector_id;
        beat.seq = ++seq;
        beat.healthy = true;
        protocol::ClientFrame frame = std::move(beat);
        auto bytes = encode_client_frame(frame);
        if (!bytes) co_return fail(bytes.error());
        add_mark(beats, seq);
        if (auto sent = co_await write_within(conn, *bytes, limit(now)); !sent)
          co_return co_await write_failed(conn, sent.error());
        // A late tick is not made up for: the next one is a full period after this one was taken
        // (not after the send, whose time would add to every period).
        next_tick = now + period;
        continue;
      }
      auto& frames = run_state.frames;
      if (written < frames.size() && fits(frames[written])) {
        auto& next = frames[written];
        const std::size_t size = next.bytes.size();
        if (auto sent = co_await write_within(conn, next.bytes, limit(now)); !sent)
          co_return co_await write_failed(conn, sent.error());
        if (written == 0) progress = Clock::now();
        if (writes == pinged) unpinged_since = now;
        ++written;
        ++writes;
        written_bytes += size;
        unpinged_bytes += size;
        if (auto at = ping_time(Clock::now(), false); at && *at <= Clock::now()) {
          if (auto pinged_ok = co_await send_ping(conn, limit(now)); !pinged_ok)
            co_return co_await write_failed(conn, pinged_ok.error());
        }
        continue;
      }
      const bool can_take = written == frames.size() && room();
      if (can_take) {
        if (auto item = outbound.try_receive()) {
          if (auto taken_ok = take(std::move(*item)); !taken_ok) co_return fail(taken_ok.error());
          continue;
        }
      }
      // Nothing more may be written now: prove what was.
      const auto ping_at = ping_time(now, true);
      if (ping_at && *ping_at <= now) {
        if (auto pinged_ok = co_await send_ping(conn, limit(now)); !pinged_ok)
          co_return co_await write_failed(conn, pinged_ok.error());
        continue;
      }
      auto deadline = next_tick;
      if (ping_at) deadline = std::min(deadline, *ping_at);
      if (written > 0) deadline = std::min(deadline, proof_due);
      if (drain_end) deadline = std::min(deadline, *drain_end);
      if (!can_take) {
        // The window is full (or a frame waits that does not fit): wait for a proof.
        const auto seen = confirmations.generation();
        if (drain_end) {
          co_await confirmations.wait_until(seen, deadline);
        } else {
          co_await (confirmations.wait_until(seen, deadline) || run_state.close->requested.wait());
        }
        continue;
      }
      if (drain_end) {
        // Draining: what is queued, and what the command being handled still queues.
        if (!dispatching) break;
        // (The queue's variant and the wait's monostate come as one variant.)
        auto next = co_await (outbound.receive_until(deadline) || commands_done.wait());
        if (std::holds_alternative<runtime::QueueClosed>(next)) break;
        if (auto* item = std::get_if<OutboundItem>(&next)) {
          if (auto taken_ok = take(std::move(*item)); !taken_ok) co_return fail(taken_ok.error());
        }
        continue;
      }
      // A tick, a frame, the queue's end, or a close request (drained on the next round).
      auto next = co_await (outbound.receive_until(deadline) || run_state.close->requested.wait());
      if (std::holds_alternative<runtime::QueueClosed>(next)) {
        co_await close_lingering(conn);
        co_return Ended::QueueClosed;
      }
      if (auto* item = std::get_if<OutboundItem>(&next)) {
        if (auto taken_ok = take(std::move(*item)); !taken_ok) co_return fail(taken_ok.error());
      }
    }
    co_await close_lingering(conn);
    co_return Ended::CloseRequested;
  }

  // Ends the read it races after d without a frame. A dispatch holds the count: the wait is
  // measured from the end of the last dispatch.
  asio::awaitable<Expired> dead_after(ws::Connection& conn, nanoseconds d, Clock::time_point started) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      const auto now = Clock::now();
      const auto due = runtime::saturating_add(std::max(started, idle_since), d);
      if (!dispatching && now >= due) break;
      timer.expires_at(dispatching ? runtime::saturating_add(now, d) : due);
      co_await timer.async_wait(asio::use_awaitable);
    }
    abort_for(conn, ChannelError::timed_out(fmt::format("no server frame within {}; presuming dead socket",
                                                        runtime::format_duration(d))));
    co_return Expired{};
  }

  // Reads on while a command is dispatched, so the peer's proofs of delivery keep coming; the
  // commands themselves wait in `inbound` for the dispatcher.
  asio::awaitable<Outcome> read_loop(ws::Connection& conn, nanoseconds d) {
    AbortOnExit shut{conn};
    for (;;) {
      while (inbound.size() >= kInboundBacklog) {
        const auto seen = taken.generation();
        co_await taken.wait_until(seen, Clock::time_point::max());
      }
      auto got = co_await (conn.read() || dead_after(conn, d, Clock::now()));
      if (closing) co_await park();  // the writer's closing handshake owns the stream now
      if (got.index() == 1) co_return fail(*shut_by);
      auto& read = std::get<0>(got);
      if (!read) co_return fail(channel_error_from_ws(read.error()));
      if (!read->has_value()) co_return Ended::PeerEnded;
      const std::vector<uint8_t>& bytes = **read;

      // Read once: a frame that does not decode is probed from the same tree.
      auto decoded = decode_inbound_frame(bytes);
      auto& frame = decoded.frame;
      if (!frame) {
        if (run_state.close_requested()) continue;  // closing: no new command is taken
        const auto id = decoded.command_id;
        log::warn(kTarget, "undecodable server frame; ignoring",
                  {{"error", frame.error().to_string()}, {"command_id", render_probe(id)}});
        inbound.push_back(Inbound{std::nullopt, id});
        arrived.notify();
      } else if (auto* command = std::get_if<protocol::Command>(&*frame)) {
        if (run_state.close_requested()) continue;
        inbound.push_back(Inbound{std::move(*command), std::nullopt});
        arrived.notify();
      } else if (auto* beat = std::get_if<protocol::HeartbeatAck>(&*frame)) {
        answered(beats, beat->seq);
      }
      // A second enrollment acknowledgement while serving changes nothing.
    }
  }

  // The commands one at a time, in arrival order.
  asio::awaitable<Outcome> dispatch_loop() {
    for (;;) {
      if (run_state.close_requested()) {
        inbound.clear();
        taken.notify();
        commands_done.set();
        co_await park();
      }
      if (inbound.empty()) {
        const auto seen = arrived.generation();
        co_await (arrived.wait_until(seen, Clock::time_point::max()) || run_state.close->requested.wait());
        continue;
      }
      Inbound next = std::move(inbound.front());
      inbound.pop_front();
      taken.notify();
      dispatching = true;
      if (next.command) {
        co_await guarded(handler.handle_command(std::move(*next.command)));
      } else {
        co_await guarded(handler.on_undecodable_command(next.probed));
      }
      dispatching = false;
      idle_since = Clock::now();
    }
  }
};

// ---------------------------------------------------------------------------------------------

ChannelClient::ChannelClient(ChannelSettings settings)
    : settings_(std::move(settings)), identity_(settings_.identity), close_(std::make_shared<ChannelCloser::State>()) {}

asio::awaitable<void> ChannelClient::run(ChannelClient client, std::shared_ptr<ChannelHandler> handler,
                                         OutboundReceiver outbound) {
  // The writer, the reader and the dispatcher share one connection: one strand of their own,
  // made from the root so the caller's strand does not serialise them with its other work.
  // Cancelling this await reaches the loop inside.
  auto strand = asio::make_strand(runtime::root_executor(co_await asio::this_coro::executor));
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

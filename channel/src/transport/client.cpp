#include "transport/client.hpp"

#include <algorithm>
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

// Delivery is proven only by the control plane's application: its heartbeat_ack of heartbeat n
// proves every frame written on the connection before heartbeat n, for it reads in order. A Pong
// or a closing handshake may come from a proxy in front of it, whatever its backend did: they
// prove only that the connection lives. Unproven frames on a connection are bounded.
constexpr std::size_t kWindowFrames = 64;
constexpr std::size_t kWindowBytes = std::size_t{32} << 20;
// A delivery probe (a heartbeat ahead of its tick) goes once the frames written since the last
// heartbeat come to this much, or the oldest of them is this old, or when the writer may write
// nothing more (then not sooner than kProbeGap after the previous probe); one unanswered at a time.
constexpr std::size_t kProbeBytes = std::size_t{1} << 20;
constexpr auto kProbeAge = std::chrono::milliseconds(100);
constexpr auto kProbeGap = std::chrono::milliseconds(2);
// Commands read ahead of the dispatcher. Past kInboundBacklog the reader goes on only while
// frames written on its connection wait for their proof, which comes behind whatever commands the
// control plane sent before it; past kInboundBytes of commands it waits whatever is unproven.
constexpr std::size_t kInboundBacklog = 64;
constexpr std::size_t kInboundBytes = std::size_t{64} << 20;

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
  // The same while receiving: a notify ends the receive as a timeout. (Raced against a wait in a
  // select, a receive can lose the race holding a frame, which the select drops.)
  template <class Receiver>
  auto receive_until(Receiver& rx, uint64_t seen, Clock::time_point deadline) {
    return rx.receive_until(generation_ != seen ? Clock::time_point::min() : deadline, &timer_);
  }

 private:
  uint64_t generation_ = 0;
  asio::steady_timer* timer_ = nullptr;
};

// A frame read while serving that goes to the handler, in arrival order.
struct Inbound {
  std::optional<protocol::Command> command;  // else an undecodable frame with this probe result
  std::optional<protocol::Uuid> probed;
  std::size_t bytes = 0;  // of the frame as read
};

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

  // Commands read and not yet dispatched. They outlive the connection they came on: the
  // dispatcher runs across connections, and what it queues goes out on the next one.
  std::deque<Inbound> inbound;
  std::size_t inbound_bytes = 0;
  bool dispatching = false;                     // the dispatcher awaits a handler call
  Clock::time_point idle_since = Clock::now();  // the end of the last dispatch
  runtime::Event commands_done;  // after a close request: every command read before it is dispatched
  Signal arrived;                // for the dispatcher: a command in `inbound`
  Signal room;                   // for the reader: a command taken, or a frame awaiting its proof
  Signal wake;                   // for the writer: a proof, the commands done, or a close request

  bool close_requested() const { return close->requested.is_set(); }
};

namespace {

// The commands one at a time, in arrival order, whichever connection they came on. After a close
// request the reader takes no new command; those read before it are still dispatched.
asio::awaitable<void> dispatch_commands(ChannelClient::RunState& s, ChannelHandler& handler) {
  for (;;) {
    if (s.inbound.empty()) {
      if (s.close_requested()) {
        s.commands_done.set();
        s.wake.notify();
        co_await park();
      }
      const auto seen = s.arrived.generation();
      co_await (s.arrived.wait_until(seen, Clock::time_point::max()) || s.close->requested.wait());
      continue;
    }
    Inbound next = std::move(s.inbound.front());
    s.inbound.pop_front();
    s.inbound_bytes -= next.bytes;
    s.room.notify();
    s.dispatching = true;
    if (next.command) {
      co_await guarded(handler.handle_command(std::move(*next.command)));
    } else {
      co_await guarded(handler.on_undecodable_command(next.probed));
    }
    s.dispatching = false;
    s.idle_since = Clock::now();
  }
}

}  // namespace

struct ChannelClient::Attempt {
  ChannelClient& client;
  ChannelHandler& handler;
  OutboundReceiver& outbound;
  RunState& run_state;

  // Shared by the writer and the reader of the serving connection (one strand).
  bool closing = false;  // the writer runs the closing handshake: the stream is its own

  // Delivery on the serving connection. `writes` counts the frames written on it; frames
  // [confirmed, writes) are the first `written` of run_state.frames. A mark is a heartbeat not
  // yet answered, with the count of frames written before it: its acknowledgement proves them.
  struct Mark {
    uint64_t seq;
    uint64_t writes;
  };
  uint64_t epoch = 0;
  std::size_t written = 0;
  std::size_t written_bytes = 0;
  uint64_t writes = 0;
  uint64_t confirmed = 0;
  std::deque<Mark> beats;
  uint64_t seq = 0;          // of the last heartbeat written
  uint64_t probe = 0;        // the seq of the last probe
  uint64_t beat_writes = 0;  // `writes` when the last heartbeat went
  std::size_t unprobed_bytes = 0;  // written since then
  Clock::time_point unprobed_since{}, last_probe{};
  Clock::time_point progress{};  // the last proof, or the write of the oldest unproven frame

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
    while (!beats.empty() && beats.front().writes <= confirmed) beats.pop_front();  // they prove no more
    run_state.wake.notify();
  }
  // The acknowledgement of heartbeat `n`; one we did not send (or whose frames are proven
  // already) is ignored.
  void answered(uint64_t n) {
    for (auto it = beats.begin(); it != beats.end(); ++it) {
      if (it->seq != n) continue;
      const uint64_t upto = it->writes;
      beats.erase(beats.begin(), it + 1);
      confirm(upto);
      run_state.wake.notify();  // the probe may have been answered, even with nothing to prove
      return;
    }
  }
  // Marks leave from the front only, so the probe waits while one no later than it is left.
  bool probe_unanswered() const { return probe != 0 && !beats.empty() && beats.front().seq <= probe; }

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

    // Serve: the writer and the reader, until one of them ends (the dispatcher is the run's).
    auto served = co_await (write_loop(conn, connector_id, h, d) || read_loop(conn, d) || wake_on_close());
    Outcome outcome = std::visit([](auto& o) { return std::move(o); }, served);
    if (!outcome && shut_by) co_return fail(*shut_by);
    if (!outcome) co_return outcome;
    if (*outcome == Ended::CloseRequested || run_state.close_requested()) co_return Ended::CloseRequested;
    co_await guarded(handler.on_disconnected());
    if (*outcome == Ended::QueueClosed) co_return outcome;
    co_return fail(ChannelError::closed());
  }

  // A close request reaches the writer's waits through `wake`: they are never a select against
  // it. Ends only by cancellation.
  asio::awaitable<Outcome> wake_on_close() {
    co_await run_state.close->requested.wait();
    run_state.wake.notify();
    co_await park();
    co_return Ended::CloseRequested;
  }

  // Our closing handshake, bounded; the connection is shut whatever came of it. The peer's answer
  // proves nothing of our frames: a proxy may give it.
  asio::awaitable<void> close_lingering(ws::Connection& conn) {
    closing = true;
    bool expired = false;
    (void)co_await (conn.close() || expire_and_abort(conn, settings().close_timeout, expired));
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

  // When the next probe should go: frames written since the last heartbeat and no probe waiting
  // for its answer; at once past the probe's size, at the age of the oldest such frame, or, when
  // the writer may write nothing more (`stalled`), a short gap after the last probe.
  std::optional<Clock::time_point> probe_time(Clock::time_point now, bool stalled) const {
    if (writes == beat_writes || probe_unanswered()) return std::nullopt;
    if (stalled) return std::max(now, last_probe + kProbeGap);
    if (unprobed_bytes >= kProbeBytes) return now;
    return unprobed_since + kProbeAge;
  }

  // A heartbeat: on its tick, or early as a probe. Every heartbeat proves what was written before it.
  asio::awaitable<std::expected<void, ChannelError>> send_heartbeat(ws::Connection& conn, protocol::Uuid connector_id,
                                                                    bool as_probe, nanoseconds limit) {
    protocol::Heartbeat beat;
    beat.connector_id = connector_id;
    beat.seq = ++seq;
    beat.healthy = true;
    protocol::ClientFrame frame = std::move(beat);
    auto bytes = encode_client_frame(frame);
    if (!bytes) co_return fail(bytes.error());
    // Marked before the write: the acknowledgement may be read before the write completes.
    if (writes > confirmed) {
      if (beats.size() >= 1024) beats.pop_front();  // a later mark proves more anyway
      beats.push_back(Mark{seq, writes});
    }
    beat_writes = writes;
    unprobed_bytes = 0;
    if (as_probe) {
      probe = seq;
      last_probe = Clock::now();
    }
    co_return co_await write_within(conn, *bytes, limit);
  }

  asio::awaitable<Outcome> write_loop(ws::Connection& conn, protocol::Uuid connector_id, nanoseconds h,
                                      nanoseconds d) {
    AbortOnExit shut{conn};
    const auto period = std::chrono::duration_cast<Clock::duration>(h);
    auto next_tick = Clock::now();  // the first heartbeat goes at once
    std::optional<Clock::time_point> drain_end;  // set once a close is requested
    bool queue_closed = false;  // every sender gone: what was written is proven, then we close
    auto limit = [&](Clock::time_point now) -> nanoseconds {
      if (!drain_end) return d;
      return std::min(d, std::chrono::duration_cast<nanoseconds>(*drain_end - now));
    };
    auto& frames = run_state.frames;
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
        if (auto sent = co_await send_heartbeat(conn, connector_id, false, limit(now)); !sent)
          co_return co_await write_failed(conn, sent.error());
        // A late tick is not made up for: the next one is a full period after this one was taken
        // (not after the send, whose time would add to every period).
        next_tick = now + period;
        continue;
      }
      if (written < frames.size() && fits(frames[written])) {
        auto& next = frames[written];
        const std::size_t size = next.bytes.size();
        if (auto sent = co_await write_within(conn, next.bytes, limit(now)); !sent)
          co_return co_await write_failed(conn, sent.error());
        if (written == 0) {
          progress = Clock::now();
          run_state.room.notify();  // its proof must be read, whatever waits to be dispatched
        }
        if (writes == beat_writes) unprobed_since = now;
        ++written;
        ++writes;
        written_bytes += size;
        unprobed_bytes += size;
        const auto after = Clock::now();
        if (auto at = probe_time(after, false); at && *at <= after) {
          if (auto sent = co_await send_heartbeat(conn, connector_id, true, limit(after)); !sent)
            co_return co_await write_failed(conn, sent.error());
        }
        continue;
      }
      const bool can_take = written == frames.size() && room() && !queue_closed;
      if (can_take) {
        if (auto item = outbound.try_receive()) {
          if (auto taken_ok = take(std::move(*item)); !taken_ok) co_return fail(taken_ok.error());
          continue;
        }
      }
      // Nothing more may be written now: prove what was.
      const auto probe_at = probe_time(now, true);
      if (probe_at && *probe_at <= now) {
        if (auto sent = co_await send_heartbeat(conn, connector_id, true, limit(now)); !sent)
          co_return co_await write_failed(conn, sent.error());
        continue;
      }
      if (frames.empty()) {
        if (queue_closed) {
          co_await close_lingering(conn);
          co_return Ended::QueueClosed;
        }
        // Drained: all queued is proven, and so is what the commands read before the close queued.
        if (drain_end && run_state.commands_done.is_set()) break;
      }
      auto deadline = next_tick;
      if (probe_at) deadline = std::min(deadline, *probe_at);
      if (written > 0) deadline = std::min(deadline, proof_due);
      if (drain_end) deadline = std::min(deadline, *drain_end);
      // Until a tick, a proof or a close request (each notifies `wake`), or with room a frame or
      // the queue's end; a close request is drained on the next round.
      const auto seen = run_state.wake.generation();
      if (!can_take) {
        // The window is full, a frame waits that does not fit, or the queue has ended: wait for a proof.
        co_await run_state.wake.wait_until(seen, deadline);
        continue;
      }
      auto next = co_await run_state.wake.receive_until(outbound, seen, deadline);
      if (std::holds_alternative<runtime::QueueClosed>(next)) queue_closed = true;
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
      const auto due = runtime::saturating_add(std::max(started, run_state.idle_since), d);
      if (!run_state.dispatching && now >= due) break;
      timer.expires_at(run_state.dispatching ? runtime::saturating_add(now, d) : due);
      co_await timer.async_wait(asio::use_awaitable);
    }
    abort_for(conn, ChannelError::timed_out(fmt::format("no server frame within {}; presuming dead socket",
                                                        runtime::format_duration(d))));
    co_return Expired{};
  }

  // Past the backlog, reading waits, unless a frame written here awaits its proof.
  bool backlog_full() const {
    return run_state.inbound_bytes >= kInboundBytes || (run_state.inbound.size() >= kInboundBacklog && written == 0);
  }

  // Reads on while a command is dispatched, so the peer's proofs of delivery keep coming; the
  // commands themselves wait in the run's `inbound` for the dispatcher.
  asio::awaitable<Outcome> read_loop(ws::Connection& conn, nanoseconds d) {
    AbortOnExit shut{conn};
    for (;;) {
      while (backlog_full()) {
        const auto seen = run_state.room.generation();
        co_await run_state.room.wait_until(seen, Clock::time_point::max());
      }
      auto got = co_await (conn.read() || dead_after(conn, d, Clock::now()));
      if (closing) co_await park();  // the writer's closing handshake owns the stream now
      if (got.index() == 1) co_return fail(*shut_by);
      auto& read = std::get<0>(got);
      if (!read) co_return fail(channel_error_from_ws(read.error()));
      if (!read->has_value()) co_return Ended::PeerEnded;  // nothing after a Close is read
      const std::vector<uint8_t>& bytes = **read;

      // Read once: a frame that does not decode is probed from the same tree.
      auto decoded = decode_inbound_frame(bytes);
      auto& frame = decoded.frame;
      if (!frame) {
        if (run_state.close_requested()) continue;  // closing: no new command is taken
        const auto id = decoded.command_id;
        log::warn(kTarget, "undecodable server frame; ignoring",
                  {{"error", frame.error().to_string()}, {"command_id", render_probe(id)}});
        queue_inbound(Inbound{std::nullopt, id, bytes.size()});
      } else if (auto* command = std::get_if<protocol::Command>(&*frame)) {
        if (run_state.close_requested()) continue;
        queue_inbound(Inbound{std::move(*command), std::nullopt, bytes.size()});
      } else if (auto* beat = std::get_if<protocol::HeartbeatAck>(&*frame)) {
        answered(beat->seq);
      }
      // A second enrollment acknowledgement while serving changes nothing.
    }
  }

  void queue_inbound(Inbound in) {
    run_state.inbound_bytes += in.bytes;
    run_state.inbound.push_back(std::move(in));
    run_state.arrived.notify();
  }
};

// ---------------------------------------------------------------------------------------------

ChannelClient::ChannelClient(ChannelSettings settings)
    : settings_(std::move(settings)), identity_(settings_.identity), close_(std::make_shared<ChannelCloser::State>()) {}

asio::awaitable<void> ChannelClient::run(ChannelClient client, std::shared_ptr<ChannelHandler> handler,
                                         OutboundReceiver outbound) {
  // The attempts and the dispatcher share one connection's state: one strand of their own, made
  // from the root so the caller's strand does not serialise them with its other work.
  // Cancelling this await reaches the loops inside.
  auto strand = asio::make_strand(runtime::root_executor(co_await asio::this_coro::executor));
  co_await asio::co_spawn(strand, serve_forever(std::move(client), std::move(handler), std::move(outbound)),
                          asio::use_awaitable);
}

asio::awaitable<void> ChannelClient::serve_forever(ChannelClient client, std::shared_ptr<ChannelHandler> handler,
                                                   OutboundReceiver outbound) {
  RunState state(client.settings_.backoff, client.close_);
  auto attempts = attempt_forever(client, *handler, outbound, state);
  auto dispatcher = dispatch_commands(state, *handler);
  (void)co_await (std::move(attempts) || std::move(dispatcher));
}

asio::awaitable<void> ChannelClient::attempt_forever(ChannelClient& client, ChannelHandler& handler,
                                                     OutboundReceiver& outbound, RunState& state) {
  for (;;) {
    if (state.close_requested()) co_return;
    Attempt attempt{client, handler, outbound, state};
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

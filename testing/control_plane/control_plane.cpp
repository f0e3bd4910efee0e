/*
 * Runs a WebSocket server that plays the control plane for tests, on one io_context driven by one
 * background thread. The accept loop starts a coroutine per connection, which does the upgrade,
 * reads a first message, answers it as the settings say, and then runs a reading and a writing
 * loop side by side until one of them ends. What the server is told to send goes through a
 * per-connection queue that the writing loop empties; the calls on the public class post to that
 * thread or take the mutex. Settings and records live under the mutex, and each change to the
 * records bumps an event counter that wakes the waiting test threads.
 */
#include "control_plane/control_plane.hpp"

#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <zstd.h>

#include "control_plane/frame_scan.hpp"
#include "runtime/queue.hpp"
#include "runtime/task.hpp"

namespace pellox_testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// Completions hand back their error as the first tuple element instead of throwing, so a
// connection that breaks is an ordinary branch in the coroutines below.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One entry of a connection's queue. Binary and Text carry `bytes`; the other kinds are commands
// with no payload, carried out by write_item in their turn, so a Close queued after two frames
// goes out after them.
struct Outgoing {
  enum Kind { Binary, Text, Close, Drop, StopReading, StopTaking, CloseAndHold } kind = Binary;
  std::vector<uint8_t> bytes;
};

// Into `out`, whose capacity is kept from frame to frame: a long extract's frames are megabytes
// each, and a fresh buffer per frame costs the server more than reading it.
void decode_json(const std::vector<uint8_t>& frame, ZSTD_DCtx* ds, std::string& out) {
  out.clear();
  if (frame.empty()) return;
  // The first byte tells how the rest is packed: 0 for plain JSON, 1 for a zstd frame. The text {}
  // sent plain is thus three bytes, a 0 and the two braces.
  if (frame[0] == 0) {
    out.assign(frame.begin() + 1, frame.end());
    return;
  }
  // Any other tag leaves `out` empty; the frame is still recorded, just without text.
  if (frame[0] != 1) return;
  // The context serves frame after frame, and an earlier one may have stopped halfway. Resetting
  // the session drops that leftover state, which would otherwise be taken as the start of this
  // frame.
  ZSTD_DCtx_reset(ds, ZSTD_reset_session_only);
  ZSTD_inBuffer in{frame.data() + 1, frame.size() - 1, 0};
  // A first guess at the unpacked size: a 1 MB frame gets room for 4 MB. Since the frame holds at
  // least its tag byte, the capacity is never zero from here on, which the doubling in the loop
  // relies on.
  if (out.capacity() < 4 * frame.size()) out.reserve(4 * frame.size());
  for (;;) {
    std::size_t len = out.size();
    if (out.capacity() == len) out.reserve(2 * len);
    // The string is stretched over its whole capacity so that zstd can write into it, then cut
    // back to the bytes produced. With 4 MB full and more to come, the next round doubles to at
    // least 8 MB and goes on at offset `len`.
    out.resize(out.capacity());
    ZSTD_outBuffer o{out.data() + len, out.size() - len, 0};
    const std::size_t ret = ZSTD_decompressStream(ds, &o, &in);
    out.resize(len + o.pos);
    // A damaged frame gives empty text, not the part that was unpacked before the error.
    if (ZSTD_isError(ret)) {
      out.clear();
      return;
    }
    // Zero means the zstd frame is complete. Input used up with output room to spare means the
    // frame was cut short, and the text so far is kept. If the output is full, zstd may still hold
    // data back, so the loop must go round again.
    if (ret == 0 || (in.pos == in.size && o.pos < o.size)) return;
  }
}

struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// Without a tree: a row batch of a million cells would be parsed whole just for this.
std::string type_of(const std::string& json) { return std::string(top_string(json, "type").value_or("")); }

// Builds the full tree, which is fine here because answer() asks only for frames of type
// heartbeat. Text that does not parse, or a seq that is missing or no integer, gives nullopt, and
// then no ack is sent.
std::optional<uint64_t> seq_of(const std::string& json) {
  boost::system::error_code ec;
  auto v = boost::json::parse(json, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto* s = v.as_object().if_contains("seq");
  if (!s) return std::nullopt;
  // Boost.JSON parses a number such as 7 as int64 and uses uint64 only above the int64 range, so
  // both have to be accepted.
  if (s->is_uint64()) return s->as_uint64();
  if (s->is_int64()) return static_cast<uint64_t>(s->as_int64());
  return std::nullopt;
}

}  // namespace

// The plain form that decode_json reads back: tag byte 0, then the text unchanged.
std::vector<uint8_t> json_frame(std::string_view json) {
  std::vector<uint8_t> f;
  f.reserve(json.size() + 1);
  f.push_back(0);
  f.insert(f.end(), json.begin(), json.end());
  return f;
}

// The compressed form: tag byte 1, then one zstd frame. The buffer starts at the worst-case size
// for this input, so the compressor cannot run out of room, and is cut to the n bytes written plus
// the tag.
std::vector<uint8_t> zstd_frame(std::string_view json) {
  std::vector<uint8_t> f(ZSTD_compressBound(json.size()) + 1);
  f[0] = 1;
  std::size_t n = ZSTD_compress(f.data() + 1, f.size() - 1, json.data(), json.size(), 3);
  if (ZSTD_isError(n)) throw std::runtime_error("zstd_frame: compression failed");
  f.resize(n + 1);
  return f;
}

// The state falls into three groups. The options, TLS context, certificates, pool and port are set
// before the thread starts and can be read without a lock; behaviour and record are guarded by
// `mutex`; the connection maps and `newest` are touched on the io thread, so other threads must
// post to reach them.
struct ControlPlane::Impl {
  explicit Impl(ControlPlane& o, ControlPlaneOptions opt)
      : owner(o), options(std::move(opt)), io(std::make_unique<asio::io_context>()), acceptor(std::in_place, *io) {}

  ControlPlane& owner;
  ControlPlaneOptions options;
  // Held by pointer so that the destructor can destroy it, and the coroutines suspended in it,
  // ahead of the other members those coroutines refer to.
  std::unique_ptr<asio::io_context> io;
  std::optional<tcp::acceptor> acceptor;  // goes before io
  std::unique_ptr<ssl::context> tls;
  TestPki pki;
  std::thread thread;
  std::unique_ptr<asio::thread_pool> pool;  // decodes frames when options.decode_threads > 0
  uint16_t port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Grows with each recorded change. A waiter compares it with the value it saw before checking
  // its condition, so a change in between is not missed.
  uint64_t events = 0;
  // Behaviour (under mutex)
  EnrollReply reply = EnrollReply::Accept;
  std::string connector_id = "0190a5b0-7c3e-7a4e-9d2f-5b8c1e6a4f01";
  std::optional<std::string> credential;
  uint32_t heartbeat_secs = 30;
  std::optional<std::string> reason;
  std::vector<uint8_t> first_reply;
  Serving serving = Serving::Normal;
  std::chrono::milliseconds ping_interval{100};
  // Complete frames, tag byte included, sent as they are right after the ack of an accepted
  // enrollment.
  std::vector<std::vector<uint8_t>> script;
  std::optional<int> stop_after_last;  // heartbeats answered after a last batch, then deaf
  // Record (under mutex)
  int connections = 0;
  int open = 0;
  int client_closes = 0;
  int stops = 0;  // stop_reading and stop_taking switches taken
  int last_batch_stops = 0;
  int not_taken = 0;
  std::vector<ReceivedFrame> frames;
  std::vector<std::string> upgrades;
  // Live connections (io thread only)
  std::map<int, pellox_channel::runtime::Sender<Outgoing>> live;
  std::map<int, pellox_channel::runtime::Event> deaf;  // set: the connection reads no more
  std::map<int, pellox_channel::runtime::Event> numb;  // set: the application takes no more
  // Ids start at 1, so 0 matches no connection. It is not moved back when the newest connection
  // ends: what is pushed then is dropped, even if an older connection is still open.
  int newest = 0;

  // The caller must hold `mutex`. All waiters are woken because each may be waiting for a
  // different condition.
  void bump() {
    ++events;
    changed.notify_all();
  }

  // The caller holds `mutex`, which is not recursive, so locking here again would deadlock. The
  // credential key is left out altogether when none is set.
  std::string enroll_ack_json_locked() const {
    boost::json::object o;
    o["type"] = "enroll_ack";
    o["accepted"] = true;
    o["connector_id"] = connector_id;
    if (credential) o["credential"] = *credential;
    o["heartbeat_interval_secs"] = heartbeat_secs;
    return boost::json::serialize(o);
  }

  std::string reject_json_locked() const {
    boost::json::object o;
    o["type"] = "enroll_ack";
    o["accepted"] = false;
    o["connector_id"] = connector_id;
    o["heartbeat_interval_secs"] = 0;
    if (reason) o["reason"] = *reason;
    return boost::json::serialize(o);
  }

  // A switch for the newest connection; true once it has taken it.
  bool take_switch(Outgoing::Kind kind) {
    // The count is read before the switch is queued, so one taken at once still shows: with 2
    // before, the wait ends at 3. It returns false if the time runs out, as it does when the
    // newest connection is gone. It must not be called on the io thread, which has to be free to
    // take the switch.
    int before;
    {
      std::lock_guard lock(mutex);
      before = stops;
    }
    push({kind, {}});
    return owner.wait_until([&](const ControlPlane&) {
      std::lock_guard lock(mutex);
      return stops > before;
    });
  }

  void push(Outgoing item) {
    // The map and `newest` belong to the io thread, so the lookup is done there. The call returns
    // before the item is queued, and an item for a connection that has ended is dropped.
    asio::post(*io, [this, item = std::move(item)]() mutable {
      if (auto it = live.find(newest); it != live.end()) it->second.try_send(std::move(item));
    });
  }

  // A connection's frames are decoded into one scratch frame whose buffers are reused; what is
  // recorded is a copy of it only when bodies are kept.
  struct Scratch {
    ReceivedFrame frame;
    std::unique_ptr<ZSTD_DCtx, DCtxFree> ds{ZSTD_createDCtx()};
  };

  const ReceivedFrame& record(int conn, Scratch& scratch) {
    // The reference returned points into `scratch`, so it holds good only until the next message
    // is read into it.
    ReceivedFrame& f = scratch.frame;
    f.connection = conn;
    decode(f, scratch.ds.get());
    keep(f);
    return f;
  }

  void decode(ReceivedFrame& f, ZSTD_DCtx* ds) const {
    // Touches only the frame, the context passed in and the options, so pool threads can run it
    // without the mutex. The `inspect` callback therefore runs on those threads too, possibly for
    // several frames at once.
    decode_json(f.bytes, ds, f.json);
    f.type = type_of(f.json);
    if (options.inspect) options.inspect(f);
  }

  // A decoded frame, taken by the application.
  void keep(ReceivedFrame& f) {
    // The time is that of the taking, not of the arrival: with a decode pool a frame may have
    // waited behind others.
    f.at = Clock::now();
    // Called without the mutex and before the frame is recorded, so it has returned by the time a
    // waiting test can see the frame.
    if (options.observe) options.observe(f);
    // The copy is made before the lock is taken, so megabytes of body are not copied while other
    // threads wait for the mutex.
    ReceivedFrame kept;
    if (options.keep_bodies) {
      kept = f;
    } else {
      kept.connection = f.connection;
      kept.type = f.type;
      kept.at = f.at;
    }
    // The frame object is filled again for a later message, and a note left in it would pass for
    // that message's own. The copy in `kept` is already made.
    f.note.reset();
    std::lock_guard lock(mutex);
    frames.push_back(std::move(kept));
    bump();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(kTuple);
      // Closing the acceptor, as shut_down does, makes the pending accept fail, and that ends the
      // loop.
      if (ec) co_return;
      if (tls) {
        // Detached, so the loop can accept the next client at once. All connections run on the one
        // io thread, which is why they need no strand.
        asio::co_spawn(*io, serve_tls(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(*io, serve_plain(std::move(socket)), asio::detached);
      }
    }
  }

  asio::awaitable<void> serve_plain(tcp::socket socket) {
    websocket::stream<tcp::socket> ws(std::move(socket));
    co_await serve(ws);
  }

  asio::awaitable<void> serve_tls(tcp::socket socket) {
    websocket::stream<ssl::stream<tcp::socket>> ws(std::move(socket), *tls);
    auto [ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, kTuple);
    // A client that fails the handshake is gone before serve() runs, so it is not counted as a
    // connection.
    if (ec) co_return;
    co_await serve(ws);
  }

  // The message into `out` (its capacity reused); false when the connection ended.
  template <class Ws>
  asio::awaitable<bool> read_message(Ws& ws, beast::flat_buffer& buffer, std::vector<uint8_t>& out) {
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, kTuple);
    // Counts the reads ended by a WebSocket close, as opposed to TCP just ending; both return
    // false.
    if (ec == websocket::error::closed) {
      std::lock_guard lock(mutex);
      ++client_closes;
      bump();
    }
    if (ec) co_return false;
    const auto* p = static_cast<const uint8_t*>(buffer.cdata().data());
    out.assign(p, p + n);
    co_return true;
  }

  template <class Ws>
  asio::awaitable<bool> write_message(Ws& ws, const Outgoing& item) {
    // The message type is a setting that stays on the stream, so it is set before each write;
    // otherwise a binary frame after a text one would go out as text.
    if (item.kind == Outgoing::Text) {
      ws.text(true);
    } else {
      ws.binary(true);
    }
    auto [ec, n] = co_await ws.async_write(asio::buffer(item.bytes), kTuple);
    (void)n;
    co_return !ec;
  }

  template <class Ws>
  asio::awaitable<void> serve(Ws& ws) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    {
      // The request is read here, not by async_accept, so that its header can be recorded.
      // Anything but a WebSocket upgrade is dropped without an answer and without being counted.
      auto [ec, n] = co_await http::async_read(ws.next_layer(), buffer, req, kTuple);
      (void)n;
      if (ec || !websocket::is_upgrade(req)) co_return;
    }
    {
      auto [ec] = co_await ws.async_accept(req, kTuple);
      if (ec) co_return;
    }
    int id;
    {
      std::lock_guard lock(mutex);
      std::ostringstream headers;
      headers << req.base();
      upgrades.push_back(headers.str());
      id = ++connections;
      ++open;
      bump();
    }
    // One sender goes into `live` for the public methods, and another goes to the connection
    // itself, which queues its heartbeat acks with it.
    auto [tx, rx] = pellox_channel::runtime::make_queue<Outgoing>(co_await asio::this_coro::executor, 64);
    live.emplace(id, tx);
    deaf.emplace(id, pellox_channel::runtime::Event());
    numb.emplace(id, pellox_channel::runtime::Event());
    newest = id;
    co_await run_connection(ws, id, tx, rx, buffer);
    // Runs on the io thread before `open` falls, so once a test sees the connection gone, a push
    // can no longer find it.
    live.erase(id);
    deaf.erase(id);
    numb.erase(id);
    std::lock_guard lock(mutex);
    --open;
    bump();
  }

  template <class Ws>
  asio::awaitable<void> run_connection(Ws& ws, int id, pellox_channel::runtime::Sender<Outgoing> self,
                                       pellox_channel::runtime::Receiver<Outgoing>& rx, beast::flat_buffer& buffer) {
    Scratch scratch;
    if (!co_await read_message(ws, buffer, scratch.frame.bytes)) co_return;

    // The reply is settled before the enroll frame can be seen: a test that changes the
    // settings once it sees the frame changes those of the next connection only.
    EnrollReply how;
    Serving mode;
    std::chrono::milliseconds ping_every;
    // Copied out under the lock and sent after it is released, since a mutex must not be held
    // while a coroutine is suspended.
    std::vector<Outgoing> opening;
    {
      std::lock_guard lock(mutex);
      how = reply;
      mode = serving;
      ping_every = ping_interval;
      switch (how) {
        case EnrollReply::Accept: {
          auto ack = enroll_ack_json_locked();
          opening.push_back({Outgoing::Binary, json_frame(ack)});
          for (const auto& f : script) opening.push_back({Outgoing::Binary, f});
          break;
        }
        case EnrollReply::Reject:
          opening.push_back({Outgoing::Binary, json_frame(reject_json_locked())});
          break;
        case EnrollReply::Raw:
          opening.push_back({Outgoing::Binary, first_reply});
          break;
        case EnrollReply::Close:
          opening.push_back({Outgoing::Close, {}});
          break;
        case EnrollReply::Silent:
          break;
      }
    }
    record(id, scratch);
    // After anything but an acceptance there are no acks and no pings, yet the connection is still
    // read and its frames recorded.
    if (how != EnrollReply::Accept) mode = Serving::Silent;
    for (const auto& item : opening) {
      if (!co_await write_item(ws, id, item)) co_return;
    }
    // The first loop to finish cancels the other: a failed read stops the writer, and a Drop
    // carried out by the writer stops the reader. Both have ended before the locals they refer to
    // go away.
    co_await (read_loop(ws, id, self, mode, buffer, scratch) || write_loop(ws, id, rx, mode, ping_every));
  }

  asio::awaitable<void> park() {
    // A deadline that does not come, so the wait ends only by cancellation, as when the writing
    // loop finishes.
    asio::steady_timer forever(co_await asio::this_coro::executor, Clock::time_point::max());
    co_await forever.async_wait(kTuple);
  }

  template <class Ws>
  asio::awaitable<bool> write_item(Ws& ws, int id, const Outgoing& item) {
    switch (item.kind) {
      case Outgoing::StopReading:
      case Outgoing::StopTaking: {
        (item.kind == Outgoing::StopReading ? deaf : numb)[id].set();
        // The event is set before the count rises, so when take_switch returns true the switch is
        // already in force.
        std::lock_guard lock(mutex);
        ++stops;
        bump();
        co_return true;  // a later Drop still ends it
      }
      case Outgoing::CloseAndHold: {
        deaf[id].set();
        // Unmasked, code 1000, under the WebSocket layer: it neither waits for the answer nor
        // ends TCP.
        static constexpr uint8_t kClose[] = {0x88, 0x02, 0x03, 0xE8};
        // The next layer is the TLS stream with TLS on and the TCP socket without it, so the same
        // write suits both.
        auto [ec, n] = co_await asio::async_write(ws.next_layer(), asio::buffer(kClose), kTuple);
        (void)n;
        co_return !ec;
      }
      case Outgoing::Binary:
      case Outgoing::Text:
        co_return co_await write_message(ws, item);
      case Outgoing::Close: {
        auto [ec] = co_await ws.async_close(websocket::close_code::normal, kTuple);
        (void)ec;
        co_return true;  // keep reading until the client goes
      }
      case Outgoing::Drop: {
        boost::system::error_code ignored;
        // Closes the TCP socket beneath WebSocket and TLS, so the client gets neither a Close
        // frame nor a TLS shutdown. The false returned ends the writing loop, and with it the
        // connection.
        beast::get_lowest_layer(ws).close(ignored);
        co_return false;
      }
    }
    co_return false;
  }

  // What the application does with a frame once it has taken it: answers a heartbeat, and after
  // a last batch counts the heartbeats down to going deaf (then it never returns).
  asio::awaitable<bool> answer(int id, const ReceivedFrame& f, pellox_channel::runtime::Sender<Outgoing>& self,
                               Serving mode, std::optional<int>& acks_left) {
    // `acks_left` stays empty until a last batch arrives while a limit is set. With a limit of 2,
    // the next two heartbeats are answered, taking it to 1 and then 0, and the second puts the
    // connection to sleep. With a limit of 0 it sleeps at the batch itself.
    if (!acks_left && f.type == "report" && top_string(f.json, "report") == "row_batch" &&
        top_member(f.json, "last") == "true") {
      std::lock_guard lock(mutex);
      acks_left = stop_after_last;
    }
    if (mode == Serving::Normal && f.type == "heartbeat") {
      // Every heartbeat is answered, as the control plane does; a full queue holds the reading.
      if (auto seq = seq_of(f.json)) {
        Outgoing ack{Outgoing::Binary, json_frame(fmt::format(R"({{"type":"heartbeat_ack","seq":{}}})", *seq))};
        // Queued for the writing loop, not written here, because a Beast stream allows one write
        // at a time.
        if (!co_await self.send(std::move(ack))) co_return false;
      }
      if (acks_left) --*acks_left;
    }
    if (acks_left && *acks_left <= 0) {
      deaf[id].set();
      {
        // The inner block lets go of the mutex before the park. Held across it, the mutex would
        // block every method that locks it.
        std::lock_guard lock(mutex);
        ++last_batch_stops;
        bump();
      }
      co_await park();
    }
    co_return true;
  }

  // A message read and let through the switches; false when the connection ended.
  template <class Ws>
  asio::awaitable<bool> next_message(Ws& ws, int id, beast::flat_buffer& buffer, std::vector<uint8_t>& out) {
    for (;;) {
      if (!co_await read_message(ws, buffer, out)) co_return false;
      // A read already under way when the switch came still completes; its message is held here
      // and not recorded.
      if (deaf[id].is_set()) co_await park();
      if (!numb[id].is_set()) co_return true;
      // The message is thrown away but counted, and reading goes on, so the client sees its bytes
      // drained although the application takes nothing.
      std::lock_guard lock(mutex);
      ++not_taken;
      bump();
    }
  }

  template <class Ws>
  asio::awaitable<void> read_loop(Ws& ws, int id, pellox_channel::runtime::Sender<Outgoing>& self, Serving mode,
                                  beast::flat_buffer& buffer, Scratch& scratch) {
    if (mode == Serving::AcksOnly || mode == Serving::CloseAndHold) {
      // Never read: the connector's writes pile up in the socket buffers.
      asio::steady_timer forever(co_await asio::this_coro::executor, Clock::time_point::max());
      co_await forever.async_wait(kTuple);
      co_return;
    }
    if (pool) {
      co_await read_ahead(ws, id, self, mode, buffer);
      co_return;
    }
    std::optional<int> acks_left;  // after a last batch: heartbeats still to answer before going deaf
    for (;;) {
      if (!co_await next_message(ws, id, buffer, scratch.frame.bytes)) co_return;
      const auto& f = record(id, scratch);
      if (!co_await answer(id, f, self, mode, acks_left)) co_return;
    }
  }

  // With a decode pool: frames are read ahead of the application and decoded on the pool, several
  // at once, then taken in the order they came, as one thread would take them.
  struct Decoding {
    ReceivedFrame frame;
    pellox_channel::runtime::Event done;
  };
  // Bounds how far reading may run ahead: when the queue is full, the send in read_into waits and
  // no further message is read.
  static constexpr std::size_t kReadAhead = 32;

  template <class Ws>
  asio::awaitable<void> read_ahead(Ws& ws, int id, pellox_channel::runtime::Sender<Outgoing>& self, Serving mode,
                                   beast::flat_buffer& buffer) {
    auto [tx, rx] = pellox_channel::runtime::make_queue<std::shared_ptr<Decoding>>(co_await asio::this_coro::executor,
                                                                                  kReadAhead);
    // Taken frames are filled again (both loops run on the server's thread): their buffers are
    // megabytes, and fresh ones cost more than the decoding.
    std::vector<std::shared_ptr<Decoding>> spare;
    auto reading = read_into(ws, id, buffer, std::move(tx), spare);
    auto taking = take_decoded(id, self, mode, std::move(rx), spare);
    // Waits for both, unlike the || above, so the frames read before the connection ended are
    // still taken and recorded. The sender is moved into read_into and goes away with it, which
    // lets take_decoded come to the end of the queue.
    co_await (std::move(reading) && std::move(taking));
  }

  template <class Ws>
  asio::awaitable<void> read_into(Ws& ws, int id, beast::flat_buffer& buffer,
                                  pellox_channel::runtime::Sender<std::shared_ptr<Decoding>> decoded,
                                  std::vector<std::shared_ptr<Decoding>>& spare) {
    for (;;) {
      std::shared_ptr<Decoding> d;
      if (spare.empty()) {
        d = std::make_shared<Decoding>();
      } else {
        d = std::move(spare.back());
        spare.pop_back();
        // The old event is still set from the last use. Without a new one, take_decoded would go
        // ahead before this frame is decoded.
        d->done = pellox_channel::runtime::Event();
      }
      if (!co_await next_message(ws, id, buffer, d->frame.bytes)) co_return;
      d->frame.connection = id;
      // The job holds its own reference, so the frame outlives a connection that ends while it is
      // being decoded. Each pool thread has its own zstd context, since two threads cannot share
      // one.
      asio::post(*pool, [this, d] {
        thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> ds{ZSTD_createDCtx()};
        decode(d->frame, ds.get());
        d->done.set();
      });
      // Queued in reading order, whatever order the decoding ends in: if the second frame is done
      // first, take_decoded still waits on the first.
      if (!co_await decoded.send(d)) co_return;
    }
  }

  asio::awaitable<void> take_decoded(int id, pellox_channel::runtime::Sender<Outgoing>& self, Serving mode,
                                     pellox_channel::runtime::Receiver<std::shared_ptr<Decoding>> decoded,
                                     std::vector<std::shared_ptr<Decoding>>& spare) {
    std::optional<int> acks_left;
    while (auto d = co_await decoded.receive()) {
      co_await (*d)->done.wait();
      keep((*d)->frame);
      if (!co_await answer(id, (*d)->frame, self, mode, acks_left)) co_return;
      // Given back only after answer() has used its text, as read_into may overwrite it from then
      // on.
      spare.push_back(std::move(*d));
    }
  }

  template <class Ws>
  asio::awaitable<void> write_loop(Ws& ws, int id, pellox_channel::runtime::Receiver<Outgoing>& rx, Serving mode,
                                   std::chrono::milliseconds ping_every) {
    if (mode == Serving::CloseAndHold) {
      // A Close frame (unmasked, code 1000) written under the WebSocket layer, which then knows
      // nothing of it and so neither waits for the answer nor ends TCP.
      static constexpr uint8_t kClose[] = {0x88, 0x02, 0x03, 0xE8};
      auto [ec, n] = co_await asio::async_write(ws.next_layer(), asio::buffer(kClose), kTuple);
      (void)n;
      if (ec) co_return;
    }
    const bool periodic = mode == Serving::PingsOnly || mode == Serving::AcksOnly;
    // Without periodic sending the deadline is never reached, and the loop wakes only for queued
    // items or the closing of the queue.
    auto next_ping = periodic ? Clock::now() + ping_every : Clock::time_point::max();
    for (;;) {
      auto r = co_await rx.receive_until(next_ping);
      if (std::holds_alternative<pellox_channel::runtime::QueueClosed>(r)) co_return;
      if (std::holds_alternative<pellox_channel::runtime::QueueTimeout>(r)) {
        // These acks answer nothing: in this mode the connection is not read after its first
        // message, so the seq is a fixed 1.
        if (mode == Serving::AcksOnly) {
          Outgoing ack{Outgoing::Binary, json_frame(R"({"type":"heartbeat_ack","seq":1})")};
          if (!co_await write_message(ws, ack)) co_return;
        } else {
          auto [ec] = co_await ws.async_ping({}, kTuple);
          if (ec) co_return;
        }
        // Counted from the end of the write, so a slow write delays the next one instead of
        // letting several bunch up. Sending a queued item leaves the deadline as it was.
        next_ping = Clock::now() + ping_every;
        continue;
      }
      if (!co_await write_item(ws, id, std::get<Outgoing>(r))) co_return;
    }
  }
};

// Everything up to the thread start runs in the caller, so a port that cannot be bound throws from
// here with no thread to clean up. The socket already listens on return, so a client can connect
// at once.
ControlPlane::ControlPlane(ControlPlaneOptions options) : impl_(std::make_unique<Impl>(*this, std::move(options))) {
  auto& s = *impl_;
  if (s.options.tls) {
    s.pki = make_test_pki(s.options.cert_dns_names, s.options.cert_ip_addresses);
    s.tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    s.tls->use_certificate_chain(asio::buffer(s.pki.server_cert_pem));
    s.tls->use_private_key(asio::buffer(s.pki.server_key_pem), ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address(s.options.host), s.options.port);
  s.acceptor->open(ep.protocol());
  s.acceptor->set_option(tcp::acceptor::reuse_address(true));
  s.acceptor->bind(ep);
  s.acceptor->listen();
  // Asked of the socket because port 0 in the options lets the system pick a free one.
  s.port = s.acceptor->local_endpoint().port();
  if (s.options.decode_threads > 0) s.pool = std::make_unique<asio::thread_pool>(s.options.decode_threads);
  // Spawned before run() is called, which would return at once if it found no work.
  asio::co_spawn(*s.io, s.accept_loop(), asio::detached);
  s.thread = std::thread([&s] { s.io->run(); });
}

ControlPlane::~ControlPlane() {
  shut_down();
  auto& s = *impl_;
  // Ends run() even if a connection outlasted the wait in shut_down. The join has to come before
  // `live` is touched here, as it belongs to that thread until then, and the pool is joined while
  // the options its jobs read still exist.
  s.io->stop();
  s.thread.join();
  if (s.pool) s.pool->join();  // its work touches only what it decodes
  s.live.clear();
  s.acceptor.reset();
  s.io.reset();  // pending coroutines go while the rest is still alive
}

uint16_t ControlPlane::port() const { return impl_->port; }

std::string ControlPlane::url(std::string_view host, std::string_view path) const {
  std::string h(host.empty() ? std::string_view(impl_->options.host) : host);
  return fmt::format("{}://{}:{}{}", impl_->options.tls ? "wss" : "ws", h, impl_->port, path);
}

const TestPki& ControlPlane::pki() const { return impl_->pki; }

// These fields are read once per connection, after its first message, so a setter affects
// connections that have yet to reach that point and leaves a running one alone. It does not wake
// waiters.
#define PELLOX_SETTER(name, field, type)          \
  void ControlPlane::name(type value) {           \
    std::lock_guard lock(impl_->mutex);           \
    impl_->field = std::move(value);              \
  }
PELLOX_SETTER(set_enroll_reply, reply, EnrollReply)
PELLOX_SETTER(set_connector_id, connector_id, std::string)
PELLOX_SETTER(set_credential, credential, std::optional<std::string>)
PELLOX_SETTER(set_heartbeat_secs, heartbeat_secs, uint32_t)
PELLOX_SETTER(set_reject_reason, reason, std::optional<std::string>)
PELLOX_SETTER(set_first_reply, first_reply, std::vector<uint8_t>)
PELLOX_SETTER(set_serving, serving, Serving)
PELLOX_SETTER(set_ping_interval, ping_interval, std::chrono::milliseconds)
PELLOX_SETTER(set_script, script, std::vector<std::vector<uint8_t>>)
#undef PELLOX_SETTER

void ControlPlane::send(std::vector<uint8_t> frame) { impl_->push({Outgoing::Binary, std::move(frame)}); }
// Sent as a text message with no tag byte added.
void ControlPlane::send_text(std::string text) {
  impl_->push({Outgoing::Text, std::vector<uint8_t>(text.begin(), text.end())});
}
void ControlPlane::close_current() { impl_->push({Outgoing::Close, {}}); }
// Returns before the connection is dropped; a test that needs it gone has to wait for the open
// count to fall.
void ControlPlane::drop_current() { impl_->push({Outgoing::Drop, {}}); }
bool ControlPlane::stop_reading_current() { return impl_->take_switch(Outgoing::StopReading); }
bool ControlPlane::stop_taking_current() { return impl_->take_switch(Outgoing::StopTaking); }
void ControlPlane::set_stop_after_last_batch(std::optional<int> heartbeats) {
  // Read when a last batch arrives, so unlike the settings above it also reaches a running
  // connection, as long as its countdown has not begun.
  std::lock_guard lock(impl_->mutex);
  impl_->stop_after_last = heartbeats;
}
int ControlPlane::stops_after_last_batch() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->last_batch_stops;
}
int ControlPlane::frames_not_taken() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->not_taken;
}
void ControlPlane::close_and_hold_current() { impl_->push({Outgoing::CloseAndHold, {}}); }

void ControlPlane::shut_down() {
  auto& s = *impl_;
  // The acceptor is closed first so that no new connection slips in. The Drop takes its place in
  // each queue behind what is already there.
  asio::post(*s.io, [&s] {
    boost::system::error_code ignored;
    s.acceptor->close(ignored);
    for (auto& [id, tx] : s.live) tx.try_send({Outgoing::Drop, {}});
  });
  // `open` covers upgraded connections only; one still in its handshake is not waited for, and the
  // destructor ends it.
  wait_until([](const ControlPlane& cp) { return cp.open_connections() == 0; }, std::chrono::seconds(2));
}

int ControlPlane::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

int ControlPlane::open_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open;
}

int ControlPlane::client_closes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->client_closes;
}

std::vector<ReceivedFrame> ControlPlane::frames() const {
  // Returns a copy, since the io thread may add to the vector at any moment. With bodies kept that
  // can be large, so frame_count() is the cheaper one to poll.
  std::lock_guard lock(impl_->mutex);
  return impl_->frames;
}

std::size_t ControlPlane::frame_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->frames.size();
}

ReceivedFrame ControlPlane::frame(std::size_t i) const {
  std::lock_guard lock(impl_->mutex);
  // Throws std::out_of_range when frame i has not been recorded yet.
  return impl_->frames.at(i);
}

std::vector<ReceivedFrame> ControlPlane::frames_of_type(std::string_view type) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<ReceivedFrame> out;
  for (const auto& f : impl_->frames)
    if (f.type == type) out.push_back(f);
  return out;
}

std::vector<std::string> ControlPlane::upgrade_requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->upgrades;
}

std::string ControlPlane::enroll_ack_json() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->enroll_ack_json_locked();
}

bool ControlPlane::wait_until(const std::function<bool(const ControlPlane&)>& done,
                              std::chrono::milliseconds timeout) const {
  auto deadline = Clock::now() + timeout;
  std::unique_lock lock(impl_->mutex);
  for (;;) {
    // The counter is noted before `done` runs, and `done` runs unlocked because it calls methods
    // that lock. If the counter was 5 and a frame makes it 6 during the check, the wait below
    // returns at once and the condition is checked again.
    auto seen = impl_->events;
    lock.unlock();
    if (done(*this)) return true;
    lock.lock();
    if (!impl_->changed.wait_until(lock, deadline, [&] { return impl_->events != seen; })) {
      lock.unlock();
      // One last check after the deadline, so even a zero timeout reports a condition that already
      // holds.
      return done(*this);
    }
  }
}

std::optional<ReceivedFrame> ControlPlane::wait_for_frame(std::string_view type, std::size_t n,
                                                          std::chrono::milliseconds timeout) const {
  std::optional<ReceivedFrame> found;
  wait_until(
      [&](const ControlPlane& cp) {
        auto fs = cp.frames_of_type(type);
        // `n` counts from 1: with n = 2 the second frame of this type, fs[1], is returned once two
        // have been recorded. If the time runs out first, the result is empty.
        if (fs.size() >= n) found = fs[n - 1];
        return found.has_value();
      },
      timeout);
  return found;
}

}  // namespace pellox_testing

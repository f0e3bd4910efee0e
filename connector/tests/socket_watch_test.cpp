// The waits of one connection's socket (a database client library's, which the watch never takes
// over): readiness that came before a wait, waits from several execution contexts, a wait that
// loses a select, a socket that changes, a write wait on a socket that was full.
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "platform/socket_wait.hpp"

namespace asio = boost::asio;
namespace platform = pellox_connect::platform;
using platform::SocketWait;

namespace {

// A loopback connection; the client's end is the one a library would own. Its sockets belong to a
// context of their own, never run, so the waits' reactor has no registration of them.
struct Connected {
  asio::io_context owner;
  asio::io_context io;  // the waits'
  asio::ip::tcp::socket client{owner}, server{owner};
  Connected() {
    asio::ip::tcp::acceptor acceptor(owner, {asio::ip::make_address("127.0.0.1"), 0});
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    client.non_blocking(true);
  }
  platform::NativeSocket socket() { return static_cast<platform::NativeSocket>(client.native_handle()); }
  std::string read_client(std::size_t n) {
    std::string out(n, '\0');
    client.non_blocking(false);
    asio::read(client, asio::buffer(out));
    client.non_blocking(true);
    return out;
  }
};

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return f.get();
}

// Whether the socket became ready before `limit` (which only keeps a broken wait from hanging
// the test; the outcome is decided by which branch ends the select).
asio::awaitable<bool> ready_within(platform::SocketWatch& watch, platform::NativeSocket s, SocketWait what,
                                   std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  auto either = watch.wait(s, what) || t.async_wait(asio::use_awaitable);
  auto which = co_await std::move(either);
  co_return which.index() == 0 && bool(std::get<0>(which));
}

constexpr auto kNever = std::chrono::seconds(60);
constexpr auto kBriefly = std::chrono::milliseconds(50);

TEST(SocketWatch, ReadinessFromBeforeTheWaitCountsAndNothingIsTaken) {
  Connected c;
  platform::SocketWatch watch;
  asio::write(c.server, asio::buffer("ping", 4));
  // Data came before the first wait, and stays unread across the next ones.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(run(c.io, ready_within(watch, c.socket(), SocketWait::Read, kNever))) << i;
  EXPECT_EQ(c.read_client(4), "ping");
  // Drained: the wait loses to the timer, then ends when data comes.
  EXPECT_FALSE(run(c.io, ready_within(watch, c.socket(), SocketWait::Read, kBriefly)));
  std::thread later([&] {
    std::this_thread::sleep_for(kBriefly);
    asio::write(c.server, asio::buffer("pong", 4));
  });
  EXPECT_TRUE(run(c.io, ready_within(watch, c.socket(), SocketWait::Read, kNever)));
  later.join();
  EXPECT_EQ(c.read_client(4), "pong");
  // The peer's end of the stream makes the socket ready too: the owner reads that it ended.
  c.server.shutdown(asio::socket_base::shutdown_send);
  EXPECT_TRUE(run(c.io, ready_within(watch, c.socket(), SocketWait::Read, kNever)));
}

TEST(SocketWatch, WaitsFromOtherContextsAndAfterTheirEnd) {
  Connected c;
  platform::SocketWatch watch;
  asio::write(c.server, asio::buffer("x", 1));
  {
    asio::io_context first;
    EXPECT_TRUE(run(first, ready_within(watch, c.socket(), SocketWait::Read, kNever)));
    asio::io_context second;  // while the first still runs its registration
    EXPECT_TRUE(run(second, ready_within(watch, c.socket(), SocketWait::Read, kNever)));
    EXPECT_TRUE(run(first, ready_within(watch, c.socket(), SocketWait::Read, kNever)));
  }
  // Both contexts gone, with the watch registered with one of them.
  asio::io_context third;
  EXPECT_TRUE(run(third, ready_within(watch, c.socket(), SocketWait::Read, kNever)));
  watch.release();
  // Released, the socket is still the owner's, open and usable.
  EXPECT_EQ(c.read_client(1), "x");
  asio::write(c.client, asio::buffer("y", 1));
  char got = 0;
  asio::read(c.server, asio::buffer(&got, 1));
  EXPECT_EQ(got, 'y');
  // And can be watched again.
  asio::write(c.server, asio::buffer("z", 1));
  EXPECT_TRUE(run(third, ready_within(watch, c.socket(), SocketWait::Read, kNever)));
}

TEST(SocketWatch, AnotherSocketIsWatchedInstead) {
  Connected a, b;
  platform::SocketWatch watch;
  asio::write(a.server, asio::buffer("a", 1));
  EXPECT_TRUE(run(a.io, ready_within(watch, a.socket(), SocketWait::Read, kNever)));
  EXPECT_FALSE(run(a.io, ready_within(watch, b.socket(), SocketWait::Read, kBriefly)));
  asio::write(b.server, asio::buffer("b", 1));
  EXPECT_TRUE(run(a.io, ready_within(watch, b.socket(), SocketWait::Read, kNever)));
  EXPECT_EQ(a.read_client(1), "a");
  EXPECT_EQ(b.read_client(1), "b");
}

TEST(SocketWatch, AWriteWaitOnAFullSocketEndsAsItDrains) {
  Connected c;
  platform::SocketWatch watch;
  asio::write(c.server, asio::buffer("r", 1));
  EXPECT_TRUE(run(c.io, ready_within(watch, c.socket(), SocketWait::Read, kNever)));  // registered for reads
  EXPECT_TRUE(run(c.io, ready_within(watch, c.socket(), SocketWait::Write, kNever)));
  // Fill what the kernel takes, then wait while the peer reads it all.
  std::vector<char> chunk(64 * 1024, 'w');
  std::size_t written = 0;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = c.client.write_some(asio::buffer(chunk), ec);
    if (ec == asio::error::would_block) break;
    ASSERT_FALSE(ec) << ec.message();
    written += n;
  }
  // Whether the wait blocks first is the kernel's to say (its buffers grow as they fill): it only
  // must end once the peer has read everything.
  auto drained = std::async(std::launch::async, [&] {
    std::vector<char> sink(written);
    asio::read(c.server, asio::buffer(sink));
  });
  EXPECT_TRUE(run(c.io, ready_within(watch, c.socket(), SocketWait::Write, kNever)));
  drained.get();
  EXPECT_EQ(c.read_client(1), "r");
}

}  // namespace

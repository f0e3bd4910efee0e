// Roads: execution contexts of one thread each, for the actors that move bulk data (the channel
// connection, an extract or copy job with its reader), and a compute pool for their CPU work
// (encoding frames). On a context that one thread runs, a hand-off between a job's reader and
// its coroutine wakes no other thread, and a database socket waits in that thread's own reactor;
// on a context of many threads a strand's handlers land on any of them, each hop a futex wake-up.
// Roads and pool belong to the root context they are taken from: their threads start on first
// use, and are stopped and joined, their pending work destroyed, when that context shuts down.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

namespace pellox_channel::runtime {

// One road, held by a task while it runs. While any is held, the root context has work: its
// run() does not return, as it would not while a task of its own runs.
class Road {
 public:
  struct Lease;
  Road() = default;
  // The road's context; empty for a Road that holds none.
  boost::asio::any_io_executor executor() const;
  explicit operator bool() const { return lease_ != nullptr; }

 private:
  friend Road take_road(const boost::asio::any_io_executor& ex);
  explicit Road(std::shared_ptr<Lease> lease) : lease_(std::move(lease)) {}
  std::shared_ptr<Lease> lease_;
};

// The road of `ex`'s root context that the fewest held Roads share (the first such).
Road take_road(const boost::asio::any_io_executor& ex);

// The compute pool of `ex`'s root context: CPU work that one task runs several of at once.
boost::asio::any_io_executor compute_executor(const boost::asio::any_io_executor& ex);

// How many roads and compute threads a root context gets; each takes effect for root contexts
// whose roads are first used after it (tests keep the defaults: 2 and 2).
void set_road_sizes(std::size_t roads, std::size_t compute_threads);

// Stops the roads and the compute pool of `ctx` and joins their threads; their pending work stays
// until the context goes. For a process that stops its runtime without destroying it.
void stop_roads(boost::asio::execution_context& ctx);

}  // namespace pellox_channel::runtime

// The compute pool: threads for the CPU work that one task runs several of at once (encoding a
// job's frames: JSON and zstd). Off the runtime's own threads, so a job's encoding does not take
// them from the readers and the channel; more of them than of the runtime's, which measured
// slower with more threads. One pool per root context, started on first use, stopped and joined
// as that context shuts down, its pending work destroyed with it.
#pragma once

#include <cstddef>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

namespace pellox_channel::runtime {

// The pool of `ex`'s root context.
boost::asio::any_io_executor compute_executor(const boost::asio::any_io_executor& ex);

// How many threads a pool gets that starts after this (tests keep the default: 2).
void set_compute_threads(std::size_t threads);

// Stops the pool of `ctx`, if it has one, and joins its threads. For a process that stops its
// runtime without destroying it.
void stop_compute(boost::asio::execution_context& ctx);

}  // namespace pellox_channel::runtime

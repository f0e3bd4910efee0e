// How many threads the runtime runs: its io_context's and its compute pool's (compute.hpp). More
// threads than the work can use cost more than they give: every hand-off between a job's reader,
// its coroutine and the channel writer that lands on another thread is a futex wake-up and a
// context switch.
#pragma once

#include <cstddef>
#include <string_view>

namespace pellox_channel::runtime {

struct RuntimeSize {
  std::size_t threads = 0;  // the io_context's
  std::size_t compute = 0;  // the compute pool's
};

// For a process that may use `cpus` CPUs (platform::usable_cpus); the compute pool of every root
// context whose pool starts afterwards gets this size.
RuntimeSize size_runtime(std::size_t cpus);
// The "runtime sized" line, under `target`.
void log_runtime_size(std::string_view target, const RuntimeSize& size, std::size_t cpus);

}  // namespace pellox_channel::runtime

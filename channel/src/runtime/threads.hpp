// How many threads the runtime runs: its root context's, its roads' and its compute pool's
// (roads.hpp). More threads than the work can use cost more than they give: every hand-off that
// lands on another thread is a futex wake-up and a context switch.
#pragma once

#include <cstddef>
#include <string_view>

namespace pellox_channel::runtime {

struct RuntimeSize {
  std::size_t threads = 0;  // the root context's
  std::size_t roads = 0;    // one thread each, started as tasks take them
  std::size_t compute = 0;  // the compute pool's
};

// For a process that may use `cpus` CPUs (platform::usable_cpus); the roads and the compute pool
// of every root context made afterwards get this size.
RuntimeSize size_runtime(std::size_t cpus);
// The "runtime sized" line, under `target`.
void log_runtime_size(std::string_view target, const RuntimeSize& size, std::size_t cpus);

}  // namespace pellox_channel::runtime

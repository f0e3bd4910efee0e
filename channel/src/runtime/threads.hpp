// How many threads run the runtime's io_context. More threads than the work can use cost more
// than they give: every hand-off between a job's reader, its coroutine, its encoders and the
// channel writer that lands on another thread is a futex wake-up and a context switch.
#pragma once

#include <cstddef>

namespace pellox_channel::runtime {

// For a process that may use `cpus` CPUs (platform::usable_cpus): bounded below, so a job's
// reader and the channel overlap even on one CPU, and above, where more threads measured slower.
std::size_t runtime_threads(std::size_t cpus);

}  // namespace pellox_channel::runtime

#include "runtime/threads.hpp"

#include <algorithm>

namespace pellox_channel::runtime {

namespace {
// On 16 cores four threads moved one job and four jobs at once fastest (eight: a quarter slower
// for one job, sixteen: half); one thread could not keep a job's reader and its channel busy
// together; on two CPUs, two threads did as well as three.
constexpr std::size_t kFewest = 2;
constexpr std::size_t kMost = 4;
}  // namespace

std::size_t runtime_threads(std::size_t cpus) { return std::clamp(cpus, kFewest, kMost); }

}  // namespace pellox_channel::runtime

#include "runtime/threads.hpp"

#include <algorithm>

namespace pellox_channel::runtime {

namespace {
constexpr std::size_t kFewest = 2;
constexpr std::size_t kMost = 4;
}  // namespace

std::size_t runtime_threads(std::size_t cpus) { return std::clamp(cpus, kFewest, kMost); }

}  // namespace pellox_channel::runtime

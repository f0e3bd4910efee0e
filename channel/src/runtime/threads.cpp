#include "runtime/threads.hpp"

#include <algorithm>
#include <string>

#include "runtime/log.hpp"
#include "runtime/roads.hpp"

namespace pellox_channel::runtime {

RuntimeSize size_runtime(std::size_t cpus) {
  RuntimeSize s;
  s.threads = std::clamp<std::size_t>(cpus, 2, 4);
  s.roads = std::clamp<std::size_t>(cpus, 2, 16);
  s.compute = std::clamp<std::size_t>(cpus, 2, 8);
  set_road_sizes(s.roads, s.compute);
  return s;
}

void log_runtime_size(std::string_view target, const RuntimeSize& size, std::size_t cpus) {
  log::info(target, "runtime sized",
            {{"threads", std::to_string(size.threads)}, {"roads", std::to_string(size.roads)},
             {"compute", std::to_string(size.compute)}, {"cpus", std::to_string(cpus)}});
}

}  // namespace pellox_channel::runtime

#include "runtime/threads.hpp"

#include <algorithm>
#include <string>

#include "runtime/compute.hpp"
#include "runtime/log.hpp"

namespace pellox_channel::runtime {

// On 16 cores four io_context threads moved one job fastest (eight: a fifth slower, sixteen:
// half), and with the encoding on a pool of its own four jobs at once no longer waited for them;
// one thread could not keep a job's reader and its channel busy together; on two CPUs, two
// threads did as well as three.
RuntimeSize size_runtime(std::size_t cpus) {
  RuntimeSize s;
  s.threads = std::clamp<std::size_t>(cpus, 2, 4);
  s.compute = std::clamp<std::size_t>(cpus, 2, 8);
  set_compute_threads(s.compute);
  return s;
}

void log_runtime_size(std::string_view target, const RuntimeSize& size, std::size_t cpus) {
  log::info(target, "runtime sized",
            {{"threads", std::to_string(size.threads)}, {"compute", std::to_string(size.compute)},
             {"cpus", std::to_string(cpus)}});
}

}  // namespace pellox_channel::runtime

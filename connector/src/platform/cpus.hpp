// How many CPUs this process may use: the host's count says nothing of an affinity mask (taskset,
// a container's cpuset) or a CPU quota, and a runtime sized by it starts threads that only wait.
#pragma once

#include <cstddef>

namespace pellox_connect::platform {

// The CPUs of the process's affinity, fewer where a quota allows less time than that (Linux:
// cgroup v2 cpu.max or v1 CFS quota, at any level above the process's group; Windows: a job
// object's hard CPU rate cap). At least 1.
std::size_t usable_cpus();

}  // namespace pellox_connect::platform

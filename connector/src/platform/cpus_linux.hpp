// The control-group half of usable_cpus, apart so tests can point it at files of their own.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

namespace pellox_connect::platform {

// The CPUs' worth of time the quotas of the process's control groups allow (rounded up), read
// from its /proc/self/cgroup and /proc/self/mountinfo texts: the tightest quota of cgroup v2
// cpu.max and v1 cpu.cfs_quota_us / cpu.cfs_period_us over the group and its ancestors up to
// the mount. Nothing when no quota is set or none can be read.
std::optional<std::size_t> cgroup_cpu_quota(const std::filesystem::path& proc_cgroup,
                                            const std::filesystem::path& mountinfo);

}  // namespace pellox_connect::platform

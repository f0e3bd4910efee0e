#include <windows.h>

#include <algorithm>
#include <bit>
#include <cstdint>

#include "platform/cpus.hpp"

namespace pellox_connect::platform {

namespace {

std::size_t all_processors() {
  const DWORD n = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return n > 0 ? n : 1;
}

// A hard cap on the job's CPU rate, in CPUs' worth of time (rounded up).
std::size_t rate_capped(std::size_t cpus) {
  JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
  if (!::QueryInformationJobObject(nullptr, JobObjectCpuRateControlInformation, &rate, sizeof rate, nullptr)) return cpus;
  constexpr DWORD kHardCap = JOB_OBJECT_CPU_RATE_CONTROL_ENABLE | JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP;
  if ((rate.ControlFlags & kHardCap) != kHardCap || (rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_WEIGHT_BASED) ||
      rate.CpuRate == 0) {
    return cpus;
  }
  // CpuRate is the share of every processor of the host, in hundredths of a percent.
  const uint64_t share = uint64_t{rate.CpuRate} * all_processors();
  return std::min<std::size_t>(cpus, static_cast<std::size_t>(std::max<uint64_t>(1, (share + 9999) / 10000)));
}

}  // namespace

std::size_t usable_cpus() {
  DWORD_PTR process = 0, system = 0;
  std::size_t cpus = 0;
  // Both masks are zero for a process whose threads span processor groups.
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    cpus = static_cast<std::size_t>(std::popcount(static_cast<uint64_t>(process)));
  } else {
    cpus = all_processors();
  }
  return std::max<std::size_t>(rate_capped(cpus), 1);
}

}  // namespace pellox_connect::platform

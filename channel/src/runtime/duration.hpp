// Durations as the system writes them in log fields and error texts: a unit suffix and only the
// digits that matter ("15s", "22.5s", "430.5ms", "750µs", "12ns", "0ns").
#pragma once

#include <chrono>
#include <string>

namespace pellox_channel::runtime {

std::string format_duration(std::chrono::nanoseconds d);

}  // namespace pellox_channel::runtime

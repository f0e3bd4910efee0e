// Durations as the system writes them in log fields and error texts: a unit suffix and only the
// digits that matter ("15s", "22.5s", "430.5ms", "750µs", "12ns", "0ns"); and the saturating
// conversions for durations that come from the wire or the configuration, whose counts can be
// far beyond what 64-bit nanoseconds hold (a plain duration_cast overflows, which UBSan aborts).
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <ratio>
#include <string>

namespace pellox_channel::runtime {

std::string format_duration(std::chrono::nanoseconds d);

// `count` units of Period as nanoseconds, clamped to the nanosecond range.
template <class Period>
constexpr std::chrono::nanoseconds saturating_ns(uint64_t count) {
  using Ratio = std::ratio_divide<Period, std::nano>;
  static_assert(Ratio::den == 1, "a unit no finer than a nanosecond");
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<std::chrono::nanoseconds::rep>::max());
  constexpr uint64_t kPer = static_cast<uint64_t>(Ratio::num);
  if (count > kMax / kPer) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(count * kPer));
}

constexpr std::chrono::nanoseconds saturating_millis(uint64_t ms) { return saturating_ns<std::milli>(ms); }
constexpr std::chrono::nanoseconds saturating_secs(uint64_t s) { return saturating_ns<std::ratio<1>>(s); }

// Seconds given as a double (a rate's quotient), rounded to the nearest nanosecond; negative
// and NaN give 0, anything beyond the range gives the maximum.
std::chrono::nanoseconds saturating_secs_f64(double secs);

// `t + d` without overflow: the latest representable instant when the sum would pass it.
inline std::chrono::steady_clock::time_point saturating_add(std::chrono::steady_clock::time_point t,
                                                            std::chrono::nanoseconds d) {
  using Clock = std::chrono::steady_clock;
  const auto dd = std::chrono::duration_cast<Clock::duration>(d);
  if (dd.count() > 0 && t > Clock::time_point::max() - dd) return Clock::time_point::max();
  if (dd.count() < 0 && t < Clock::time_point::min() - dd) return Clock::time_point::min();
  return t + dd;
}

}  // namespace pellox_channel::runtime

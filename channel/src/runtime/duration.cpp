/*
 * Formats durations as short text in the largest unit that gives a whole part of at least one, and
 * converts floating-point seconds to nanoseconds, clamping instead of overflowing.
 */
#include "runtime/duration.hpp"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

namespace pellox_channel::runtime {

namespace {

// whole.fraction with the fraction's trailing zeros dropped; `scale` is 10^digits.
std::string decimal(uint64_t whole, uint64_t fraction, uint64_t scale, const char* unit) {
  std::string out = fmt::format("{}", whole);
  if (fraction != 0) {
    std::string digits;
    // Emits every digit from the highest place down, so leading zeros survive: 1,050,000 ns has
    // fraction 50,000 at scale 1,000,000, giving "050000" and finally "1.05ms".
    for (uint64_t s = scale / 10; s > 0; s /= 10) {
      digits.push_back(static_cast<char>('0' + (fraction / s) % 10));
    }
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + unit;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  // Negative durations print as "0ns".
  uint64_t ns = d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());
  if (ns >= 1'000'000'000) return decimal(ns / 1'000'000'000, ns % 1'000'000'000, 1'000'000'000, "s");
  if (ns >= 1'000'000) return decimal(ns / 1'000'000, ns % 1'000'000, 1'000'000, "ms");
  if (ns >= 1'000) return decimal(ns / 1'000, ns % 1'000, 1'000, "\u00b5s");
  return fmt::format("{}ns", ns);
}

std::chrono::nanoseconds saturating_secs_f64(double secs) {
  // Written as a negation so that NaN, which fails every comparison, also yields zero. Infinity
  // passes and is clamped to the maximum below, before the cast, which would be undefined for a
  // value out of range.
  if (!(secs > 0)) return std::chrono::nanoseconds(0);
  const double ns = std::round(secs * 1e9);
  // 2^63 is exactly representable; anything at or above it does not fit.
  if (!(ns < 9223372036854775808.0)) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(ns));
}

}  // namespace pellox_channel::runtime

/*
 * Pins the clamping of the duration helpers at both ends: counts too large for int64 nanoseconds
 * become the maximum, while negative or NaN seconds become zero. The same clamping is then checked
 * for deadlines built on the steady clock.
 */
#include <chrono>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "runtime/duration.hpp"

using namespace pellox_channel::runtime;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Counts from the wire or the configuration far beyond what nanoseconds hold saturate instead
// of wrapping (which UBSan aborts on).
TEST(SaturatingDuration, Conversions) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(saturating_millis(0), 0ns);
  EXPECT_EQ(saturating_millis(1500), 1500ms);
  // The last whole millisecond that fits: times 1,000,000 it gives 9,223,372,036,854,000,000,
  // under the int64 limit of 9,223,372,036,854,775,807. One millisecond more passes that limit and
  // saturates.
  EXPECT_EQ(saturating_millis(9'223'372'036'854ull), nanoseconds(9'223'372'036'854'000'000));
  EXPECT_EQ(saturating_millis(9'223'372'036'855ull), nanoseconds::max());
  EXPECT_EQ(saturating_millis(10'000'000'000'000ull), nanoseconds::max());
  EXPECT_EQ(saturating_millis(kMax), nanoseconds::max());
  // The largest 32-bit count of seconds is about 4.29e18 nanoseconds, so it still converts
  // exactly.
  EXPECT_EQ(saturating_secs(4'294'967'295ull), std::chrono::seconds(4'294'967'295ll));
  EXPECT_EQ(saturating_secs(kMax), nanoseconds::max());
  EXPECT_EQ(saturating_secs_f64(0.5), 500ms);
  EXPECT_EQ(saturating_secs_f64(1e-10), 0ns);  // rounded to the nearest nanosecond
  EXPECT_EQ(saturating_secs_f64(-1.0), 0ns);
  EXPECT_EQ(saturating_secs_f64(std::numeric_limits<double>::quiet_NaN()), 0ns);
  EXPECT_EQ(saturating_secs_f64(1e300), nanoseconds::max());
  EXPECT_EQ(saturating_secs_f64(std::numeric_limits<double>::infinity()), nanoseconds::max());
}

TEST(SaturatingDuration, DeadlineNeverWraps) {
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(saturating_add(now, nanoseconds::max()), std::chrono::steady_clock::time_point::max());
  EXPECT_EQ(saturating_add(now, 1s), now + 1s);
  EXPECT_EQ(saturating_add(now, saturating_millis(10'000'000'000'000ull)), std::chrono::steady_clock::time_point::max());
}

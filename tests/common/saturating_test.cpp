/*
 * Tests saturating_size, which turns a double into a size_t by truncating toward zero. Negatives,
 * NaN and -infinity give 0, and 2^64 and above, +infinity included, give the largest size_t. The
 * 24000 × 0.02 case is the frame-size use.
 */
#include "common/saturating.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tavi_voice {
namespace {

TEST(SaturatingSize, TruncatesAndClampsEveryDouble) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  const struct {
    double in;
    std::size_t out;
  } cases[] = {
      {24000 * 0.02, 480},
      {24000 * 0.08, 1920},
      {0.999, 0},
      {-0.5, 0},
      {-1e300, 0},
      {std::nan(""), 0},
      {-std::numeric_limits<double>::infinity(), 0},
      {9007199254740993.0, 9007199254740992},  // nearest double below 2^53 + 1
      {18446744073709549568.0, 18446744073709549568u},  // largest double below 2^64
      {18446744073709551616.0, kMax},
      {1e300, kMax},
      {std::numeric_limits<double>::infinity(), kMax},
  };
  for (const auto& c : cases) EXPECT_EQ(saturating_size(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tavi_voice

/*
 * Tests trim_trailing_silence, which splits mono samples into frames of rate × 0.02 samples and
 * keeps the frames up to and including the last one loud enough next to the loudest. It then fades
 * out the last kept frame and appends rate × 0.08 zeros. Each case builds its expected output from
 * its own input through kept. Input shorter than one frame comes back unchanged, and a partial
 * frame at the end is dropped.
 */
#include "src/audio/silence_trim.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace tavi_voice::audio {
namespace {

constexpr std::uint64_t kRate = 24000;  // frames of 480 samples, a tail of 1920
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A 220 Hz sine of the given peak amplitude, computed in double at 24000 samples per second.
std::vector<float> tone(std::size_t n, float amplitude) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = amplitude * float(std::sin(2.0 * std::numbers::pi * 220.0 * double(i) / 24000.0));
  }
  return v;
}

std::vector<float> concat(std::vector<float> a, const std::vector<float>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The result of keeping the first `keep` samples of `x`: its last 480 faded
// out linearly to 0, then 1920 zeros.
std::vector<float> kept(const std::vector<float>& x, std::size_t keep) {
  std::vector<float> y(x.begin(), x.begin() + std::ptrdiff_t(keep));
  const std::size_t n = std::min<std::size_t>(480, keep);
  // The factor 1 - i/(n - 1) is exactly 1 on the first faded sample and exactly 0 on the last; for
  // n = 480, i = 240 gives about 0.499.
  for (std::size_t i = 0; i < n; ++i) y[keep - n + i] *= 1.0f - float(i) / float(n - 1);
  y.resize(keep + 1920, 0.0f);
  return y;
}

struct TrimCase {
  const char* name;
  std::vector<float> input;
  std::function<std::vector<float>(const std::vector<float>&)> expected;
};

// Compares sample by sample with exact equality and matches NaN only to NaN, since NaN never
// equals itself; the first size or value mismatch ends the check.
void expect_same(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << "sample " << i;
    } else {
      ASSERT_EQ(got[i], want[i]) << "sample " << i;
    }
  }
}

TEST(TrimTrailingSilence, CutsAfterTheLastLoudFrame) {
  // An amplitude factor of 1e-2 is 40 dB down and is cut, while 1e-1 is 20 dB down and is kept, so
  // the threshold lies between them; 72100 samples hold 150 whole frames, so the last 100 are
  // dropped.
  const auto loud_then_quiet = concat(tone(24000, 0.5f), tone(48000, 0.5f * 1e-2f));  // -40 dB
  const auto quiet_ending = concat(tone(24000, 0.5f), tone(48000 + 100, 0.5f * 1e-1f));  // -20 dB
  auto nan_everywhere = std::vector<float>(1000, kNaN);
  auto infinite = tone(2400, 0.5f);
  infinite[1000] = 1e30f;  // its square overflows: the loudest level is +inf
  const auto sound_in_last_frame = concat(std::vector<float>(4800, 0.0f), tone(480, 0.5f));

  // With every frame at the same level each frame counts as loud, so 1000 zeros keep two whole
  // frames, 960 samples; NaN and +inf levels leave only the first frame.
  const TrimCase cases[] = {
      {"479 samples: shorter than a frame", tone(479, 0.5f), [](const auto& x) { return x; }},
      {"no samples", {}, [](const auto& x) { return x; }},
      {"480 samples: one frame, faded whole", tone(480, 0.5f),
       [](const auto& x) { return kept(x, 480); }},
      {"loud second, then 40 dB quieter", loud_then_quiet,
       [](const auto& x) { return kept(x, 24000); }},
      {"quiet ending within 35 dB: whole frames kept", quiet_ending,
       [](const auto& x) { return kept(x, 72000); }},
      {"all zeros: every frame at the floor", std::vector<float>(1000, 0.0f),
       [](const auto& x) { return kept(x, 960); }},
      {"all NaN: only the first frame", nan_everywhere, [](const auto& x) { return kept(x, 480); }},
      {"loudest level +inf: only the first frame", infinite,
       [](const auto& x) { return kept(x, 480); }},
      {"sound in the final frame", sound_in_last_frame, [](const auto& x) { return kept(x, 5280); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same(trim_trailing_silence(c.input, kRate), c.expected(c.input));
  }
}

TEST(TrimTrailingSilence, FadeStartsAtFullValueAndEndsAtZero) {
  // All-ones input exposes the fade's ends: sample 0 keeps 1, sample 479 reaches 0, and index 2399
  // is the last of the 1920 tail zeros.
  const auto y = trim_trailing_silence(std::vector<float>(480, 1.0f), kRate);
  ASSERT_EQ(y.size(), 480u + 1920u);
  EXPECT_EQ(y[0], 1.0f);
  EXPECT_EQ(y[479], 0.0f);
  EXPECT_EQ(y[2399], 0.0f);
}

TEST(TrimTrailingSilence, LowRatesUseOneSampleFramesAndNoFade) {
  // 50 Hz: a frame of 1 sample, no fade (n = 1), a tail of 4 samples.
  // 10 Hz: rate * 0.02 is 0.2, so frames of 1 sample, no fade; tail 0.
  const std::vector<float> x = {0.5f, 0.25f, 0.0f};
  // At 50 Hz the 0.0 sample is too quiet and is cut, leaving 2 samples plus 4 tail zeros; at 10
  // Hz, 1e-4 is 74 dB below 0.5 and is cut, with no tail.
  expect_same(trim_trailing_silence(x, 50), {0.5f, 0.25f, 0.0f, 0.0f, 0.0f, 0.0f});
  expect_same(trim_trailing_silence({0.5f, 1e-4f}, 10), {0.5f});
  // Rate 0 with no samples gives no samples.
  expect_same(trim_trailing_silence({}, 0), {});
}

}  // namespace
}  // namespace tavi_voice::audio

/*
 * Checks the sampler's random source from the block function up. First it checks the ChaCha block
 * function against known keystream words and the seed-to-key expansion. It then checks the order
 * in which SamplerRng hands out 32-bit words from each refill, and the ziggurat tables with the
 * standard normals drawn from them. Last come the ways temperature and an optional clamp turn
 * those normals into noise values. Many tests run a twin generator with the same seed beside the
 * one under test and replay by hand what noise_value should draw. They then compare word_index, so
 * the two must have consumed exactly the same words.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "src/rng/chacha.h"
#include "src/rng/sampler_rng.h"
#include "src/rng/ziggurat.h"

namespace tavi_voice::rng {
namespace {

// Non-finite inputs for the temperature and clamp tables below, used only as inputs and never as
// expected values.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// Builds a generator that must succeed; on failure the error text goes into the report. With no
// clamp, every normal is used as drawn (see the noise test below).
SamplerRng make_rng(std::uint64_t seed, float temperature = 1.0f,
                    std::optional<float> clamp = std::nullopt) {
  auto rng = SamplerRng::make(seed, temperature, clamp);
  EXPECT_TRUE(rng) << rng.error().to_string();
  return std::move(rng).value();
}

// The block's words as the keystream's bytes.
std::vector<std::uint8_t> keystream_bytes(const ChaChaBlock& block) {
  std::vector<std::uint8_t> bytes;
  // Lowest byte first: a word 0x04030201 yields the bytes 01 02 03 04.
  for (std::uint32_t w : block)
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
  return bytes;
}

TEST(ChaChaBlock, Rfc8439BlockAtTwentyRounds) {
  // Key 00 01 .. 1f; counter 1 and nonce 00000009 0000004a 00000000, which in
  // the original layout read as a 64-bit counter and a 64-bit stream.
  ChaChaKey key{};
  // Packs bytes 4i to 4i+3 lowest first, so key[0] is 0x03020100 and key[7] is 0x1f1e1d1c.
  for (std::uint32_t i = 0; i < 8; ++i)
    key[i] = (4 * i) | (4 * i + 1) << 8 | (4 * i + 2) << 16 | (4 * i + 3) << 24;
  const ChaChaBlock out =
      chacha_block(key, 0x0900000000000001ull, 0x000000004a000000ull, CHACHA20_ROUNDS);
  EXPECT_EQ(out[0], 0xe4e7f110u);
  EXPECT_EQ(out[1], 0x15593bd1u);
  EXPECT_EQ(out[2], 0x1fdd0f50u);
  EXPECT_EQ(out[3], 0xc47120a3u);
}

TEST(ChaChaBlock, ZeroKeyKeystreamAtTwelveRounds) {
  const std::vector<std::uint8_t> bytes = keystream_bytes(chacha_block({}, 0, 0, CHACHA12_ROUNDS));
  const std::vector<std::uint8_t> expected = {
      0x9b, 0xf4, 0x9a, 0x6a, 0x07, 0x55, 0xf9, 0x53, 0x81, 0x1f, 0xce, 0x12, 0x5f, 0x26, 0x83, 0xd5,
      0x04, 0x29, 0xc3, 0xbb, 0x49, 0xe0, 0x74, 0x14, 0x7e, 0x00, 0x89, 0xa5, 0x2e, 0xae, 0x15, 0x5f};
  // Only the first 32 bytes of the block's keystream are compared.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 32), expected);
}

TEST(ChaChaBlock, CounterHighWordIsWordThirteen) {
  // A 32-bit counter would wrap to block 0; the 64-bit one does not.
  EXPECT_NE(chacha_block({}, 1ull << 32, 0, CHACHA12_ROUNDS), chacha_block({}, 0, 0, CHACHA12_ROUNDS));
  // The stream value alone must also change the block.
  EXPECT_NE(chacha_block({}, 0, 1, CHACHA12_ROUNDS), chacha_block({}, 0, 0, CHACHA12_ROUNDS));
}

TEST(SamplerRng, SeedExpandsToThePcg32Key) {
  const ChaChaKey expected = {0x7ba18fa4, 0x0a3d3258, 0xcca1b8ea, 0xb8140169,
                              0x75c88c2b, 0x54f7b418, 0xa16e448d, 0xf220dfe4};
  // The free function and a generator built from the same seed agree, so make keys the generator
  // with exactly this expansion.
  EXPECT_EQ(key_from_seed(42), expected);
  EXPECT_EQ(make_rng(42).key(), expected);
}

TEST(SamplerRng, FirstWordsOfSeed42) {
  SamplerRng rng = make_rng(42);
  EXPECT_EQ(rng.word_index(), REFILL_WORDS);  // the first draw refills
  const std::array<std::uint32_t, 4> expected = {0x222724a2, 0x86cc7763, 0x3fad517d, 0x8af00a13};
  for (std::uint32_t w : expected) EXPECT_EQ(rng.next_u32(), w);
  EXPECT_EQ(rng.word_index(), 4u);

  SamplerRng wide = make_rng(42);
  // next_u64 joins two consecutive words, the first as the low half: 0x222724a2 then 0x86cc7763
  // give 0x86cc7763222724a2. Two such draws use the same four words as four next_u32 calls.
  EXPECT_EQ(wide.next_u64(), 0x86cc7763222724a2ull);
  EXPECT_EQ(wide.next_u64(), 0x8af00a133fad517dull);
  EXPECT_EQ(wide.word_index(), 4u);

  EXPECT_EQ(make_rng(0).next_u32(), 0xcd2c6f7fu);
}

TEST(SamplerRng, U64AtTheLastWordTakesItsHighHalfFromTheNextRefill) {
  SamplerRng rng = make_rng(42);
  // A refill holds 64 words (32 next_u64 calls use one up exactly, below), so after 63 draws one
  // word is left.
  for (int i = 0; i < 63; ++i) rng.next_u32();
  EXPECT_EQ(rng.word_index(), 63u);
  // The low half is the refill's last word and the high half the next refill's first; the index
  // then points past that word, at 1.
  EXPECT_EQ(rng.next_u64(), 0xee66b7a9e373bd00ull);
  EXPECT_EQ(rng.word_index(), 1u);
  EXPECT_EQ(rng.next_u32(), 0xec0619b0u);

  // The same words read one at a time: nothing skipped, nothing repeated.
  SamplerRng narrow = make_rng(42);
  for (int i = 0; i < 63; ++i) narrow.next_u32();
  // Word by word the stream is the same: the low and high halves above, then the word after them.
  EXPECT_EQ(narrow.next_u32(), 0xe373bd00u);
  EXPECT_EQ(narrow.next_u32(), 0xee66b7a9u);
  EXPECT_EQ(narrow.next_u32(), 0xec0619b0u);
}

TEST(SamplerRng, U64AfterAnExactlyUsedUpRefillRefillsFirst) {
  SamplerRng rng = make_rng(42);
  for (int i = 0; i < 32; ++i) rng.next_u64();
  // A used-up buffer reports REFILL_WORDS, not 0: the refill happens only at the next draw, which
  // takes the new block's first two words and leaves the index at 2.
  EXPECT_EQ(rng.word_index(), REFILL_WORDS);
  const std::uint64_t w = rng.next_u64();
  EXPECT_EQ(rng.word_index(), 2u);
  // Words 64 and 65 of the stream (see above).
  EXPECT_EQ(static_cast<std::uint32_t>(w), 0xee66b7a9u);
  EXPECT_EQ(static_cast<std::uint32_t>(w >> 32), 0xec0619b0u);
}

TEST(Ziggurat, TablesFollowTheLayerRecurrence) {
  const ZigguratTables& t = normal_ziggurat();
  // Layer edges run from x[1] = R down to 0 at the top, where f, the unnormalised density
  // exp(-x²/2), reaches 1.
  EXPECT_EQ(t.x[1], ZIGGURAT_R);
  EXPECT_EQ(t.x[ZIGGURAT_LAYERS], 0.0);
  EXPECT_EQ(t.f[ZIGGURAT_LAYERS], 1.0);
  // x[0] = V / exp(-R²/2) makes the base rectangle x[0] * f[1] have area V, like every layer above
  // it.
  EXPECT_NEAR(t.x[0], ZIGGURAT_V / std::exp(-ZIGGURAT_R * ZIGGURAT_R / 2), 1e-15);
  for (std::size_t i = 1; i <= ZIGGURAT_LAYERS; ++i) {
    // Edges shrink strictly and f grows strictly from layer to layer.
    EXPECT_LT(t.x[i], t.x[i - 1]) << i;
    EXPECT_GT(t.f[i], t.f[i - 1]) << i;
    EXPECT_NEAR(t.f[i], std::exp(-t.x[i] * t.x[i] / 2), 1e-15) << i;
  }
  // Every layer above the base has the area V: x[i] * (f[i+1] - f[i]).
  for (std::size_t i = 1; i + 1 < ZIGGURAT_LAYERS; ++i)
    EXPECT_NEAR(t.x[i] * (t.f[i + 1] - t.f[i]), ZIGGURAT_V, 1e-12) << i;
}

TEST(Ziggurat, FirstNormalValuesOfSeed42) {
  SamplerRng rng = make_rng(42);
  const std::array<double, 5> expected = {0.069427918361963353, 0.13293812199412544,
                                          0.26257635737395368, -0.22530087839099155,
                                          -0.66422484583553387};
  for (double z : expected) EXPECT_EQ(rng.standard_normal(), z);
  // The five normals used ten words, two per draw for this seed.
  EXPECT_EQ(rng.word_index(), 10u);
}

TEST(Ziggurat, MomentsAndTailOverAMillionDraws) {
  // The seed is fixed, so every run sees the same million draws and the tolerances only have to
  // hold for this one stream.
  constexpr int N = 1'000'000;
  SamplerRng rng = make_rng(7);
  double sum = 0, sum2 = 0, sum3 = 0, sum4 = 0;
  int within_one = 0, tail = 0;
  for (int i = 0; i < N; ++i) {
    const double z = rng.standard_normal();
    ASSERT_TRUE(std::isfinite(z));
    sum += z;
    sum2 += z * z;
    sum3 += z * z * z;
    sum4 += z * z * z * z;
    within_one += std::abs(z) < 1.0;
    tail += std::abs(z) > ZIGGURAT_R;
  }
  const double mean = sum / N, var = sum2 / N - mean * mean;
  // Tolerances are about five standard errors of each estimate.
  EXPECT_NEAR(mean, 0.0, 5e-3);
  EXPECT_NEAR(var, 1.0, 7e-3);
  // A normal's third moment is 0 and its fourth is 3; the share within one deviation is 0.682689.
  EXPECT_NEAR(sum3 / N, 0.0, 2e-2);
  EXPECT_NEAR(sum4 / N, 3.0, 5e-2);
  EXPECT_NEAR(double(within_one) / N, 0.682689, 2.5e-3);
  // P(|z| > R) = 2.58e-4: about 258 of them, through the tail sampler.
  EXPECT_GT(tail, 180);
  EXPECT_LT(tail, 340);
}

struct TemperatureCase {
  float temperature;
  float std_dev;
};

TEST(SamplerRng, TemperatureGivesTheStandardDeviation) {
  // Temperature acts as the variance: std_dev is its square root, so 4 gives 2. Zero, negative,
  // NaN and minus infinity all give 0, and only plus infinity makes make fail.
  const TemperatureCase cases[] = {
      {0.0f, 0.0f}, {-1.0f, 0.0f}, {NaN, 0.0f}, {-INF, 0.0f}, {0.3f, std::sqrt(0.3f)}, {4.0f, 2.0f}};
  for (const TemperatureCase& c : cases) {
    SCOPED_TRACE(c.temperature);
    const SamplerRng rng = make_rng(42, c.temperature);
    EXPECT_EQ(rng.std_dev(), c.std_dev);
    EXPECT_EQ(rng.mean(), 0.0f);
  }
  auto infinite = SamplerRng::make(42, INF, std::nullopt);
  ASSERT_FALSE(infinite);
  // The error text is compared in full.
  EXPECT_EQ(infinite.error().to_string(),
            "variation parameter is non-finite in (log)normal distribution");
}

TEST(SamplerRng, NoiseIsTheScaledNormalRoundedInF32) {
  SamplerRng noise = make_rng(42, 0.3f);
  SamplerRng twin = make_rng(42);
  const float sd = std::sqrt(0.3f);
  for (int i = 0; i < 1000; ++i) {
    // The double normal is rounded to float first, then scaled in float.
    const float z = static_cast<float>(twin.standard_normal());
    const float scaled = sd * z;
    // The added 0.0f is part of the expected value: under the default rounding it turns -0.0 into
    // +0.0, and the bit comparison sees the sign of zero.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(noise.noise_value()),
              std::bit_cast<std::uint32_t>(0.0f + scaled)) << i;
  }
  // Each noise_value drew exactly one normal, as the twin did.
  EXPECT_EQ(noise.word_index(), twin.word_index());
}

TEST(SamplerRng, ZeroDeviationGivesZerosButStillDraws) {
  SamplerRng silent = make_rng(42, 0.0f);
  SamplerRng twin = make_rng(42);
  for (int i = 0; i < 100; ++i) {
    // Bit pattern 0 is +0.0 only, so no -0.0 may come out.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(silent.noise_value()), 0u);
    twin.standard_normal();
  }
  // Each call still consumed a normal, so both generators stay in step and the next raw draw
  // matches.
  EXPECT_EQ(silent.word_index(), twin.word_index());
  EXPECT_EQ(silent.next_u64(), twin.next_u64());
}

TEST(SamplerRng, ClampThatCannotPassDrawsNothing) {
  // With a clamp set, a clamp of 0 or less, or a zero deviation (temperature 0 or NaN), gives 0
  // and draws nothing. Without a clamp, a zero deviation still draws, as the test above shows.
  const std::array<std::pair<float, float>, 4> cases = {
      {{1.0f, 0.0f}, {1.0f, -2.0f}, {0.0f, 1.0f}, {NaN, 1.0f}}};  // {temperature, clamp}
  for (const auto& [temperature, clamp] : cases) {
    SCOPED_TRACE(clamp);
    SamplerRng rng = make_rng(42, temperature, clamp);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(std::bit_cast<std::uint32_t>(rng.noise_value()), 0u);
    EXPECT_EQ(rng.word_index(), REFILL_WORDS);
  }
}

TEST(SamplerRng, ClampedNoiseIsTheFirstNormalSampleWithin) {
  constexpr float C = 0.5f;
  SamplerRng clamped = make_rng(42, 1.0f, C);
  SamplerRng twin = make_rng(42, 1.0f);
  int rejected = 0;
  for (int i = 0; i < 2000; ++i) {
    float expected = twin.normal_sample();
    // The twin replays the rejection by hand: draw normal_sample until one has |x| <= C, counting
    // the rejected ones.
    while (std::abs(expected) > C) {
      ++rejected;
      expected = twin.normal_sample();
    }
    const float got = clamped.noise_value();
    ASSERT_LE(std::abs(got), C);
    ASSERT_EQ(got, expected) << i;
  }
  // Most unit normals lie beyond 0.5, so the rejection path must have run.
  EXPECT_GT(rejected, 0);
  EXPECT_EQ(clamped.word_index(), twin.word_index());
}

TEST(SamplerRng, TinyClampFallsBackToOneUniformWord) {
  constexpr float C = 1e-30f;  // no normal sample lands within it
  SamplerRng clamped = make_rng(42, 1.0f, C);
  SamplerRng twin = make_rng(42, 1.0f);
  for (int value = 0; value < 3; ++value) {
    // The clamped generator gives up after NOISE_CLAMP_TRIES normals, all rejected, and then takes
    // one more word.
    for (int i = 0; i < NOISE_CLAMP_TRIES; ++i) ASSERT_GT(std::abs(twin.normal_sample()), C);
    // The word's top 23 bits become the mantissa under 1.0f's exponent bits, giving a float in [1,
    // 2).
    const float f = std::bit_cast<float>((twin.next_u32() >> 9) | 0x3F800000u);
    const float spread = (f - 1.0f) * (C + C);
    // Less 1, scaled by 2C and shifted down by C, the value lies within [-C, C].
    const float expected = spread - C;
    const float got = clamped.noise_value();
    EXPECT_EQ(got, expected);
    EXPECT_GE(got, -C);
    EXPECT_LE(got, C);
    // Each value costs NOISE_CLAMP_TRIES normals plus one word on both generators alike.
    EXPECT_EQ(clamped.word_index(), twin.word_index());
  }
}

TEST(SamplerRng, ClampWithoutAFiniteDoubleIsRefused) {
  // NaN, both infinities and the largest float are refused, while half the largest float is
  // accepted.
  for (float clamp : {NaN, INF, -INF, std::numeric_limits<float>::max()}) {
    SCOPED_TRACE(clamp);
    EXPECT_FALSE(SamplerRng::make(42, 1.0f, clamp));
  }
  EXPECT_TRUE(SamplerRng::make(42, 1.0f, std::numeric_limits<float>::max() / 2));
}

TEST(SamplerRng, SameSeedSameNoiseOtherSeedOtherNoise) {
  // a and b share seed and settings; c differs only in its seed.
  SamplerRng a = make_rng(9, 0.3f, 1.0f), b = make_rng(9, 0.3f, 1.0f), c = make_rng(10, 0.3f, 1.0f);
  int differ = 0;
  for (int i = 0; i < 500; ++i) {
    const float va = a.noise_value();
    ASSERT_EQ(va, b.noise_value());
    differ += va != c.noise_value();
  }
  // A few equal values between seeds 9 and 10 are tolerated, at most 9 of 500.
  EXPECT_GT(differ, 490);
}

}  // namespace
}  // namespace tavi_voice::rng

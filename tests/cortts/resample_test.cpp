/*
 * Checks the chunked FFT resampler and the resample_pcm wrapper built on it. FftResampler::create
 * derives fixed input and output chunk sizes from the two rates, and process converts exactly one
 * chunk per call. resample_pcm zero-pads its input to whole chunks, returns the input unchanged
 * when the rates are equal, and refuses rates that are zero or whose chunks would be too large.
 * The signal tests compare against an analytic sine shifted by delay_frames, and one test runs
 * resample_pcm from several threads at once.
 */
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cortts/src/audio/fft_resampler.h"
#include "cortts/src/audio/resample.h"

namespace cortts {
namespace {

using ::testing::HasSubstr;

std::vector<float> sine(std::size_t n, double rate, double freq, double amplitude) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = float(amplitude * std::sin(2.0 * std::numbers::pi * freq * double(i) / rate));
  }
  return v;
}

struct ChunkCase {
  std::uint32_t from, to;
  std::size_t chunk_in, chunk_out;
};

TEST(FftResampler, ChunkSizesFollowTheRatesCommonDivisor) {
  // Each pair keeps the ratio from/to reduced by the rates' greatest common divisor. For example,
  // 44100 and 24000 share 300, giving 147:80, and seven of those make 1029:560. 44101 and 24000
  // share only 1, so the chunks are the whole rates.
  const ChunkCase cases[] = {
      {44100, 24000, 1029, 560}, {48000, 24000, 1024, 512}, {16000, 24000, 1024, 1536},
      {22050, 24000, 1029, 1120}, {24000, 48000, 1024, 2048}, {44101, 24000, 44101, 24000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from << " -> " << c.to);
    auto r = FftResampler::create(c.from, c.to, kResampleChunk);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->chunk_in(), c.chunk_in);
    EXPECT_EQ(r->chunk_out(), c.chunk_out);
  }
}

TEST(FftResampler, ShortBuffersAreRefused) {
  auto r = FftResampler::create(48000, 24000, kResampleChunk);
  ASSERT_TRUE(r);
  // Buffers of exactly one chunk pass. One frame short on input, or 12 short on output, is refused
  // with a message naming both counts.
  std::vector<float> in(1024), out(512);
  EXPECT_EQ(r->process(std::span(in).first(1023), out).error().message(),
            "resampler input holds 1023 frames, fewer than its chunk of 1024");
  EXPECT_EQ(r->process(in, std::span(out).first(500)).error().message(),
            "resampler output holds 500 frames, fewer than its chunk of 512");
  EXPECT_TRUE(r->process(in, out));
}

struct LengthCase {
  std::uint32_t from, to;
  std::size_t n, expected;
};

TEST(ResamplePcm, OutputIsWholeZeroPaddedChunks) {
  // Input is padded up to whole chunks, and each chunk yields chunk_out frames. At 48000 to 24000,
  // 1000 or 1024 samples give one chunk (512) and 1025 give two (1024). At 44100, 3·1029 + 1
  // samples need four chunks (4 · 560 = 2240), and 0 samples give nothing.
  const LengthCase cases[] = {
      {48000, 24000, 1000, 512},  {48000, 24000, 1024, 512},   {48000, 24000, 1025, 1024},
      {44100, 24000, 0, 0},       {44100, 24000, 1, 560},      {44100, 24000, 3 * 1029 + 1, 4 * 560},
      {22050, 24000, 1029, 1120}, {16000, 24000, 2048, 3072},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from << " -> " << c.to << ", " << c.n << " samples");
    auto out = resample_pcm(std::vector<float>(c.n, 0.25f), c.from, c.to);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->size(), c.expected);
  }
}

// The moved-in vector comes back with the same buffer, checked by comparing data pointers.
TEST(ResamplePcm, EqualRatesReturnTheSameSamplesUncopied) {
  std::vector<float> in = sine(5000, 24000, 440, 0.5);
  const std::vector<float> expected = in;
  const float* data = in.data();
  auto out = resample_pcm(std::move(in), 24000, 24000);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->data(), data);
  EXPECT_EQ(*out, expected);
}

TEST(ResamplePcm, ZeroRateIsRefusedNamingBothRates) {
  struct {
    std::uint32_t from, to;
    const char* message;
  } const cases[] = {
      {0, 24000, "Input and output sample rates must both be > 0. Provided input: 0, provided output: 24000"},
      {44100, 0, "Input and output sample rates must both be > 0. Provided input: 44100, provided output: 0"},
  };
  for (const auto& c : cases) {
    auto out = resample_pcm(std::vector<float>(100, 1.0f), c.from, c.to);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), c.message);
  }
}

TEST(ResamplePcm, AbsurdRatesAreRefusedBeforeAllocating) {
  // 100 Hz is 240 times below 24000 Hz; 4000037 and 4000000 are coprime, which
  // would need four-million-frame chunks.
  auto far = resample_pcm(std::vector<float>(10, 0.0f), 100, 24000);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().to_string(),
            "cannot resample from 100 Hz to 24000 Hz: the rates are more than 64 times apart");
  auto coprime = resample_pcm(std::vector<float>(10, 0.0f), 4000037, 4000000);
  ASSERT_FALSE(coprime);
  EXPECT_THAT(coprime.error().to_string(),
              HasSubstr("cannot resample from 4000037 Hz to 4000000 Hz: the rates have too small a "
                        "common divisor (1)"));
}

struct SineCase {
  std::uint32_t from, to;
  double freq;
};

// A sine in the pass band comes out as the same sine, delayed by the filter,
// across every chunk boundary.
TEST(ResamplePcm, PassBandSineKeepsFrequencyAndAmplitude) {
  const SineCase cases[] = {
      {44100, 24000, 1000}, {48000, 24000, 9000},  {16000, 24000, 5000},
      {22050, 24000, 3000}, {24000, 44100, 10000}, {96000, 24000, 200},
  };
  const double amplitude = 0.6;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from << " -> " << c.to << " at " << c.freq << " Hz");
    auto r = FftResampler::create(c.from, c.to, kResampleChunk);
    ASSERT_TRUE(r);
    // The output lags the input by delay_frames input frames, so the expected sine below is
    // shifted by that amount.
    const double delay = double(r->delay_frames());
    // Twenty whole chunks plus a third means the last chunk is padded and many chunk boundaries
    // fall inside the checked range.
    const std::size_t n = 20 * r->chunk_in() + r->chunk_in() / 3;
    auto out = resample_pcm(sine(n, c.from, c.freq, amplitude), c.from, c.to);
    ASSERT_TRUE(out);
    const double step = double(c.from) / double(c.to);  // input frames per output frame
    double worst = 0.0;
    std::size_t checked = 0;
    for (std::size_t k = 0; k < out->size(); ++k) {
      const double t = double(k) * step;  // input time of output frame k
      // Skip the filter's start-up and whatever reaches past the input's end.
      if (t < 2.0 * delay || t >= double(n)) continue;
      const double want =
          amplitude * std::sin(2.0 * std::numbers::pi * c.freq * (t - delay) / double(c.from));
      worst = std::max(worst, std::abs(double((*out)[k]) - want));
      ++checked;
    }
    // At least ten chunks of output must be checked, so a skip rule that drops too much cannot
    // pass by checking little.
    EXPECT_GT(checked, 10 * r->chunk_out());
    EXPECT_LT(worst, 1e-4);
  }
}

// What the output rate cannot hold is removed, not folded back into the band.
TEST(ResamplePcm, StopBandSineIsRemoved) {
  // Each frequency lies above half the output rate: 15000, 13000 and 30000 against 12000.
  const SineCase cases[] = {{48000, 24000, 15000}, {44100, 24000, 13000}, {96000, 24000, 30000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from << " -> " << c.to << " at " << c.freq << " Hz");
    const std::size_t n = 30000;
    auto out = resample_pcm(sine(n, c.from, c.freq, 1.0), c.from, c.to);
    ASSERT_TRUE(out);
    double energy = 0.0;
    std::size_t count = 0;
    const double step = double(c.from) / double(c.to);
    // Output is read from frame 500 on, to pass the start-up, and stops where output time reaches
    // past the input's end.
    for (std::size_t k = 500; k < out->size() && double(k) * step < double(n); ++k) {
      energy += double((*out)[k]) * double((*out)[k]);
      ++count;
    }
    // An RMS below 1e-4 for a unit-amplitude input is the 80 dB, since 20 · log10(1e-4) = -80.
    EXPECT_LT(std::sqrt(energy / double(count)), 1e-4);  // 80 dB down
  }
}

TEST(ResamplePcm, ConcurrentCallsMatchASerialOne) {
  std::mt19937 rng(301);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> noise(20000);
  for (float& v : noise) v = dist(rng);
  // Four threads each call resample_pcm five times on the same input and keep the last output. Any
  // disagreement with the serial result fails the comparison, as does a thread whose every call
  // failed and left its result empty.
  auto serial = resample_pcm(noise, 44100, 24000);
  ASSERT_TRUE(serial);

  std::vector<std::vector<float>> results(4);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&noise, &result] {
      for (int i = 0; i < 5; ++i) {
        auto out = resample_pcm(noise, 44100, 24000);
        if (out) result = std::move(*out);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& result : results) EXPECT_EQ(result, *serial);
}

}  // namespace
}  // namespace cortts

// SamplerRng: the engine's only source of randomness, the starting noise of
// every latent frame the flow language model samples.
//
// A ChaCha12 stream keyed by PCG32 expansion of a 64-bit seed (stream 0),
// read four blocks (64 words) per refill, feeding normal draws of standard
// deviation sqrt(temperature) through a 256-layer ziggurat. The same seed,
// temperature and clamp give the same noise, draw for draw; the stream is
// never reseeded, so each draw depends on everything drawn before it.
//
// Ownership: a plain value; the model owns its one generator. Thread-safety:
// none of its own. Every draw changes it, so one thread at a time (the model's
// mutex guards it).
//
//   SamplerRng rng = TRY(SamplerRng::make(/*seed=*/42, /*temperature=*/0.3f, std::nullopt));
//   float noise = rng.noise_value();
//   std::uint64_t word = rng.next_u64();
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/error.h"
#include "src/rng/chacha.h"

namespace tavi_voice::rng {

// Normal draws a clamped noise value tries before its uniform fallback.
inline constexpr int NOISE_CLAMP_TRIES = 10000;

// Words one refill produces: four ChaCha12 blocks.
inline constexpr std::size_t REFILL_WORDS = 64;

// The key PCG32 seed expansion gives: eight outputs, each after advancing
// the state, in output order.
ChaChaKey key_from_seed(std::uint64_t seed);

class SamplerRng {
 public:
  // std_dev = sqrt(max(temperature, 0)) in f32; a NaN temperature gives 0.
  // Fails with "variation parameter is non-finite in (log)normal
  // distribution" for a temperature of +infinity, and when a noise clamp is
  // given that is not finite or whose double is not.
  static Result<SamplerRng> make(std::uint64_t seed, float temperature,
                                 std::optional<float> noise_clamp);

  // The next 32-bit word of the stream.
  std::uint32_t next_u32();
  // Two consecutive words, the first as the low half, even across a refill.
  std::uint64_t next_u64();
  // One standard-normal value by the ziggurat (at least one next_u64).
  double standard_normal();
  // mean + std_dev * (f32)z, the product rounded to f32 before the addition.
  float normal_sample();
  // One value of the sampler's noise: a normal sample, or with a clamp c a
  // normal sample within [-c, c] (0.0 with nothing drawn when c <= 0 or
  // std_dev is 0; uniform in [-c, c) from one word after NOISE_CLAMP_TRIES
  // rejections).
  float noise_value();

  const ChaChaKey& key() const { return key_; }
  // Index of the next unused word of the last refill; REFILL_WORDS when used up.
  std::size_t word_index() const { return word_index_; }
  float mean() const { return mean_; }
  float std_dev() const { return std_dev_; }
  std::optional<float> noise_clamp() const { return noise_clamp_; }

 private:
  SamplerRng(const ChaChaKey& key, float std_dev, std::optional<float> noise_clamp)
      : key_(key), std_dev_(std_dev), noise_clamp_(noise_clamp) {}

  void refill();

  std::array<std::uint32_t, REFILL_WORDS> block_words_{};
  ChaChaKey key_;
  std::uint64_t counter_ = 0;  // block counter of the next refill's first block
  std::uint64_t stream_ = 0;
  std::size_t word_index_ = REFILL_WORDS;
  float mean_ = 0.0f;
  float std_dev_;
  std::optional<float> noise_clamp_;
};

}  // namespace tavi_voice::rng

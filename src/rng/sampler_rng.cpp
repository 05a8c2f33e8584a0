#include "src/rng/sampler_rng.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "src/rng/ziggurat.h"

namespace tavi_voice::rng {

ChaChaKey key_from_seed(std::uint64_t seed) {
  constexpr std::uint64_t MUL = 6364136223846793005ull;
  constexpr std::uint64_t INC = 11634580027462260723ull;
  ChaChaKey key{};
  std::uint64_t s = seed;
  for (std::uint32_t& word : key) {
    // Advanced first, so that a seed of few set bits does not show in the key.
    s = s * MUL + INC;
    const auto xorshifted = static_cast<std::uint32_t>(((s >> 18) ^ s) >> 27);
    word = std::rotr(xorshifted, static_cast<int>(s >> 59));
  }
  return key;
}

Result<SamplerRng> SamplerRng::make(std::uint64_t seed, float temperature,
                                    std::optional<float> noise_clamp) {
  // std::max(NaN, 0) would keep the NaN; a NaN temperature means no noise.
  const float variance = temperature > 0.0f ? temperature : 0.0f;
  const float std_dev = std::sqrt(variance);
  if (!std::isfinite(std_dev))
    return fail("variation parameter is non-finite in (log)normal distribution");
  // The uniform fallback spans [-c, c): it needs c and c + c finite.
  if (noise_clamp && !std::isfinite(*noise_clamp + *noise_clamp))
    return failf("the noise clamp {} is not a finite value whose double is finite", *noise_clamp);
  return SamplerRng(key_from_seed(seed), std_dev, noise_clamp);
}

void SamplerRng::refill() {
  for (std::size_t b = 0; b < REFILL_WORDS / 16; ++b) {
    const ChaChaBlock block = chacha_block(key_, counter_ + b, stream_, CHACHA12_ROUNDS);
    std::copy(block.begin(), block.end(), block_words_.begin() + b * 16);
  }
  counter_ += REFILL_WORDS / 16;
  word_index_ = 0;
}

std::uint32_t SamplerRng::next_u32() {
  if (word_index_ >= REFILL_WORDS) refill();
  return block_words_[word_index_++];
}

std::uint64_t SamplerRng::next_u64() {
  if (word_index_ + 1 < REFILL_WORDS) {
    const std::uint64_t lo = block_words_[word_index_];
    const std::uint64_t hi = block_words_[word_index_ + 1];
    word_index_ += 2;
    return hi << 32 | lo;
  }
  if (word_index_ >= REFILL_WORDS) {
    refill();
    word_index_ = 2;
    return std::uint64_t{block_words_[1]} << 32 | block_words_[0];
  }
  // The last word of this refill is the low half; the next refill's first the high.
  const std::uint64_t lo = block_words_[REFILL_WORDS - 1];
  refill();
  word_index_ = 1;
  return std::uint64_t{block_words_[0]} << 32 | lo;
}

double SamplerRng::standard_normal() { return rng::standard_normal(*this); }

float SamplerRng::normal_sample() {
  const float z = static_cast<float>(standard_normal());
  const float scaled = std_dev_ * z;
  return mean_ + scaled;
}

float SamplerRng::noise_value() {
  if (!noise_clamp_) return normal_sample();
  const float c = *noise_clamp_;
  if (c <= 0.0f || std_dev_ == 0.0f) return 0.0f;
  for (int attempt = 0; attempt < NOISE_CLAMP_TRIES; ++attempt) {
    const float x = normal_sample();
    if (std::abs(x) <= c) return x;  // false for NaN: rejected
  }
  const float f = std::bit_cast<float>((next_u32() >> 9) | 0x3F800000u);
  const float spread = (f - 1.0f) * (c + c);
  return spread - c;
}

}  // namespace tavi_voice::rng

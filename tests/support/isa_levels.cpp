/*
 * Lists the vector levels this processor runs and builds operands for kernel tests: seeded random
 * floats, 16-bit roundings paired with their widened values, and raw bit patterns for exact
 * comparison.
 */
#include "tests/support/isa_levels.h"

#include <bit>
#include <random>
#include <type_traits>

#include "tests/support/fake_weights.h"

namespace tensor::test {

std::vector<detail::Isa> isa_levels() {
  std::vector<detail::Isa> out;
  // Relies on the enumerator order scalar, avx2, avx512: levels above best_isa() are left out, so
  // scalar always appears.
  for (detail::Isa level : {detail::Isa::scalar, detail::Isa::avx2, detail::Isa::avx512})
    if (int(level) <= int(detail::best_isa())) out.push_back(level);
  return out;
}

std::vector<float> random_values(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

template <class T>
Rounded<T> rounded(const std::vector<float>& values) {
  Rounded<T> out;
  for (float v : values) {
    // The element is the 16-bit pattern from the shared converters; widen gives the f32 a kernel
    // reading it sees.
    const T e{std::is_same_v<T, F16> ? f32_to_f16(v) : f32_to_bf16(v)};
    out.elements.push_back(e);
    out.values.push_back(widen(e));
  }
  return out;
}

// Only F16 and BF16 are instantiated.
template Rounded<F16> rounded<F16>(const std::vector<float>&);
template Rounded<BF16> rounded<BF16>(const std::vector<float>&);

std::vector<std::uint32_t> bit_patterns(const std::vector<float>& values) {
  std::vector<std::uint32_t> out;
  out.reserve(values.size());
  // bit_cast tells -0 from 0 and matches identical NaNs, which == would not.
  for (float v : values) out.push_back(std::bit_cast<std::uint32_t>(v));
  return out;
}

}  // namespace tensor::test

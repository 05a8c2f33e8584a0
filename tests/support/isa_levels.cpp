#include "tests/support/isa_levels.h"

#include <random>

namespace tensor::test {

std::vector<detail::Isa> isa_levels() {
  std::vector<detail::Isa> out;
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

}  // namespace tensor::test

// The 256-layer ziggurat for the standard normal distribution (tail start
// R = 3.6541528853610088, layer area V = 0.00492867323399), drawing 64-bit
// words from a SamplerRng.
//
// The tables are computed once, on first use, from f(x) = exp(-x^2 / 2):
// x[0] = V / f(R), x[1] = R, x[i] = f^-1(V / x[i-1] + f(x[i-1])), x[256] = 0,
// F[i] = f(x[i]), each rounded to 18 decimals as the widely used tables are,
// so that draws match theirs bit for bit.
//
// Thread-safety: the tables are read-only once built (a function-local
// static); a draw changes only the generator it is given.
//
//   const ZigguratTables& t = normal_ziggurat();   // t.x[1] == ZIGGURAT_R
//   double z = standard_normal(rng);                // consumes next_u64 words
//   float f = static_cast<float>(z);
#pragma once

#include <array>
#include <cstddef>

namespace tavi_voice::rng {

class SamplerRng;

inline constexpr std::size_t ZIGGURAT_LAYERS = 256;
inline constexpr double ZIGGURAT_R = 3.6541528853610088;
inline constexpr double ZIGGURAT_V = 0.00492867323399;

struct ZigguratTables {
  std::array<double, ZIGGURAT_LAYERS + 1> x;  // layer edges, decreasing to x[256] = 0
  std::array<double, ZIGGURAT_LAYERS + 1> f;  // f(x[i]), increasing to f[256] = 1
};

const ZigguratTables& normal_ziggurat();

// One standard-normal value.
double standard_normal(SamplerRng& rng);

}  // namespace tavi_voice::rng

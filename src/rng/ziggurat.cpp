#include "src/rng/ziggurat.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "src/rng/sampler_rng.h"

namespace tavi_voice::rng {
namespace {

double pdf(double x) { return std::exp(-x * x / 2.0); }
double pdf_inverse(double y) { return std::sqrt(-2.0 * std::log(y)); }

// The tables everyone uses were printed with 18 decimals; reading them back
// through the same rounding keeps our draws identical to theirs.
double round_to_18_decimals(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.18f", v);
  return std::strtod(text, nullptr);
}

ZigguratTables build_tables() {
  std::array<double, ZIGGURAT_LAYERS + 1> x{};
  x[0] = ZIGGURAT_V / pdf(ZIGGURAT_R);
  x[1] = ZIGGURAT_R;
  for (std::size_t i = 2; i < ZIGGURAT_LAYERS; ++i)
    x[i] = pdf_inverse(ZIGGURAT_V / x[i - 1] + pdf(x[i - 1]));
  x[ZIGGURAT_LAYERS] = 0.0;
  ZigguratTables t;
  for (std::size_t i = 0; i <= ZIGGURAT_LAYERS; ++i) {
    t.x[i] = round_to_18_decimals(x[i]);
    t.f[i] = round_to_18_decimals(pdf(x[i]));
  }
  return t;
}

// A double in [1, 2) whose mantissa is the top 52 bits of w.
double mantissa_in_1_2(std::uint64_t w) {
  return std::bit_cast<double>((w >> 12) | 0x3FF0000000000000ull);
}

// Uniform in the open interval (0, 1).
double open01(SamplerRng& rng) {
  return mantissa_in_1_2(rng.next_u64()) - (1.0 - 0x1p-53);
}

// Uniform in [0, 1) with 53 bits.
double unit53(SamplerRng& rng) { return static_cast<double>(rng.next_u64() >> 11) * 0x1p-53; }

// Marsaglia's tail beyond R, on the side of u's sign.
double tail(SamplerRng& rng, double u) {
  double x = 1.0, y = 0.0;
  while (-2.0 * y < x * x) {
    x = std::log(open01(rng)) / ZIGGURAT_R;
    y = std::log(open01(rng));
  }
  return u < 0.0 ? x - ZIGGURAT_R : ZIGGURAT_R - x;
}

}  // namespace

const ZigguratTables& normal_ziggurat() {
  static const ZigguratTables tables = build_tables();
  return tables;
}

double standard_normal(SamplerRng& rng) {
  const ZigguratTables& t = normal_ziggurat();
  for (;;) {
    const std::uint64_t w = rng.next_u64();
    const std::size_t i = w & 0xFF;
    // [2, 4) shifted to [-1, 1): the sign and the magnitude from one word.
    const double u = std::bit_cast<double>((w >> 12) | 0x4000000000000000ull) - 3.0;
    const double x = u * t.x[i];
    if (std::abs(x) < t.x[i + 1]) return x;
    if (i == 0) return tail(rng, u);
    if (t.f[i + 1] + (t.f[i] - t.f[i + 1]) * unit53(rng) < pdf(x)) return x;
  }
}

}  // namespace tavi_voice::rng

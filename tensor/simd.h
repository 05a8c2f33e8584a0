// Internal: the vector traits the hand-written kernels are written over, one
// struct per instruction-set level with the same members.
//
// A kernel is a template over its traits `V` (tensor/kernels/*.h) and is
// compiled once per level in that level's compile unit (tensor/kernels/
// avx2.cpp, avx512.cpp); detail::isa() (tensor/cpu.h) picks the level at run
// time. Everything that differs between levels lives here: the lane count, the
// lane masks, the loads and stores, the arithmetic, the reductions (each
// level's own order of summation, which fixes its values), the transpose of a
// block of registers, and the pieces of the vector exp. `Scalar` is the
// one-lane level of the element-wise kernels, whose values it reproduces.
//
// The members carry their level's target attribute, so this header may be
// included anywhere; only code compiled for the level may call them.
// Stateless; safe from any thread.
//
//   template <class V> void twice(const float* x, float* y) {   // W floats
//     V::store(y, V::add(V::load(x), V::load(x)));
//   }
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "tensor/dtype.h"

#if defined(__x86_64__)
// g++ 12 warns inside its own AVX-512 headers (their "undefined" vectors).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#define TENSOR_X86 1
#endif

namespace tensor::detail {

// The plain C++ level of the element-wise kernels: one float per "vector".
struct Scalar {
  using F = float;
  using M = bool;    // lane mask: the one lane is always on
  using Cmp = bool;  // comparison result
  static constexpr std::size_t W = 1;

  static F zero() { return 0.0f; }
  static F set1(float v) { return v; }
  static F load(const float* p) { return *p; }
  static F load(const float* p, M) { return *p; }
  static F load_or(const float* p, M, F) { return *p; }
  static void store(float* p, F v) { *p = v; }
  static void store(float* p, M, F v) { *p = v; }
  static M mask(std::size_t) { return true; }
  static F keep(M, F v) { return v; }

  static F add(F a, F b) { return a + b; }
  static F sub(F a, F b) { return a - b; }
  static F mul(F a, F b) { return a * b; }
  static F div(F a, F b) { return a / b; }
  static F max(F a, F b) { return std::max(a, b); }
  static F sqrt(F v) { return std::sqrt(v); }
  static F neg(F v) { return -v; }
  static F exp(F v) { return std::exp(v); }
  static Cmp gt(F a, F b) { return a > b; }
  static F select(Cmp c, F if_true, F if_false) { return c ? if_true : if_false; }

  static float reduce_add(F v) { return v; }
  static float reduce_max(F v) { return v; }
};

#ifdef TENSOR_X86

#define TENSOR_AVX2 __attribute__((target("avx2,fma,f16c"), always_inline)) static inline
#define TENSOR_AVX512 __attribute__((target("avx512f"), always_inline)) static inline

// ---- AVX2 with FMA and F16C: 8 floats per vector, 16 registers ----

struct Avx2 {
  using F = __m256;
  using M = __m256i;  // lane mask of loads and stores: all bits of a lane set
  using Cmp = __m256;
  using D = __m256d;  // 4 doubles: half a vector, for the exp
  using Q = __m256i;  // 4 64-bit integers
  static constexpr std::size_t W = 8;
  // Vectors per 64-byte cache line.
  static constexpr std::size_t PER_LINE = 2;
  // Register blocks of the products: panels of up to PANEL vectors of lanes;
  // a block of v vectors has BLOCK_ROWS[v] rows (accumulators, the vector
  // loads and a broadcast fill the 16 registers).
  static constexpr int PANEL = 2;
  static constexpr int BLOCK_ROWS[PANEL + 1] = {0, 8, 6};

  TENSOR_AVX2 F zero() { return _mm256_setzero_ps(); }
  TENSOR_AVX2 F set1(float v) { return _mm256_set1_ps(v); }
  TENSOR_AVX2 F broadcast(const float* p) { return _mm256_broadcast_ss(p); }
  TENSOR_AVX2 F load(const float* p) { return _mm256_loadu_ps(p); }
  TENSOR_AVX2 void store(float* p, F v) { _mm256_storeu_ps(p, v); }
  // The first min(n, 8) lanes.
  TENSOR_AVX2 M mask(std::size_t n) {
    const int k = int(std::min<std::size_t>(n, 8));
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(k), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  // Masked loads give 0 in the lanes that are off; masked stores leave them.
  TENSOR_AVX2 F load(const float* p, M m) { return _mm256_maskload_ps(p, m); }
  TENSOR_AVX2 F load_or(const float* p, M m, F other) {
    return _mm256_blendv_ps(other, _mm256_maskload_ps(p, m), _mm256_castsi256_ps(m));
  }
  TENSOR_AVX2 void store(float* p, M m, F v) { _mm256_maskstore_ps(p, m, v); }
  TENSOR_AVX2 F keep(M m, F v) { return _mm256_and_ps(v, _mm256_castsi256_ps(m)); }

  // 16-bit weights, widened exactly as they load: F16 by the processor's
  // conversion, BF16 by moving its bits into the high half of the lane.
  TENSOR_AVX2 F load(const F16* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  TENSOR_AVX2 F load(const BF16* p) {
    const __m256i lanes =
        _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    return _mm256_castsi256_ps(_mm256_slli_epi32(lanes, 16));
  }
  // The lanes of m (the first ones, as mask() gives) from 16-bit elements,
  // the others 0, as the masked float load; nothing past them is read.
  template <class H>
  TENSOR_AVX2 F load(const H* p, M m) {
    const int n = __builtin_popcount(unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(m))));
    if (n == int(W)) return load(p);
    H part[W] = {};
    __builtin_memcpy(part, p, std::size_t(n) * sizeof(H));
    return load(part);
  }

  TENSOR_AVX2 F add(F a, F b) { return _mm256_add_ps(a, b); }
  TENSOR_AVX2 F sub(F a, F b) { return _mm256_sub_ps(a, b); }
  TENSOR_AVX2 F mul(F a, F b) { return _mm256_mul_ps(a, b); }
  TENSOR_AVX2 F div(F a, F b) { return _mm256_div_ps(a, b); }
  // a * b + c, rounded once.
  TENSOR_AVX2 F fma(F a, F b, F c) { return _mm256_fmadd_ps(a, b, c); }
  TENSOR_AVX2 F max(F a, F b) { return _mm256_max_ps(a, b); }
  TENSOR_AVX2 F min(F a, F b) { return _mm256_min_ps(a, b); }
  TENSOR_AVX2 F sqrt(F v) { return _mm256_sqrt_ps(v); }
  TENSOR_AVX2 F neg(F v) { return _mm256_xor_ps(v, _mm256_set1_ps(-0.0f)); }
  TENSOR_AVX2 Cmp gt(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
  TENSOR_AVX2 Cmp unordered(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_UNORD_Q); }
  TENSOR_AVX2 F select(Cmp c, F if_true, F if_false) {
    return _mm256_blendv_ps(if_false, if_true, c);
  }

  TENSOR_AVX2 __m128 fold4(F v) {
    return _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  }
  TENSOR_AVX2 float reduce_add(F v) {
    __m128 s = fold4(v);
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
  }
  TENSOR_AVX2 float reduce_max(F v) {
    __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_max_ps(s, _mm_movehl_ps(s, s));
    s = _mm_max_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
  }
  // out[0..3] = the sums of the lanes of a, b, c, d.
  TENSOR_AVX2 void sum4(F a, F b, F c, F d, float* out) {
    _mm_storeu_ps(out, _mm_hadd_ps(_mm_hadd_ps(fold4(a), fold4(b)), _mm_hadd_ps(fold4(c), fold4(d))));
  }

  // Transposes the 8 x 8 block whose rows are r[0..7], in place.
  TENSOR_AVX2 void transpose(F (&r)[8]) {
    F t[8], u[8];
    // Within each 128-bit lane: a0 b0 a1 b1 (t[2i]), a2 b2 a3 b3 (t[2i + 1]).
    _Pragma("GCC unroll 8")
    for (int i = 0; i < 4; ++i) {
      t[2 * i] = _mm256_unpacklo_ps(r[2 * i], r[2 * i + 1]);
      t[2 * i + 1] = _mm256_unpackhi_ps(r[2 * i], r[2 * i + 1]);
    }
    // u[4q + j], 128-bit lane L: column 4L + j of rows 4q .. 4q + 3.
    _Pragma("GCC unroll 8")
    for (int q = 0; q < 2; ++q) {
      u[4 * q] = _mm256_shuffle_ps(t[4 * q], t[4 * q + 2], 0x44);
      u[4 * q + 1] = _mm256_shuffle_ps(t[4 * q], t[4 * q + 2], 0xEE);
      u[4 * q + 2] = _mm256_shuffle_ps(t[4 * q + 1], t[4 * q + 3], 0x44);
      u[4 * q + 3] = _mm256_shuffle_ps(t[4 * q + 1], t[4 * q + 3], 0xEE);
    }
    // Column 4L + j: lane L of u[j] (rows 0..3) and of u[4 + j] (rows 4..7).
    _Pragma("GCC unroll 8")
    for (int j = 0; j < 4; ++j) {
      r[j] = _mm256_permute2f128_ps(u[j], u[4 + j], 0x20);
      r[4 + j] = _mm256_permute2f128_ps(u[j], u[4 + j], 0x31);
    }
  }

  // The exp's double-precision halves.
  TENSOR_AVX2 D widen_lo(F v) { return _mm256_cvtps_pd(_mm256_castps256_ps128(v)); }
  TENSOR_AVX2 D widen_hi(F v) { return _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)); }
  TENSOR_AVX2 F narrow(D lo, D hi) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(lo)), _mm256_cvtpd_ps(hi), 1);
  }
  TENSOR_AVX2 D dset1(double v) { return _mm256_set1_pd(v); }
  TENSOR_AVX2 D dsub(D a, D b) { return _mm256_sub_pd(a, b); }
  TENSOR_AVX2 D dmul(D a, D b) { return _mm256_mul_pd(a, b); }
  TENSOR_AVX2 D dfma(D a, D b, D c) { return _mm256_fmadd_pd(a, b, c); }
  TENSOR_AVX2 D dfms(D a, D b, D c) { return _mm256_fmsub_pd(a, b, c); }
  TENSOR_AVX2 Q bits(D v) { return _mm256_castpd_si256(v); }
  TENSOR_AVX2 D from_bits(Q v) { return _mm256_castsi256_pd(v); }
  TENSOR_AVX2 Q add64(Q a, Q b) { return _mm256_add_epi64(a, b); }
  TENSOR_AVX2 Q shl64(Q a, int n) { return _mm256_slli_epi64(a, n); }
  // table[k & 31] for each 64-bit lane k of `k`.
  TENSOR_AVX2 Q lookup32(const std::uint64_t* table, Q k) {
    return _mm256_i64gather_epi64(reinterpret_cast<const long long*>(table),
                                  _mm256_and_si256(k, _mm256_set1_epi64x(31)), 8);
  }
};

// ---- AVX-512: 16 floats per vector, 32 registers ----

struct Avx512 {
  using F = __m512;
  using M = __mmask16;
  using Cmp = __mmask16;
  using D = __m512d;
  using Q = __m512i;
  static constexpr std::size_t W = 16;
  static constexpr std::size_t PER_LINE = 1;
  static constexpr int PANEL = 4;
  static constexpr int BLOCK_ROWS[PANEL + 1] = {0, 16, 12, 8, 6};

  TENSOR_AVX512 F zero() { return _mm512_setzero_ps(); }
  TENSOR_AVX512 F set1(float v) { return _mm512_set1_ps(v); }
  TENSOR_AVX512 F broadcast(const float* p) { return _mm512_set1_ps(*p); }
  TENSOR_AVX512 F load(const float* p) { return _mm512_loadu_ps(p); }
  TENSOR_AVX512 void store(float* p, F v) { _mm512_storeu_ps(p, v); }
  TENSOR_AVX512 M mask(std::size_t n) { return n >= 16 ? M(0xFFFF) : M((1u << n) - 1u); }
  TENSOR_AVX512 F load(const float* p, M m) { return _mm512_maskz_loadu_ps(m, p); }
  TENSOR_AVX512 F load_or(const float* p, M m, F other) { return _mm512_mask_loadu_ps(other, m, p); }
  TENSOR_AVX512 void store(float* p, M m, F v) { _mm512_mask_storeu_ps(p, m, v); }
  TENSOR_AVX512 F keep(M m, F v) { return _mm512_maskz_mov_ps(m, v); }

  TENSOR_AVX512 F load(const F16* p) {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
  TENSOR_AVX512 F load(const BF16* p) {
    const __m512i lanes =
        _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    return _mm512_castsi512_ps(_mm512_slli_epi32(lanes, 16));
  }
  // Masked 16-bit loads need AVX-512 BW, which this level does not ask for.
  template <class H>
  TENSOR_AVX512 F load(const H* p, M m) {
    const int n = __builtin_popcount(unsigned(m));
    if (n == int(W)) return load(p);
    H part[W] = {};
    __builtin_memcpy(part, p, std::size_t(n) * sizeof(H));
    return load(part);
  }

  TENSOR_AVX512 F add(F a, F b) { return _mm512_add_ps(a, b); }
  TENSOR_AVX512 F sub(F a, F b) { return _mm512_sub_ps(a, b); }
  TENSOR_AVX512 F mul(F a, F b) { return _mm512_mul_ps(a, b); }
  TENSOR_AVX512 F div(F a, F b) { return _mm512_div_ps(a, b); }
  TENSOR_AVX512 F fma(F a, F b, F c) { return _mm512_fmadd_ps(a, b, c); }
  TENSOR_AVX512 F max(F a, F b) { return _mm512_max_ps(a, b); }
  TENSOR_AVX512 F min(F a, F b) { return _mm512_min_ps(a, b); }
  TENSOR_AVX512 F sqrt(F v) { return _mm512_sqrt_ps(v); }
  TENSOR_AVX512 F neg(F v) {
    return _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(v), _mm512_set1_epi32(INT32_MIN)));
  }
  TENSOR_AVX512 Cmp gt(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_GT_OQ); }
  TENSOR_AVX512 Cmp unordered(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_UNORD_Q); }
  TENSOR_AVX512 F select(Cmp c, F if_true, F if_false) {
    return _mm512_mask_blend_ps(c, if_false, if_true);
  }

  TENSOR_AVX512 __m128 fold4(F v) {
    // The zero-masking forms: the plain extract and cast leave lanes formally
    // undefined, which g++ 12 warns about.
    const __m512d d = _mm512_castps_pd(v);
    const __m256 lo = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(__mmask8(0xff), d, 0));
    const __m256 hi = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(__mmask8(0xff), d, 1));
    const __m256 h = _mm256_add_ps(lo, hi);
    return _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
  }
  TENSOR_AVX512 float reduce_add(F v) { return _mm512_reduce_add_ps(v); }
  TENSOR_AVX512 float reduce_max(F v) { return _mm512_reduce_max_ps(v); }
  TENSOR_AVX512 void sum4(F a, F b, F c, F d, float* out) {
    _mm_storeu_ps(out, _mm_hadd_ps(_mm_hadd_ps(fold4(a), fold4(b)), _mm_hadd_ps(fold4(c), fold4(d))));
  }

  // Shuffles of the transpose. The masked forms with every lane selected:
  // g++ 12's unmasked forms start from an undefined vector, which
  // -Wmaybe-uninitialized reports; both compile to the same instructions.
  static constexpr __mmask16 ALL = 0xFFFF;
  // Within each 128-bit lane: a0 b0 a1 b1 (lo32), a2 b2 a3 b3 (hi32).
  TENSOR_AVX512 F lo32(F a, F b) { return _mm512_mask_unpacklo_ps(a, ALL, a, b); }
  TENSOR_AVX512 F hi32(F a, F b) { return _mm512_mask_unpackhi_ps(a, ALL, a, b); }
  // Within each 128-bit lane, in pairs of floats: a0 b0 (lo64), a1 b1 (hi64).
  TENSOR_AVX512 F lo64(F a, F b) {
    const __m512d x = _mm512_castps_pd(a), y = _mm512_castps_pd(b);
    return _mm512_castpd_ps(_mm512_mask_unpacklo_pd(x, 0xFF, x, y));
  }
  TENSOR_AVX512 F hi64(F a, F b) {
    const __m512d x = _mm512_castps_pd(a), y = _mm512_castps_pd(b);
    return _mm512_castpd_ps(_mm512_mask_unpackhi_pd(x, 0xFF, x, y));
  }
  // 128-bit lanes: two of a, then two of b, chosen by IMM.
  template <int IMM>
  TENSOR_AVX512 F lanes(F a, F b) { return _mm512_mask_shuffle_f32x4(a, ALL, a, b, IMM); }

  // Transposes the 16 x 16 block whose rows are r[0..15], in place.
  TENSOR_AVX512 void transpose(F (&r)[16]) {
    F t[16], u[16];
    _Pragma("GCC unroll 16")
    for (int i = 0; i < 8; ++i) {
      t[2 * i] = lo32(r[2 * i], r[2 * i + 1]);
      t[2 * i + 1] = hi32(r[2 * i], r[2 * i + 1]);
    }
    // u[4q + j], 128-bit lane L: column 4L + j of rows 4q .. 4q + 3.
    _Pragma("GCC unroll 16")
    for (int q = 0; q < 4; ++q) {
      u[4 * q] = lo64(t[4 * q], t[4 * q + 2]);
      u[4 * q + 1] = hi64(t[4 * q], t[4 * q + 2]);
      u[4 * q + 2] = lo64(t[4 * q + 1], t[4 * q + 3]);
      u[4 * q + 3] = hi64(t[4 * q + 1], t[4 * q + 3]);
    }
    // Column 4L + j gathers lane L of u[j], u[4 + j], u[8 + j], u[12 + j].
    _Pragma("GCC unroll 16")
    for (int j = 0; j < 4; ++j) {
      const F v0 = lanes<0x44>(u[j], u[4 + j]);  // lanes 0, 1 of each
      const F v1 = lanes<0xEE>(u[j], u[4 + j]);  // lanes 2, 3 of each
      const F v2 = lanes<0x44>(u[8 + j], u[12 + j]);
      const F v3 = lanes<0xEE>(u[8 + j], u[12 + j]);
      r[j] = lanes<0x88>(v0, v2);      // even lanes
      r[4 + j] = lanes<0xDD>(v0, v2);  // odd lanes
      r[8 + j] = lanes<0x88>(v1, v3);
      r[12 + j] = lanes<0xDD>(v1, v3);
    }
  }

  TENSOR_AVX512 D widen_lo(F v) { return _mm512_cvtps_pd(_mm512_castps512_ps256(v)); }
  TENSOR_AVX512 D widen_hi(F v) {
    return _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
  }
  TENSOR_AVX512 F narrow(D lo, D hi) {
    const __m512d low = _mm512_castps_pd(_mm512_castps256_ps512(_mm512_cvtpd_ps(lo)));
    return _mm512_castpd_ps(_mm512_insertf64x4(low, _mm256_castps_pd(_mm512_cvtpd_ps(hi)), 1));
  }
  TENSOR_AVX512 D dset1(double v) { return _mm512_set1_pd(v); }
  TENSOR_AVX512 D dsub(D a, D b) { return _mm512_sub_pd(a, b); }
  TENSOR_AVX512 D dmul(D a, D b) { return _mm512_mul_pd(a, b); }
  TENSOR_AVX512 D dfma(D a, D b, D c) { return _mm512_fmadd_pd(a, b, c); }
  TENSOR_AVX512 D dfms(D a, D b, D c) { return _mm512_fmsub_pd(a, b, c); }
  TENSOR_AVX512 Q bits(D v) { return _mm512_castpd_si512(v); }
  TENSOR_AVX512 D from_bits(Q v) { return _mm512_castsi512_pd(v); }
  TENSOR_AVX512 Q add64(Q a, Q b) { return _mm512_add_epi64(a, b); }
  TENSOR_AVX512 Q shl64(Q a, int n) { return _mm512_slli_epi64(a, n); }
  // table[k & 31]: two permutes over 16 entries each, chosen by bit 4 of k.
  // REQUIRES: table is 64-byte aligned.
  TENSOR_AVX512 Q lookup32(const std::uint64_t* table, Q k) {
    const __m512i* t = reinterpret_cast<const __m512i*>(table);
    const __m512i lo =
        _mm512_permutex2var_epi64(_mm512_load_si512(t), k, _mm512_load_si512(t + 1));
    const __m512i hi =
        _mm512_permutex2var_epi64(_mm512_load_si512(t + 2), k, _mm512_load_si512(t + 3));
    return _mm512_mask_blend_epi64(_mm512_test_epi64_mask(k, _mm512_set1_epi64(16)), lo, hi);
  }
};

#undef TENSOR_AVX2
#undef TENSOR_AVX512

#endif  // TENSOR_X86

}  // namespace tensor::detail

// Element-wise operations and reductions over the last dimension.
//
// The functions that run over every activation of the network (ELU, sigmoid,
// SiLU, the tanh-form GELU, softmax, layer norm and the arithmetic) have
// vector kernels for AVX-512 and AVX2+FMA beside the plain loop; detail::isa()
// picks one per call. Element by element every level does the same f32
// operations in the same order, and the vector exp gives the C library's expf
// values bit for bit (see exp_pd), so these functions give the same values on
// every level; only the sums of softmax and layer norm are taken in another
// order.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
// g++ 12 warns inside its own AVX-512 headers (their "undefined" vectors).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#define TENSOR_SIMD 1
#define AVX512 __attribute__((target("avx512f")))
#define AVX2 __attribute__((target("avx2,fma")))
#endif

#include "tensor/cpu.h"
#include "tensor/ops.h"
#include "tensor/rows.h"
#include "tensor/strided.h"

namespace tensor {

using tavi_voice::fail;
using tavi_voice::failf;

namespace {

Result<Shape> broadcast_shape(const char* op, const Shape& a, const Shape& b) {
  Shape out(std::max(a.size(), b.size()));
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::size_t da = i < out.size() - a.size() ? 1 : a[i - (out.size() - a.size())];
    std::size_t db = i < out.size() - b.size() ? 1 : b[i - (out.size() - b.size())];
    if (da != db && da != 1 && db != 1)
      return failf("{}: shapes {} and {} do not broadcast", op, shape_to_string(a),
                   shape_to_string(b));
    out[i] = da == 1 ? db : da;
  }
  return out;
}

#ifdef TENSOR_SIMD

// ---- exp ----
// exp of f32 values computed as the C library's expf computes it on a
// processor with FMA, so that the vector levels round to the same f32 as
// std::exp, which the scalar level calls:
//   x * 32 / ln2 = 32 q + i + r   (q, i integers, 0 <= i < 32, |r| <= 1/2),
//   exp(x) = 2^q * 2^(i/32) * 2^(r/32),
// 2^(i/32) from a table, 2^(r/32) by a cubic in r, all in double precision,
// then one rounding to f32. The fused multiply-adds sit where the library has
// them; moving one would change the rounding of some inputs.

// 2^(i/32) rounded to double, with i << 47 taken off its bit pattern: adding
// (32 q + i) << 47 then gives the bits of 2^q * 2^(i/32).
alignas(64) constexpr std::uint64_t kExpTable[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51,
    0x3fef72b83c7d517b, 0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1,
    0x3fef06fe0a31b715, 0x3feef1a7373aa9cb, 0x3feedea64c123422, 0x3feece086061892d,
    0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429, 0x3feea47eb03a5585,
    0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d,
    0x3feee89f995ad3ad, 0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069,
    0x3fef5818dcfba487, 0x3fef7c97337b9b5f, 0x3fefa4afa2a490da, 0x3fefd0765b6e4540,
};
constexpr double kInvLn2x32 = 0x1.71547652b82fep+5;  // 32 / ln 2
constexpr double kRoundShift = 0x1.8p+52;            // adding it rounds to an integer
// 2^(r/32) ~ 1 + kP2 r + kP1 r^2 + kP0 r^3 on |r| <= 1/2.
constexpr double kP0 = 0x1.c6af84b912394p-20;
constexpr double kP1 = 0x1.ebfce50fac4f3p-13;
constexpr double kP2 = 0x1.62e42ff0c52d6p-6;
// Below -104 every exp rounds to 0 and above 89 to +inf; exp_ps clamps its
// input to these bounds, which keeps q in range (NaN lanes are put back at
// the end).
constexpr float kExpMin = -104.0f;
constexpr float kExpMax = 89.0f;

// REQUIRES: kExpMin <= x <= kExpMax.
AVX512 inline __m512d exp_pd(__m512d x) {
  const __m512d inv = _mm512_set1_pd(kInvLn2x32);
  const __m512d shift = _mm512_set1_pd(kRoundShift);
  __m512d kd = _mm512_fmadd_pd(inv, x, shift);
  const __m512i ki = _mm512_castpd_si512(kd);  // k = 32 q + i in the low bits
  kd = _mm512_sub_pd(kd, shift);
  const __m512d r = _mm512_fmsub_pd(inv, x, kd);
  const __m512i* table = reinterpret_cast<const __m512i*>(kExpTable);
  const __m512i lo = _mm512_permutex2var_epi64(_mm512_load_si512(table), ki,
                                               _mm512_load_si512(table + 1));
  const __m512i hi = _mm512_permutex2var_epi64(_mm512_load_si512(table + 2), ki,
                                               _mm512_load_si512(table + 3));
  __m512i t = _mm512_mask_blend_epi64(_mm512_test_epi64_mask(ki, _mm512_set1_epi64(16)), lo, hi);
  t = _mm512_add_epi64(t, _mm512_slli_epi64(ki, 47));
  const __m512d z = _mm512_fmadd_pd(_mm512_set1_pd(kP0), r, _mm512_set1_pd(kP1));
  const __m512d r2 = _mm512_mul_pd(r, r);
  __m512d y = _mm512_fmadd_pd(_mm512_set1_pd(kP2), r, _mm512_set1_pd(1.0));
  y = _mm512_fmadd_pd(z, r2, y);
  return _mm512_mul_pd(y, _mm512_castsi512_pd(t));
}

AVX2 inline __m256d exp_pd(__m256d x) {
  const __m256d inv = _mm256_set1_pd(kInvLn2x32);
  const __m256d shift = _mm256_set1_pd(kRoundShift);
  __m256d kd = _mm256_fmadd_pd(inv, x, shift);
  const __m256i ki = _mm256_castpd_si256(kd);
  kd = _mm256_sub_pd(kd, shift);
  const __m256d r = _mm256_fmsub_pd(inv, x, kd);
  __m256i t = _mm256_i64gather_epi64(reinterpret_cast<const long long*>(kExpTable),
                                     _mm256_and_si256(ki, _mm256_set1_epi64x(31)), 8);
  t = _mm256_add_epi64(t, _mm256_slli_epi64(ki, 47));
  const __m256d z = _mm256_fmadd_pd(_mm256_set1_pd(kP0), r, _mm256_set1_pd(kP1));
  const __m256d r2 = _mm256_mul_pd(r, r);
  __m256d y = _mm256_fmadd_pd(_mm256_set1_pd(kP2), r, _mm256_set1_pd(1.0));
  y = _mm256_fmadd_pd(z, r2, y);
  return _mm256_mul_pd(y, _mm256_castsi256_pd(t));
}

AVX512 inline __m512 exp_ps(__m512 x) {
  const __m512 c = _mm512_min_ps(_mm512_max_ps(x, _mm512_set1_ps(kExpMin)), _mm512_set1_ps(kExpMax));
  const __m256 xlo = _mm512_castps512_ps256(c);
  const __m256 xhi = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(c), 1));
  const __m256 ylo = _mm512_cvtpd_ps(exp_pd(_mm512_cvtps_pd(xlo)));
  const __m256 yhi = _mm512_cvtpd_ps(exp_pd(_mm512_cvtps_pd(xhi)));
  const __m512 y = _mm512_castpd_ps(_mm512_insertf64x4(
      _mm512_castps_pd(_mm512_castps256_ps512(ylo)), _mm256_castps_pd(yhi), 1));
  return _mm512_mask_add_ps(y, _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q), x, x);
}

AVX2 inline __m256 exp_ps(__m256 x) {
  const __m256 c = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(kExpMin)), _mm256_set1_ps(kExpMax));
  const __m128 ylo = _mm256_cvtpd_ps(exp_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(c))));
  const __m128 yhi = _mm256_cvtpd_ps(exp_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(c, 1))));
  const __m256 y = _mm256_insertf128_ps(_mm256_castps128_ps256(ylo), yhi, 1);
  return _mm256_blendv_ps(y, _mm256_add_ps(x, x), _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
}

// ---- Loads and stores of one vector, or of its first m lanes when m is less
// than the width (the other lanes are zero). Loads read from stride s; 0
// repeats one value. ----

AVX512 inline __mmask16 lanes16(std::size_t m) {
  return m >= 16 ? __mmask16(0xffff) : __mmask16((1u << m) - 1);
}

AVX512 inline __m512 load16(const float* p, std::size_t s, std::size_t m) {
  if (s == 1) return _mm512_maskz_loadu_ps(lanes16(m), p);
  if (s == 0) return _mm512_maskz_mov_ps(lanes16(m), _mm512_set1_ps(*p));
  alignas(64) float buf[16] = {};
  for (std::size_t j = 0; j < std::min<std::size_t>(m, 16); ++j) buf[j] = p[j * s];
  return _mm512_load_ps(buf);
}

AVX512 inline void store16(float* o, __m512 v, std::size_t m) {
  _mm512_mask_storeu_ps(o, lanes16(m), v);
}

AVX2 inline __m256 load8(const float* p, std::size_t s, std::size_t m) {
  if (s == 1 && m >= 8) return _mm256_loadu_ps(p);
  if (s == 0 && m >= 8) return _mm256_set1_ps(*p);
  alignas(32) float buf[8] = {};
  for (std::size_t j = 0; j < std::min<std::size_t>(m, 8); ++j) buf[j] = p[j * s];
  return _mm256_load_ps(buf);
}

AVX2 inline void store8(float* o, __m256 v, std::size_t m) {
  if (m >= 8) {
    _mm256_storeu_ps(o, v);
    return;
  }
  alignas(32) float buf[8];
  _mm256_store_ps(buf, v);
  std::memcpy(o, buf, m * sizeof(float));
}

#define VECTOR_OPS(expr512, expr256)                           \
  AVX512 __m512 operator()(__m512 v) const { return expr512; } \
  AVX2 __m256 operator()(__m256 v) const { return expr256; }
#define VECTOR_OPS2(expr512, expr256)                                    \
  AVX512 __m512 operator()(__m512 a, __m512 b) const { return expr512; } \
  AVX2 __m256 operator()(__m256 a, __m256 b) const { return expr256; }

#else
#define VECTOR_OPS(expr512, expr256)
#define VECTOR_OPS2(expr512, expr256)
#endif  // TENSOR_SIMD

// ---- The element-wise functions, each as its f32 formula and as vector
// code doing the same operations in the same order. ----

struct Add {
  float operator()(float a, float b) const { return a + b; }
  VECTOR_OPS2(_mm512_add_ps(a, b), _mm256_add_ps(a, b))
};
struct Sub {
  float operator()(float a, float b) const { return a - b; }
  VECTOR_OPS2(_mm512_sub_ps(a, b), _mm256_sub_ps(a, b))
};
struct Mul {
  float operator()(float a, float b) const { return a * b; }
  VECTOR_OPS2(_mm512_mul_ps(a, b), _mm256_mul_ps(a, b))
};

// x * m + a, the product rounded first.
struct Affine {
  float m, a;
  float operator()(float v) const {
    const float p = v * m;
    return p + a;
  }
  VECTOR_OPS(_mm512_add_ps(_mm512_mul_ps(v, _mm512_set1_ps(m)), _mm512_set1_ps(a)),
             _mm256_add_ps(_mm256_mul_ps(v, _mm256_set1_ps(m)), _mm256_set1_ps(a)))
};
struct Scale {
  float m;
  float operator()(float v) const { return v * m; }
  VECTOR_OPS(_mm512_mul_ps(v, _mm512_set1_ps(m)), _mm256_mul_ps(v, _mm256_set1_ps(m)))
};
struct AddScalar {
  float a;
  float operator()(float v) const { return v + a; }
  VECTOR_OPS(_mm512_add_ps(v, _mm512_set1_ps(a)), _mm256_add_ps(v, _mm256_set1_ps(a)))
};
struct Square {
  float operator()(float v) const { return v * v; }
  VECTOR_OPS(_mm512_mul_ps(v, v), _mm256_mul_ps(v, v))
};
struct Rsqrt {
  float operator()(float v) const { return 1.0f / std::sqrt(v); }
  VECTOR_OPS(_mm512_div_ps(_mm512_set1_ps(1.0f), _mm512_sqrt_ps(v)),
             _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_sqrt_ps(v)))
};

struct Exp {
  float operator()(float v) const { return std::exp(v); }
  VECTOR_OPS(exp_ps(v), exp_ps(v))
};

// 1 / (1 + exp(-v))
struct Sigmoid {
  float operator()(float v) const { return 1.0f / (1.0f + std::exp(-v)); }
#ifdef TENSOR_SIMD
  AVX512 __m512 operator()(__m512 v) const {
    const __m512 one = _mm512_set1_ps(1.0f);
    const __m512 e = exp_ps(_mm512_castsi512_ps(
        _mm512_xor_si512(_mm512_castps_si512(v), _mm512_set1_epi32(INT32_MIN))));
    return _mm512_div_ps(one, _mm512_add_ps(one, e));
  }
  AVX2 __m256 operator()(__m256 v) const {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 e = exp_ps(_mm256_xor_ps(v, _mm256_set1_ps(-0.0f)));
    return _mm256_div_ps(one, _mm256_add_ps(one, e));
  }
#endif
};

struct Silu {
  float operator()(float v) const { return v * Sigmoid{}(v); }
  VECTOR_OPS(_mm512_mul_ps(v, Sigmoid{}(v)), _mm256_mul_ps(v, Sigmoid{}(v)))
};

// x * sigmoid((x * x * cubic + linear) * x)
struct GeluTanh {
  float linear, cubic;
  float operator()(float v) const {
    const float s = v * v;
    const float p = s * cubic;
    const float u = p + linear;
    return Sigmoid{}(u * v) * v;
  }
#ifdef TENSOR_SIMD
  AVX512 __m512 operator()(__m512 v) const {
    const __m512 u = Affine{cubic, linear}(_mm512_mul_ps(v, v));
    return _mm512_mul_ps(Sigmoid{}(_mm512_mul_ps(u, v)), v);
  }
  AVX2 __m256 operator()(__m256 v) const {
    const __m256 u = Affine{cubic, linear}(_mm256_mul_ps(v, v));
    return _mm256_mul_ps(Sigmoid{}(_mm256_mul_ps(u, v)), v);
  }
#endif
};

// x > 0 ? x : alpha * (exp(x) - 1)
struct Elu {
  float alpha;
  float operator()(float v) const { return v > 0.0f ? v : alpha * (std::exp(v) - 1.0f); }
#ifdef TENSOR_SIMD
  AVX512 __m512 operator()(__m512 v) const {
    const __m512 neg =
        _mm512_mul_ps(_mm512_set1_ps(alpha), _mm512_sub_ps(exp_ps(v), _mm512_set1_ps(1.0f)));
    return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(v, _mm512_setzero_ps(), _CMP_GT_OQ), neg, v);
  }
  AVX2 __m256 operator()(__m256 v) const {
    const __m256 neg =
        _mm256_mul_ps(_mm256_set1_ps(alpha), _mm256_sub_ps(exp_ps(v), _mm256_set1_ps(1.0f)));
    return _mm256_blendv_ps(neg, v, _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GT_OQ));
  }
#endif
};

// ---- Runs of n elements: o[i] = op(x[i * xs]) and o[i] = op(a[i * sa], b[i * sb]).
// o may be x itself. ----

#ifdef TENSOR_SIMD
template <class Op>
AVX512 void map_avx512(const Op& op, const float* x, std::size_t xs, float* o, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 16) {
    const std::size_t m = n - i;
    store16(o + i, op(load16(x + i * xs, xs, m)), m);
  }
}
template <class Op>
AVX2 void map_avx2(const Op& op, const float* x, std::size_t xs, float* o, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 8) {
    const std::size_t m = n - i;
    store8(o + i, op(load8(x + i * xs, xs, m)), m);
  }
}
template <class Op>
AVX512 void zip_avx512(const Op& op, const float* a, std::size_t sa, const float* b, std::size_t sb,
                       float* o, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 16) {
    const std::size_t m = n - i;
    store16(o + i, op(load16(a + i * sa, sa, m), load16(b + i * sb, sb, m)), m);
  }
}
template <class Op>
AVX2 void zip_avx2(const Op& op, const float* a, std::size_t sa, const float* b, std::size_t sb,
                   float* o, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 8) {
    const std::size_t m = n - i;
    store8(o + i, op(load8(a + i * sa, sa, m), load8(b + i * sb, sb, m)), m);
  }
}
#endif

template <class Op>
void map(const Op& op, const float* x, std::size_t xs, float* o, std::size_t n) {
#ifdef TENSOR_SIMD
  switch (detail::isa()) {
    case detail::Isa::avx512: return map_avx512(op, x, xs, o, n);
    case detail::Isa::avx2: return map_avx2(op, x, xs, o, n);
    case detail::Isa::scalar: break;
  }
#endif
  for (std::size_t i = 0; i < n; ++i) o[i] = op(x[i * xs]);
}

template <class Op>
void zip(const Op& op, const float* a, std::size_t sa, const float* b, std::size_t sb, float* o,
         std::size_t n) {
#ifdef TENSOR_SIMD
  switch (detail::isa()) {
    case detail::Isa::avx512: return zip_avx512(op, a, sa, b, sb, o, n);
    case detail::Isa::avx2: return zip_avx2(op, a, sa, b, sb, o, n);
    case detail::Isa::scalar: break;
  }
#endif
  for (std::size_t i = 0; i < n; ++i) o[i] = op(a[i * sa], b[i * sb]);
}

template <class Op>
Result<Tensor> binary(const char* name, const Tensor& a, const Tensor& b, Op op) {
  Shape shape = TRY(broadcast_shape(name, a.shape(), b.shape()));
  Tensor out = TRY(Tensor::uninitialized(shape));
  float* o = out.mutable_data();
  const float* pa = a.data();
  const float* pb = b.data();
  if (a.shape() == shape && b.shape() == shape && a.is_contiguous() && b.is_contiguous()) {
    zip(op, pa, 1, pb, 1, o, out.numel());
    return out;
  }
  auto sa = detail::broadcast_strides(a, shape);
  auto sb = detail::broadcast_strides(b, shape);
  const auto& so = out.strides();
  detail::for_each_row<3>(shape, {so.data(), sa.data(), sb.data()}, {0, 0, 0},
                          [&](const std::array<std::size_t, 3>& off, std::size_t len,
                              const std::array<std::size_t, 3>& st) {
                            zip(op, pa + off[1], st[1], pb + off[2], st[2], o + off[0], len);
                          });
  return out;
}

// Op needs no vector form: for the functions that call into libm per element.
template <class Op>
void map_scalar(const Op& op, const float* x, std::size_t xs, float* o, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) o[i] = op(x[i * xs]);
}

template <class Op, class Run>
Result<Tensor> unary_with(const Tensor& x, const Op& op, Run run) {
  Tensor out = TRY(Tensor::uninitialized(x.shape()));
  float* o = out.mutable_data();
  const float* px = x.data();
  if (x.is_contiguous()) {
    run(op, px, 1, o, out.numel());
    return out;
  }
  std::size_t at = 0;
  detail::for_each_row<1>(x.shape(), {x.strides().data()}, {0},
                          [&](const std::array<std::size_t, 1>& off, std::size_t len,
                              const std::array<std::size_t, 1>& st) {
                            run(op, px + off[0], st[0], o + at, len);
                            at += len;
                          });
  return out;
}

template <class Op>
Result<Tensor> unary(const Tensor& x, const Op& op) {
  return unary_with(x, op, [](const Op& f, const float* p, std::size_t s, float* o,
                              std::size_t n) { map(f, p, s, o, n); });
}

template <class Op>
Result<Tensor> unary_scalar(const Tensor& x, const Op& op) {
  return unary_with(x, op, [](const Op& f, const float* p, std::size_t s, float* o,
                              std::size_t n) { map_scalar(f, p, s, o, n); });
}

// ---- Softmax and layer norm of one compact row o[0..n) in place (the input
// is copied there first). ----

void softmax_row_scalar(float* o, std::size_t n) {
  float m = -INFINITY;
  for (std::size_t i = 0; i < n; ++i) m = std::max(m, o[i]);
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float e = std::exp(o[i] - m);
    o[i] = e;
    sum += e;
  }
  for (std::size_t i = 0; i < n; ++i) o[i] /= sum;
}

// mean and biased variance of the row; o becomes x - mean.
struct RowMoments {
  float mean, var;
};

void layer_norm_finish_scalar(float* o, std::size_t n, float std_dev, const float* w,
                              std::size_t ws, const float* b, std::size_t bs) {
  for (std::size_t i = 0; i < n; ++i) {
    float y = o[i] / std_dev;
    y = y * w[i * ws];
    o[i] = b ? y + b[i * bs] : y;
  }
}

RowMoments center_scalar(float* o, std::size_t n) {
  const float nf = float(n);
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += o[i];
  const float mean = sum / nf;
  float var = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float c = o[i] - mean;
    o[i] = c;
    var += c * c;
  }
  return {mean, var / nf};
}

#ifdef TENSOR_SIMD
AVX512 void softmax_row_avx512(float* o, std::size_t n) {
  __m512 vm = _mm512_set1_ps(-INFINITY);
  for (std::size_t i = 0; i < n; i += 16)
    vm = _mm512_max_ps(vm, _mm512_mask_loadu_ps(vm, lanes16(n - i), o + i));
  const __m512 m = _mm512_set1_ps(_mm512_reduce_max_ps(vm));
  __m512 vs = _mm512_setzero_ps();
  for (std::size_t i = 0; i < n; i += 16) {
    const __mmask16 k = lanes16(n - i);
    const __m512 e = exp_ps(_mm512_sub_ps(_mm512_maskz_loadu_ps(k, o + i), m));
    _mm512_mask_storeu_ps(o + i, k, e);
    vs = _mm512_mask_add_ps(vs, k, vs, e);
  }
  const __m512 sum = _mm512_set1_ps(_mm512_reduce_add_ps(vs));
  for (std::size_t i = 0; i < n; i += 16) {
    const __mmask16 k = lanes16(n - i);
    _mm512_mask_storeu_ps(o + i, k, _mm512_div_ps(_mm512_maskz_loadu_ps(k, o + i), sum));
  }
}

AVX512 RowMoments center_avx512(float* o, std::size_t n) {
  const float nf = float(n);
  __m512 vs = _mm512_setzero_ps();
  for (std::size_t i = 0; i < n; i += 16)
    vs = _mm512_add_ps(vs, _mm512_maskz_loadu_ps(lanes16(n - i), o + i));
  const float mean = _mm512_reduce_add_ps(vs) / nf;
  const __m512 vmean = _mm512_set1_ps(mean);
  __m512 vv = _mm512_setzero_ps();
  for (std::size_t i = 0; i < n; i += 16) {
    const __mmask16 k = lanes16(n - i);
    const __m512 c = _mm512_maskz_sub_ps(k, _mm512_maskz_loadu_ps(k, o + i), vmean);
    _mm512_mask_storeu_ps(o + i, k, c);
    vv = _mm512_add_ps(vv, _mm512_mul_ps(c, c));
  }
  return {mean, _mm512_reduce_add_ps(vv) / nf};
}

// Compact weight and bias (b may be null).
AVX512 void layer_norm_finish_avx512(float* o, std::size_t n, float std_dev, const float* w,
                                     const float* b) {
  const __m512 sd = _mm512_set1_ps(std_dev);
  for (std::size_t i = 0; i < n; i += 16) {
    const __mmask16 k = lanes16(n - i);
    __m512 y = _mm512_div_ps(_mm512_maskz_loadu_ps(k, o + i), sd);
    y = _mm512_mul_ps(y, _mm512_maskz_loadu_ps(k, w + i));
    if (b) y = _mm512_add_ps(y, _mm512_maskz_loadu_ps(k, b + i));
    _mm512_mask_storeu_ps(o + i, k, y);
  }
}

AVX2 inline float reduce_add8(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

AVX2 void softmax_row_avx2(float* o, std::size_t n) {
  float mx = -INFINITY;
  std::size_t i = 0;
  __m256 vm = _mm256_set1_ps(-INFINITY);
  for (; i + 8 <= n; i += 8) vm = _mm256_max_ps(vm, _mm256_loadu_ps(o + i));
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, vm);
  for (float v : lanes) mx = std::max(mx, v);
  for (; i < n; ++i) mx = std::max(mx, o[i]);
  const __m256 m = _mm256_set1_ps(mx);
  __m256 vs = _mm256_setzero_ps();
  for (i = 0; i < n; i += 8) {
    const std::size_t k = n - i;
    // Lanes past the row's end hold exp(0 - m); they are neither stored nor summed.
    __m256 e = exp_ps(_mm256_sub_ps(load8(o + i, 1, k), m));
    if (k < 8) {
      alignas(32) float buf[8];
      _mm256_store_ps(buf, e);
      for (std::size_t j = k; j < 8; ++j) buf[j] = 0.0f;
      e = _mm256_load_ps(buf);
    }
    store8(o + i, e, k);
    vs = _mm256_add_ps(vs, e);
  }
  const __m256 sum = _mm256_set1_ps(reduce_add8(vs));
  for (i = 0; i < n; i += 8) store8(o + i, _mm256_div_ps(load8(o + i, 1, n - i), sum), n - i);
}

AVX2 RowMoments center_avx2(float* o, std::size_t n) {
  const float nf = float(n);
  __m256 vs = _mm256_setzero_ps();
  for (std::size_t i = 0; i < n; i += 8) vs = _mm256_add_ps(vs, load8(o + i, 1, n - i));
  const float mean = reduce_add8(vs) / nf;
  __m256 vv = _mm256_setzero_ps();
  float tail = 0.0f;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 c = _mm256_sub_ps(_mm256_loadu_ps(o + i), _mm256_set1_ps(mean));
    _mm256_storeu_ps(o + i, c);
    vv = _mm256_add_ps(vv, _mm256_mul_ps(c, c));
  }
  for (; i < n; ++i) {
    const float c = o[i] - mean;
    o[i] = c;
    tail += c * c;
  }
  return {mean, (reduce_add8(vv) + tail) / nf};
}

AVX2 void layer_norm_finish_avx2(float* o, std::size_t n, float std_dev, const float* w,
                                 const float* b) {
  const __m256 sd = _mm256_set1_ps(std_dev);
  for (std::size_t i = 0; i < n; i += 8) {
    const std::size_t k = n - i;
    __m256 y = _mm256_div_ps(load8(o + i, 1, k), sd);
    y = _mm256_mul_ps(y, load8(w + i, 1, k));
    if (b) y = _mm256_add_ps(y, load8(b + i, 1, k));
    store8(o + i, y, k);
  }
}
#endif  // TENSOR_SIMD

void softmax_row(float* o, std::size_t n) {
#ifdef TENSOR_SIMD
  switch (detail::isa()) {
    case detail::Isa::avx512: return softmax_row_avx512(o, n);
    case detail::Isa::avx2: return softmax_row_avx2(o, n);
    case detail::Isa::scalar: break;
  }
#endif
  softmax_row_scalar(o, n);
}

void layer_norm_row(float* o, std::size_t n, float eps, const float* w, std::size_t ws,
                    const float* b, std::size_t bs) {
  const bool compact = ws == 1 && (!b || bs == 1);
  switch (compact ? detail::isa() : detail::Isa::scalar) {
#ifdef TENSOR_SIMD
    case detail::Isa::avx512: {
      const RowMoments mv = center_avx512(o, n);
      return layer_norm_finish_avx512(o, n, std::sqrt(mv.var + eps), w, b);
    }
    case detail::Isa::avx2: {
      const RowMoments mv = center_avx2(o, n);
      return layer_norm_finish_avx2(o, n, std::sqrt(mv.var + eps), w, b);
    }
#endif
    default: {
      const RowMoments mv = center_scalar(o, n);
      return layer_norm_finish_scalar(o, n, std::sqrt(mv.var + eps), w, ws, b, bs);
    }
  }
}

// Copies x into a new compact tensor and calls row(o, len) on each row of it.
template <class Row>
Result<Tensor> rowwise(const Tensor& x, Row row) {
  Tensor out = TRY(Tensor::uninitialized(x.shape()));
  float* o = out.mutable_data();
  const float* px = x.data();
  std::size_t at = 0;
  detail::for_each_row<1>(x.shape(), {x.strides().data()}, {0},
                          [&](const std::array<std::size_t, 1>& off, std::size_t len,
                              const std::array<std::size_t, 1>& st) {
                            float* orow = o + at;
                            const float* xr = px + off[0];
                            if (st[0] == 1) {
                              std::memcpy(orow, xr, len * sizeof(float));
                            } else {
                              for (std::size_t i = 0; i < len; ++i) orow[i] = xr[i * st[0]];
                            }
                            row(orow, len);
                            at += len;
                          });
  return out;
}

}  // namespace

void detail::softmax_in_place(float* o, std::size_t n) { softmax_row(o, n); }
void detail::affine_in_place(float* p, std::size_t stride, std::size_t n, float mul, float add) {
  const Affine op{mul, add};
  if (stride == 1) return map(op, p, 1, p, n);
  for (std::size_t i = 0; i < n; ++i) p[i * stride] = op(p[i * stride]);
}

Result<Tensor> add(const Tensor& a, const Tensor& b) { return binary("add", a, b, Add{}); }
Result<Tensor> sub(const Tensor& a, const Tensor& b) { return binary("sub", a, b, Sub{}); }
Result<Tensor> mul(const Tensor& a, const Tensor& b) { return binary("mul", a, b, Mul{}); }

Result<Tensor> scale(const Tensor& x, float m) { return unary(x, Scale{m}); }
Result<Tensor> add_scalar(const Tensor& x, float a) { return unary(x, AddScalar{a}); }
Result<Tensor> affine(const Tensor& x, float m, float a) { return unary(x, Affine{m, a}); }

Result<Tensor> square(const Tensor& x) { return unary(x, Square{}); }
Result<Tensor> rsqrt(const Tensor& x) { return unary(x, Rsqrt{}); }
Result<Tensor> exp(const Tensor& x) { return unary(x, Exp{}); }
Result<Tensor> cos(const Tensor& x) {
  return unary_scalar(x, [](float v) { return std::cos(v); });
}
Result<Tensor> sin(const Tensor& x) {
  return unary_scalar(x, [](float v) { return std::sin(v); });
}
Result<Tensor> sigmoid(const Tensor& x) { return unary(x, Sigmoid{}); }
Result<Tensor> silu(const Tensor& x) { return unary(x, Silu{}); }
Result<Tensor> elu(const Tensor& x, float alpha) { return unary(x, Elu{alpha}); }
Result<Tensor> gelu_tanh(const Tensor& x, float linear, float cubic) {
  return unary(x, GeluTanh{linear, cubic});
}
Result<Tensor> gelu_erf(const Tensor& x) {
  return unary_scalar(x, [](float v) {
    constexpr float kInvSqrt2 = 0.70710678118654752440f;
    return 0.5f * v * (1.0f + std::erf(v * kInvSqrt2));
  });
}

Result<Tensor> sum_keepdim(const Tensor& x, std::size_t d) {
  const std::size_t n = TRY(x.dim(d));
  Shape shape = x.shape();
  shape[d] = 1;
  Tensor out = TRY(Tensor::zeros(shape));
  if (n == 0) return out;
  float* o = out.mutable_data();
  const float* px = x.data();
  const std::size_t sd = x.strides()[d];
  detail::for_each_row<2>(shape, {out.strides().data(), x.strides().data()}, {0, 0},
                          [&](const std::array<std::size_t, 2>& off, std::size_t len,
                              const std::array<std::size_t, 2>& st) {
                            for (std::size_t i = 0; i < len; ++i) {
                              const float* p = px + off[1] + i * st[1];
                              float s = 0.0f;
                              for (std::size_t k = 0; k < n; ++k) s += p[k * sd];
                              o[off[0] + i * st[0]] = s;
                            }
                          });
  return out;
}

Result<Tensor> softmax(const Tensor& x) {
  if (x.rank() == 0) return fail("softmax: the tensor has no dimension");
  return rowwise(x, [](float* o, std::size_t n) { softmax_row(o, n); });
}

Result<Tensor> layer_norm(const Tensor& x, const Tensor& weight, const std::optional<Tensor>& bias,
                          float eps) {
  TRY(weight.check_rank(1));
  const std::size_t n = weight.shape()[0];
  if (x.rank() == 0 || x.shape().back() != n)
    return failf("layer_norm: shape {} does not end in the norm's size {}",
                 shape_to_string(x.shape()), n);
  if (bias && bias->shape() != Shape{n})
    return failf("layer_norm: bias of shape {} for a norm of size {}",
                 shape_to_string(bias->shape()), n);
  const float* w = weight.data();
  const std::size_t ws = weight.strides()[0];
  const float* b = bias ? bias->data() : nullptr;
  const std::size_t bs = bias ? bias->strides()[0] : 0;
  return rowwise(x, [&](float* o, std::size_t len) { layer_norm_row(o, len, eps, w, ws, b, bs); });
}

namespace {

// dst[i] = op(dst[i], src[i]) with src broadcast to dst's shape, for
// streaming states and fresh results updated where they lie. The operands are
// checked before anything is written; the values are those of add, sub, mul.
template <class Op>
Result<void> binary_into(const char* name, Tensor& dst, const Tensor& src, Op op) {
  if (src.rank() > dst.rank())
    return failf("{}: shape {} does not broadcast to {}", name, shape_to_string(src.shape()),
                 shape_to_string(dst.shape()));
  const std::size_t lead = dst.rank() - src.rank();
  for (std::size_t i = 0; i < src.rank(); ++i) {
    const std::size_t s = src.shape()[i], d = dst.shape()[lead + i];
    if (s != d && s != 1)
      return failf("{}: shape {} does not broadcast to {}", name, shape_to_string(src.shape()),
                   shape_to_string(dst.shape()));
  }
  // Compact strides of an empty tensor may be 0: there is nothing to write.
  if (dst.numel() == 0) return {};
  for (std::size_t i = 0; i < dst.rank(); ++i)
    if (dst.strides()[i] == 0 && dst.shape()[i] > 1)
      return failf("{}: cannot write into a broadcast view", name);
  const auto ss = detail::broadcast_strides(src, dst.shape());
  float* d = dst.mutable_data();
  const float* s = src.data();
  detail::for_each_row<2>(dst.shape(), {dst.strides().data(), ss.data()}, {0, 0},
                          [&](const std::array<std::size_t, 2>& off, std::size_t len,
                              const std::array<std::size_t, 2>& st) {
                            float* pd = d + off[0];
                            const float* ps = s + off[1];
                            if (st[0] == 1) {
                              zip(op, pd, 1, ps, st[1], pd, len);
                            } else {
                              for (std::size_t i = 0; i < len; ++i)
                                pd[i * st[0]] = op(pd[i * st[0]], ps[i * st[1]]);
                            }
                          });
  return {};
}

}  // namespace

Result<void> add_into(Tensor& dst, const Tensor& src) {
  return binary_into("add_into", dst, src, Add{});
}
Result<void> sub_into(Tensor& dst, const Tensor& src) {
  return binary_into("sub_into", dst, src, Sub{});
}
Result<void> mul_into(Tensor& dst, const Tensor& src) {
  return binary_into("mul_into", dst, src, Mul{});
}

}  // namespace tensor

// Element-wise operations and reductions over the last dimension.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "tensor/ops.h"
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

template <class Op>
Result<Tensor> binary(const char* name, const Tensor& a, const Tensor& b, Op op) {
  Shape shape = TRY(broadcast_shape(name, a.shape(), b.shape()));
  Tensor out = TRY(Tensor::uninitialized(shape));
  float* o = out.mutable_data();
  const float* pa = a.data();
  const float* pb = b.data();
  if (a.shape() == shape && b.shape() == shape && a.is_contiguous() && b.is_contiguous()) {
    const std::size_t n = out.numel();
    for (std::size_t i = 0; i < n; ++i) o[i] = op(pa[i], pb[i]);
    return out;
  }
  auto sa = detail::broadcast_strides(a, shape);
  auto sb = detail::broadcast_strides(b, shape);
  const auto& so = out.strides();
  detail::for_each_row<3>(shape, {so.data(), sa.data(), sb.data()}, {0, 0, 0},
                          [&](const std::array<std::size_t, 3>& off, std::size_t len,
                              const std::array<std::size_t, 3>& st) {
                            float* po = o + off[0];
                            const float* xa = pa + off[1];
                            const float* xb = pb + off[2];
                            if (st[1] == 1 && st[2] == 1) {
                              for (std::size_t i = 0; i < len; ++i) po[i] = op(xa[i], xb[i]);
                            } else if (st[1] == 1 && st[2] == 0) {
                              const float vb = xb[0];
                              for (std::size_t i = 0; i < len; ++i) po[i] = op(xa[i], vb);
                            } else if (st[1] == 0 && st[2] == 1) {
                              const float va = xa[0];
                              for (std::size_t i = 0; i < len; ++i) po[i] = op(va, xb[i]);
                            } else {
                              for (std::size_t i = 0; i < len; ++i)
                                po[i] = op(xa[i * st[1]], xb[i * st[2]]);
                            }
                          });
  return out;
}

template <class Op>
Result<Tensor> unary(const Tensor& x, Op op) {
  Tensor out = TRY(Tensor::uninitialized(x.shape()));
  float* o = out.mutable_data();
  const float* px = x.data();
  if (x.is_contiguous()) {
    const std::size_t n = out.numel();
    for (std::size_t i = 0; i < n; ++i) o[i] = op(px[i]);
    return out;
  }
  std::size_t at = 0;
  detail::for_each_row<1>(x.shape(), {x.strides().data()}, {0},
                          [&](const std::array<std::size_t, 1>& off, std::size_t len,
                              const std::array<std::size_t, 1>& st) {
                            const float* xr = px + off[0];
                            for (std::size_t i = 0; i < len; ++i) o[at + i] = op(xr[i * st[0]]);
                            at += len;
                          });
  return out;
}

float sigmoid_f(float v) { return 1.0f / (1.0f + std::exp(-v)); }

// ELU in blocks of four lanes, written with vector types so that it compiles
// to SIMD code without a call into libm per element (ELU runs over every
// sample of the decoder's wide stages). The results are those of the scalar
// formula alpha * (expf(x) - 1) bit for bit: exp is evaluated in double
// precision (relative error below 1e-14),
//   x = k ln2 + r, |r| <= ln2 / 2;  exp(x) = 2^k + 2^k expm1(r),
// expm1(r) by its Taylor series to r^12, and rounded once to float. That is
// the correctly rounded expf, which libm's expf (error below 0.51 ulp) also
// gives unless the exact value lies close to a midpoint between two floats;
// a lane whose value is within 2^-28 relative of a rounding boundary is
// recomputed with std::exp. Inputs below -88 give -1 (their exp is below
// f32's half ulp of 1); NaN stays NaN.
using F4 = float __attribute__((vector_size(16)));
using D4 = double __attribute__((vector_size(32)));
using I4 = std::int64_t __attribute__((vector_size(32)));

[[gnu::always_inline]] inline F4 elu_block(F4 x, float alpha) {
  const D4 xd0 = __builtin_convertvector(x, D4);
  // Positive lanes are replaced below; clamp them so that no lane overflows.
  const D4 xd = xd0 < -88.0 ? D4{} - 88.0 : (xd0 > 0.0 ? D4{} : xd0);
  constexpr double kInvLn2 = 1.4426950408889634;
  constexpr double kLn2 = 0.6931471805599453;
  constexpr double kShift = 6755399441055744.0;  // 1.5 * 2^52: rounds to an integer
  const D4 shifted = xd * kInvLn2 + kShift;
  const D4 k = shifted - kShift;
  const D4 r = xd - k * kLn2;
  // 2^k from the integer in shifted's low mantissa bits.
  I4 kbits;
  std::memcpy(&kbits, &shifted, sizeof kbits);
  I4 kshift;
  const D4 shift_v = D4{} + kShift;
  std::memcpy(&kshift, &shift_v, sizeof kshift);
  const I4 sbits = (kbits - kshift + 1023) << 52;
  D4 s;
  std::memcpy(&s, &sbits, sizeof s);
  D4 p = D4{} + 1.0 / 479001600.0;
  p = p * r + 1.0 / 39916800.0;
  p = p * r + 1.0 / 3628800.0;
  p = p * r + 1.0 / 362880.0;
  p = p * r + 1.0 / 40320.0;
  p = p * r + 1.0 / 5040.0;
  p = p * r + 1.0 / 720.0;
  p = p * r + 1.0 / 120.0;
  p = p * r + 1.0 / 24.0;
  p = p * r + 1.0 / 6.0;
  p = p * r + 0.5;
  p = p * r + 1.0;
  p = p * r;
  const D4 e = s + s * p;
  F4 ef = __builtin_convertvector(e, F4);
  const F4 lo = __builtin_convertvector(e * (1.0 - 0x1p-28), F4);
  const F4 hi = __builtin_convertvector(e * (1.0 + 0x1p-28), F4);
  const auto unsure = (lo != ef) | (hi != ef);
  if (unsure[0] | unsure[1] | unsure[2] | unsure[3]) {
    for (int i = 0; i < 4; ++i)
      if (unsure[i] && !(x[i] > 0.0f)) ef[i] = std::exp(x[i]);
  }
  const F4 neg = alpha * (ef - 1.0f);
  return x > 0.0f ? x : neg;
}

// Built twice, for AVX2 (whole four-lane double vectors) and for the baseline,
// chosen at load time; both compute the same values.
[[gnu::target_clones("avx2", "default")]] void elu_run(const float* x, std::size_t xs, float* o,
                                                      std::size_t n, float alpha) {
  std::size_t i = 0;
  if (xs == 1) {
    for (; i + 4 <= n; i += 4) {
      F4 v;
      std::memcpy(&v, x + i, sizeof v);
      const F4 y = elu_block(v, alpha);
      std::memcpy(o + i, &y, sizeof y);
    }
  }
  for (; i < n; i += 4) {
    const std::size_t m = std::min<std::size_t>(4, n - i);
    F4 v{};
    for (std::size_t j = 0; j < m; ++j) v[j] = x[(i + j) * xs];
    const F4 y = elu_block(v, alpha);
    for (std::size_t j = 0; j < m; ++j) o[i + j] = y[j];
  }
}

}  // namespace

Result<Tensor> add(const Tensor& a, const Tensor& b) {
  return binary("add", a, b, [](float x, float y) { return x + y; });
}
Result<Tensor> sub(const Tensor& a, const Tensor& b) {
  return binary("sub", a, b, [](float x, float y) { return x - y; });
}
Result<Tensor> mul(const Tensor& a, const Tensor& b) {
  return binary("mul", a, b, [](float x, float y) { return x * y; });
}

Result<Tensor> scale(const Tensor& x, float m) {
  return unary(x, [m](float v) { return v * m; });
}
Result<Tensor> add_scalar(const Tensor& x, float a) {
  return unary(x, [a](float v) { return v + a; });
}
Result<Tensor> affine(const Tensor& x, float m, float a) {
  return unary(x, [m, a](float v) {
    float p = v * m;
    return p + a;
  });
}

Result<Tensor> square(const Tensor& x) {
  return unary(x, [](float v) { return v * v; });
}
Result<Tensor> rsqrt(const Tensor& x) {
  return unary(x, [](float v) { return 1.0f / std::sqrt(v); });
}
Result<Tensor> cos(const Tensor& x) {
  return unary(x, [](float v) { return std::cos(v); });
}
Result<Tensor> sin(const Tensor& x) {
  return unary(x, [](float v) { return std::sin(v); });
}
// Through a lambda, so that the function is inlined rather than called by pointer.
Result<Tensor> sigmoid(const Tensor& x) {
  return unary(x, [](float v) { return sigmoid_f(v); });
}
Result<Tensor> silu(const Tensor& x) {
  return unary(x, [](float v) { return v * sigmoid_f(v); });
}
Result<Tensor> elu(const Tensor& x, float alpha) {
  Tensor out = TRY(Tensor::uninitialized(x.shape()));
  float* o = out.mutable_data();
  const float* px = x.data();
  if (x.is_contiguous()) {
    elu_run(px, 1, o, out.numel(), alpha);
    return out;
  }
  std::size_t at = 0;
  detail::for_each_row<1>(x.shape(), {x.strides().data()}, {0},
                          [&](const std::array<std::size_t, 1>& off, std::size_t len,
                              const std::array<std::size_t, 1>& st) {
                            elu_run(px + off[0], st[0], o + at, len, alpha);
                            at += len;
                          });
  return out;
}
Result<Tensor> gelu_erf(const Tensor& x) {
  return unary(x, [](float v) {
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
  Tensor out = TRY(Tensor::uninitialized(x.shape()));
  float* o = out.mutable_data();
  const float* px = x.data();
  std::size_t at = 0;
  detail::for_each_row<1>(x.shape(), {x.strides().data()}, {0},
                          [&](const std::array<std::size_t, 1>& off, std::size_t len,
                              const std::array<std::size_t, 1>& st) {
                            const float* xr = px + off[0];
                            float* orow = o + at;
                            float m = -INFINITY;
                            for (std::size_t i = 0; i < len; ++i) m = std::max(m, xr[i * st[0]]);
                            float sum = 0.0f;
                            for (std::size_t i = 0; i < len; ++i) {
                              float e = std::exp(xr[i * st[0]] - m);
                              orow[i] = e;
                              sum += e;
                            }
                            for (std::size_t i = 0; i < len; ++i) orow[i] /= sum;
                            at += len;
                          });
  return out;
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
  Tensor out = TRY(Tensor::uninitialized(x.shape()));
  float* o = out.mutable_data();
  const float* px = x.data();
  const float* w = weight.data();
  const std::size_t ws = weight.strides()[0];
  const float* b = bias ? bias->data() : nullptr;
  const std::size_t bs = bias ? bias->strides()[0] : 0;
  const float nf = float(n);
  std::size_t at = 0;
  detail::for_each_row<1>(x.shape(), {x.strides().data()}, {0},
                          [&](const std::array<std::size_t, 1>& off, std::size_t len,
                              const std::array<std::size_t, 1>& st) {
                            const float* xr = px + off[0];
                            float* orow = o + at;
                            float sum = 0.0f;
                            for (std::size_t i = 0; i < len; ++i) sum += xr[i * st[0]];
                            const float mean = sum / nf;
                            float var = 0.0f;
                            for (std::size_t i = 0; i < len; ++i) {
                              float c = xr[i * st[0]] - mean;
                              orow[i] = c;
                              var += c * c;
                            }
                            var /= nf;
                            const float std_dev = std::sqrt(var + eps);
                            for (std::size_t i = 0; i < len; ++i) {
                              float y = orow[i] / std_dev;
                              y = y * w[i * ws];
                              orow[i] = b ? y + b[i * bs] : y;
                            }
                            at += len;
                          });
  return out;
}

}  // namespace tensor

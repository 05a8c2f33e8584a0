// Internal: the element-wise functions of the network written once over the
// vector traits V (tensor/simd.h), with the vector exp they use. Each function
// object maps a vector of V (a float when V is Scalar) to a vector:
//   Sigmoid{}(Avx2{}, v)   (v an Avx2::F)
// The kernels of tensor/kernels/elementwise.h run them over arrays.
//
// Element by element every level does the same f32 operations in the same
// order, and the vector exp gives the C library's expf values bit for bit (see
// exp_pd), so these functions give the same values on every level. Only
// templates over V: a level's compile unit includes this under its target, so
// that what it instantiates is compiled for its instruction set.
//
// Stateless; safe from any thread.
//
//   const float y = Sigmoid{}(Scalar{}, 0.5f);
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "tensor/simd.h"

namespace tensor::detail {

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
template <class V>
[[gnu::always_inline]] inline typename V::D exp_pd(typename V::D x) {
  const typename V::D inv = V::dset1(kInvLn2x32);
  const typename V::D shift = V::dset1(kRoundShift);
  typename V::D kd = V::dfma(inv, x, shift);
  const typename V::Q ki = V::bits(kd);  // k = 32 q + i in the low bits
  kd = V::dsub(kd, shift);
  const typename V::D r = V::dfms(inv, x, kd);
  const typename V::Q t = V::add64(V::lookup32(kExpTable, ki), V::shl64(ki, 47));
  const typename V::D z = V::dfma(V::dset1(kP0), r, V::dset1(kP1));
  const typename V::D r2 = V::dmul(r, r);
  typename V::D y = V::dfma(V::dset1(kP2), r, V::dset1(1.0));
  y = V::dfma(z, r2, y);
  return V::dmul(y, V::from_bits(t));
}

// The C library's expf, lane by lane.
template <class V>
[[gnu::always_inline]] inline typename V::F exp(typename V::F x) {
  if constexpr (V::W == 1) {
    return V::exp(x);
  } else {
    const typename V::F c = V::min(V::max(x, V::set1(kExpMin)), V::set1(kExpMax));
    const typename V::F y = V::narrow(exp_pd<V>(V::widen_lo(c)), exp_pd<V>(V::widen_hi(c)));
    return V::select(V::unordered(x, x), V::add(x, x), y);
  }
}

// ---- The functions: each one formula over the traits, the f32 formula when
// V is Scalar. ----

struct Add {
  template <class V, class F>
  [[gnu::always_inline]] F operator()(V, F a, F b) const { return V::add(a, b); }
};
struct Sub {
  template <class V, class F>
  [[gnu::always_inline]] F operator()(V, F a, F b) const { return V::sub(a, b); }
};
struct Mul {
  template <class V, class F>
  [[gnu::always_inline]] F operator()(V, F a, F b) const { return V::mul(a, b); }
};

// x * m + a, the product rounded first.
struct Affine {
  float m, a;
  template <class V, class F>
  [[gnu::always_inline]] F operator()(V, F v) const {
    return V::add(V::mul(v, V::set1(m)), V::set1(a));
  }
};
struct Scale {
  float m;
  template <class V, class F>
  [[gnu::always_inline]] F operator()(V, F v) const { return V::mul(v, V::set1(m)); }
};
struct AddScalar {
  float a;
  template <class V, class F>
  [[gnu::always_inline]] F operator()(V, F v) const { return V::add(v, V::set1(a)); }
};
struct Square {
  template <class V, class F>
  [[gnu::always_inline]] F operator()(V, F v) const { return V::mul(v, v); }
};
// 1 / sqrt(x)
struct Rsqrt {
  template <class V, class F>
  [[gnu::always_inline]] F operator()(V, F v) const { return V::div(V::set1(1.0f), V::sqrt(v)); }
};
struct Exp {
  template <class V, class F>
  [[gnu::always_inline]] F operator()(V, F v) const { return exp<V>(v); }
};
// 1 / (1 + exp(-x))
struct Sigmoid {
  template <class V, class F>
  [[gnu::always_inline]] F operator()(V, F v) const {
    const F one = V::set1(1.0f);
    return V::div(one, V::add(one, exp<V>(V::neg(v))));
  }
};
// x * sigmoid(x)
struct Silu {
  template <class V, class F>
  [[gnu::always_inline]] F operator()(V tag, F v) const { return V::mul(v, Sigmoid{}(tag, v)); }
};
// x * sigmoid((x * x * cubic + linear) * x), each product and sum rounded
// in turn: sigmoid(u * x) * x with u = (x * x) * cubic + linear.
struct GeluTanh {
  float linear, cubic;
  template <class V, class F>
  [[gnu::always_inline]] F operator()(V tag, F v) const {
    const F u = Affine{cubic, linear}(tag, V::mul(v, v));
    return V::mul(Sigmoid{}(tag, V::mul(u, v)), v);
  }
};
// x > 0 ? x : alpha * (exp(x) - 1)
struct Elu {
  float alpha;
  template <class V, class F>
  [[gnu::always_inline]] F operator()(V, F v) const {
    // One lane: no exp where it is not used.
    if constexpr (V::W == 1)
      if (v > 0.0f) return v;
    const F neg = V::mul(V::set1(alpha), V::sub(exp<V>(v), V::set1(1.0f)));
    return V::select(V::gt(v, V::zero()), v, neg);
  }
};

}  // namespace tensor::detail

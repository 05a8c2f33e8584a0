// Internal: the element-wise kernels over the vector traits V (tensor/simd.h):
// runs of an element-wise function (tensor/kernels/functions.h) and the row
// kernels of softmax and layer norm. Compiled once per level by the level's
// unit (tensor/kernels/scalar.cpp, avx2.cpp, avx512.cpp); include nowhere
// else.
//
// The element-wise runs give the same values on every level; softmax and layer
// norm take their sums in each level's order (V::reduce_add).
//
//   detail::map_kernel<Avx2>(detail::Sigmoid{}, x, 1, out, n);
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "tensor/kernels.h"
#include "tensor/kernels/functions.h"

namespace tensor::detail {

// ---- Loads and stores of one vector, or of its first m lanes when m is less
// than the width (the other lanes are zero). Loads read from stride s; 0
// repeats one value. Full vectors take the plain loads and stores, which
// AVX2's masked forms are slower than. ----

template <class V>
[[gnu::always_inline]] inline typename V::F load_n(const float* p, std::size_t s, std::size_t m) {
  if constexpr (V::W == 1) {
    return *p;
  } else {
    if (s == 1) return m >= V::W ? V::load(p) : V::load(p, V::mask(m));
    if (s == 0 && m >= V::W) return V::set1(*p);
    alignas(64) float buf[V::W] = {};
    for (std::size_t j = 0; j < std::min(m, V::W); ++j) buf[j] = p[j * s];
    return V::load(buf);
  }
}

// The first m lanes from p[0..m), the others from `other`.
template <class V>
[[gnu::always_inline]] inline typename V::F load_or_n(const float* p, std::size_t m,
                                                      typename V::F other) {
  return m >= V::W ? V::load(p) : V::load_or(p, V::mask(m), other);
}

template <class V>
[[gnu::always_inline]] inline void store_n(float* o, typename V::F v, std::size_t m) {
  if (m >= V::W)
    V::store(o, v);
  else
    V::store(o, V::mask(m), v);
}

// v with the lanes from m on set to 0.
template <class V>
[[gnu::always_inline]] inline typename V::F keep_n(typename V::F v, std::size_t m) {
  return m >= V::W ? v : V::keep(V::mask(m), v);
}

// body(i, m) for the vectors of a run of n elements in order: m == W for
// the full ones, then m < W for the last, partial one.
template <class V, class Body>
[[gnu::always_inline]] inline void for_vectors(std::size_t n, Body&& body) {
  std::size_t i = 0;
  for (; i + V::W <= n; i += V::W) body(i, V::W);
  if (i < n) body(i, n - i);
}

template <class V, class Op>
[[gnu::always_inline]] inline void map_run(const Op& op, const float* x, std::size_t xs, float* o,
                                           std::size_t n) {
  for_vectors<V>(n, [&](std::size_t i, std::size_t m) {
    store_n<V>(o + i, op(V{}, load_n<V>(x + i * xs, xs, m)), m);
  });
}

template <class V, class Op>
[[gnu::always_inline]] inline void zip_run(const Op& op, const float* a, std::size_t sa,
                                           const float* b, std::size_t sb, float* o,
                                           std::size_t n) {
  for_vectors<V>(n, [&](std::size_t i, std::size_t m) {
    store_n<V>(o + i, op(V{}, load_n<V>(a + i * sa, sa, m), load_n<V>(b + i * sb, sb, m)), m);
  });
}

// ---- Runs of n elements: o[i] = op(x[i * xs]) and o[i] = op(a[i * sa], b[i * sb]).
// o may be x itself. Compact operands, the common case, get a loop of their own. ----

template <class V, class Op>
void map_kernel(const Op& op, const float* x, std::size_t xs, float* o, std::size_t n) {
  if (xs == 1) return map_run<V>(op, x, 1, o, n);
  map_run<V>(op, x, xs, o, n);
}

template <class V, class Op>
void zip_kernel(const Op& op, const float* a, std::size_t sa, const float* b, std::size_t sb,
                float* o, std::size_t n) {
  if (sa == 1 && sb == 1) return zip_run<V>(op, a, 1, b, 1, o, n);
  zip_run<V>(op, a, sa, b, sb, o, n);
}

// ---- Softmax and layer norm of one compact row o[0..n) in place. ----

template <class V>
void softmax_kernel(float* o, std::size_t n) {
  using F = typename V::F;
  F vm = V::set1(-INFINITY);
  for_vectors<V>(n, [&](std::size_t i, std::size_t m) { vm = V::max(vm, load_or_n<V>(o + i, m, vm)); });
  const F mx = V::set1(V::reduce_max(vm));
  F vs = V::zero();
  for_vectors<V>(n, [&](std::size_t i, std::size_t m) {
    // Lanes past the row's end hold exp(0 - max); they are neither stored nor summed.
    const F e = exp<V>(V::sub(load_n<V>(o + i, 1, m), mx));
    store_n<V>(o + i, e, m);
    vs = V::add(vs, keep_n<V>(e, m));
  });
  const F sum = V::set1(V::reduce_add(vs));
  for_vectors<V>(n, [&](std::size_t i, std::size_t m) {
    store_n<V>(o + i, V::div(load_n<V>(o + i, 1, m), sum), m);
  });
}

template <class V>
RowMoments center_kernel(float* o, std::size_t n) {
  using F = typename V::F;
  const float nf = float(n);
  F vs = V::zero();
  for_vectors<V>(n, [&](std::size_t i, std::size_t m) { vs = V::add(vs, load_n<V>(o + i, 1, m)); });
  const float mean = V::reduce_add(vs) / nf;
  const F vmean = V::set1(mean);
  F vv = V::zero();
  for_vectors<V>(n, [&](std::size_t i, std::size_t m) {
    const F c = keep_n<V>(V::sub(load_n<V>(o + i, 1, m), vmean), m);
    store_n<V>(o + i, c, m);
    vv = V::add(vv, V::mul(c, c));
  });
  return {mean, V::reduce_add(vv) / nf};
}

template <class V>
void layer_norm_finish_kernel(float* o, std::size_t n, float std_dev, const float* w,
                              std::size_t ws, const float* b, std::size_t bs) {
  using F = typename V::F;
  const F sd = V::set1(std_dev);
  for_vectors<V>(n, [&](std::size_t i, std::size_t m) {
    F y = V::div(load_n<V>(o + i, 1, m), sd);
    y = V::mul(y, load_n<V>(w + i * ws, ws, m));
    if (b) y = V::add(y, load_n<V>(b + i * bs, bs, m));
    store_n<V>(o + i, y, m);
  });
}

}  // namespace tensor::detail

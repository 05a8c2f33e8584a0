// Internal: the matrix-vector kernels over the vector traits V (tensor/simd.h),
// compiled once per instruction-set level by the level's compile unit
// (tensor/kernels/avx2.cpp, avx512.cpp). Include nowhere else: the helpers are
// compiled anew for the level of the unit that includes them.
//
// The forms and the contract are those of tensor/gemv.h; these run on the
// calling thread over the rows or columns they are given. The matrix is read
// as stored (T float, F16 or BF16): only the loads differ between types.
//
//   detail::dot_kernel<Avx512, float>(w, ldw, rows, k, x, y, incy, beta);
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "tensor/kernels.h"

namespace tensor::detail {
namespace {

inline void put(float* y, float beta, float sum) { *y = beta == 0.0f ? sum : sum + beta * *y; }

// One core's hardware prefetcher alone keeps too few lines in flight to reach
// the memory's speed, so the kernels fetch ahead themselves. The dot kernels
// stream R rows at once; each row's stream is fetched this many bytes ahead
// (measured best among 1-4 KB on f32 matrices of 4-64 MB), continuing into
// the rows of the groups that follow when a row is short or near its end.
// Prefetches never fault, even past the matrix (addresses are computed as
// integers for that reason).
constexpr std::size_t PREFETCH_BYTES = 2048;

// The same distance in elements of a matrix of T.
template <class T>
constexpr std::size_t PREFETCH_AHEAD = PREFETCH_BYTES / sizeof(T);

// Where the dot kernel over rows of length k prefetches: the same column in
// the row `groups` groups further, then `col` elements on.
struct Ahead {
  std::size_t groups, col, k;
};
template <class T>
inline Ahead ahead_of(std::size_t k) {
  return {k ? PREFETCH_AHEAD<T> / k : 0, k ? PREFETCH_AHEAD<T> % k : 0, k};
}

template <int R, class T>
inline const char* prefetch_at(const T* w, std::size_t ldw, const Ahead& a, int r,
                               std::size_t j) {
  std::size_t c = j + a.col, g = a.groups;
  if (c >= a.k) {
    c -= a.k;
    ++g;
  }
  const std::size_t at = (r + R * g) * ldw + c;
  return reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(w) + at * sizeof(T));
}

template <class T>
inline const char* address(const T* p, std::size_t offset) {
  return reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(p) + offset * sizeof(T));
}

inline void fetch(const char* p) { __builtin_prefetch(p, 0, 3); }

// The axpy kernels read NV vectors of W elements from each row in turn: they
// fetch the row about PREFETCH_BYTES of their stream ahead.
template <int NV, std::size_t W, class T>
constexpr std::size_t AXPY_AHEAD = std::max<std::size_t>(1, PREFETCH_AHEAD<T> / (NV * W));

// Rows wider than this go through the wide axpy kernels, which add four rows
// at a time into AXPY_CHUNK columns of y (4 KB, kept in L1); narrower ones
// keep all their sums in registers.
constexpr std::size_t AXPY_WIDE = 128;
constexpr std::size_t AXPY_CHUNK = 1024;

// R rows of w against x, R independent sums.
template <class V, int R, class T>
inline void dot_rows(const T* w, std::size_t ldw, std::size_t k, const float* x, float* y,
                     std::size_t incy, float beta, const Ahead& ahead) {
  typename V::F acc[4] = {V::zero(), V::zero(), V::zero(), V::zero()};
  std::size_t j = 0;
  for (; j + V::W <= k; j += V::W) {
    const typename V::F xv = V::load(x + j);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      fetch(prefetch_at<R>(w, ldw, ahead, r, j));
      acc[r] = V::fma(V::load(w + r * ldw + j), xv, acc[r]);
    }
  }
  if (j < k) {
    const typename V::M m = V::mask(k - j);
    const typename V::F xv = V::load(x + j, m);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) acc[r] = V::fma(V::load(w + r * ldw + j, m), xv, acc[r]);
  }
  float s[4];
  V::sum4(acc[0], acc[1], acc[2], acc[3], s);
  for (int r = 0; r < R; ++r) put(y + r * incy, beta, s[r]);
}

// NV vectors of columns, the last one partial under `last`, over all rows.
template <class V, int NV, class T>
inline void axpy_block(const T* b, std::size_t ldb, std::size_t k, const float* x,
                       std::size_t incx, float* y, float beta, typename V::M last) {
  constexpr std::size_t W = V::W;
  typename V::F acc[NV];
#pragma GCC unroll 8
  for (int v = 0; v < NV; ++v) acc[v] = V::zero();
  for (std::size_t i = 0; i < k; ++i) {
    const typename V::F xv = V::set1(x[i * incx]);
    const T* r = b + i * ldb;
#pragma GCC unroll 8
    for (std::size_t v = 0; v < NV; v += V::PER_LINE)
      fetch(address(r, AXPY_AHEAD<NV, W, T> * ldb + W * v));
#pragma GCC unroll 8
    for (int v = 0; v < NV - 1; ++v) acc[v] = V::fma(xv, V::load(r + W * v), acc[v]);
    acc[NV - 1] = V::fma(xv, V::load(r + W * (NV - 1), last), acc[NV - 1]);
  }
  const typename V::F bv = V::set1(beta);
#pragma GCC unroll 8
  for (int v = 0; v < NV - 1; ++v) {
    if (beta != 0.0f) acc[v] = V::fma(bv, V::load(y + W * v), acc[v]);
    V::store(y + W * v, acc[v]);
  }
  float* yl = y + W * (NV - 1);
  if (beta != 0.0f) acc[NV - 1] = V::fma(bv, V::load(yl, last), acc[NV - 1]);
  V::store(yl, last, acc[NV - 1]);
}

// Wide rows: four rows at a time added into a chunk of y that stays in L1,
// so that the matrix streams in long runs of each row.
template <class V, class T>
inline void axpy_wide(const T* b, std::size_t ldb, std::size_t k, std::size_t cols,
                      const float* x, std::size_t incx, float* y, float beta) {
  constexpr std::size_t W = V::W;
  for (std::size_t c0 = 0; c0 < cols; c0 += AXPY_CHUNK) {
    const std::size_t n = std::min(AXPY_CHUNK, cols - c0);
    float* yc = y + c0;
    for (std::size_t j = 0; j < n; ++j) yc[j] = beta == 0.0f ? 0.0f : beta * yc[j];
    const Ahead ahead = ahead_of<T>(n);
    std::size_t i = 0;
    for (; i + 4 <= k; i += 4) {
      const T* r = b + i * ldb + c0;
      const typename V::F x0 = V::set1(x[i * incx]), x1 = V::set1(x[(i + 1) * incx]);
      const typename V::F x2 = V::set1(x[(i + 2) * incx]), x3 = V::set1(x[(i + 3) * incx]);
      for (std::size_t j = 0; j < n; j += W) {
        const typename V::M m = V::mask(n - j);
        for (int q = 0; q < 4; ++q) fetch(prefetch_at<4>(r, ldb, ahead, q, j));
        typename V::F acc = V::load(yc + j, m);
        acc = V::fma(x0, V::load(r + j, m), acc);
        acc = V::fma(x1, V::load(r + ldb + j, m), acc);
        acc = V::fma(x2, V::load(r + 2 * ldb + j, m), acc);
        acc = V::fma(x3, V::load(r + 3 * ldb + j, m), acc);
        V::store(yc + j, m, acc);
      }
    }
    for (; i < k; ++i) {
      const T* r = b + i * ldb + c0;
      const typename V::F xi = V::set1(x[i * incx]);
      for (std::size_t j = 0; j < n; j += W) {
        const typename V::M m = V::mask(n - j);
        V::store(yc + j, m, V::fma(xi, V::load(r + j, m), V::load(yc + j, m)));
      }
    }
  }
}

}  // namespace

template <class V, class T>
void dot_kernel(const T* w, std::size_t ldw, std::size_t rows, std::size_t k, const float* x,
                float* y, std::size_t incy, float beta) {
  const Ahead ahead = ahead_of<T>(k);
  std::size_t i = 0;
  for (; i + 4 <= rows; i += 4) dot_rows<V, 4>(w + i * ldw, ldw, k, x, y + i * incy, incy, beta, ahead);
  for (; i < rows; ++i) dot_rows<V, 1>(w + i * ldw, ldw, k, x, y + i * incy, incy, beta, ahead);
}

template <class V, class T>
void axpy_kernel(const T* b, std::size_t ldb, std::size_t k, std::size_t cols, const float* x,
                 std::size_t incx, float* y, float beta) {
  constexpr std::size_t W = V::W;
  if (cols > AXPY_WIDE) return axpy_wide<V>(b, ldb, k, cols, x, incx, y, beta);
  std::size_t j = 0;
  for (; j + 8 * W <= cols; j += 8 * W)
    axpy_block<V, 8>(b + j, ldb, k, x, incx, y + j, beta, V::mask(W));
  if (j == cols) return;
  const std::size_t rest = cols - j, nv = (rest + W - 1) / W;
  const typename V::M last = V::mask(rest - W * (nv - 1));
  b += j;
  y += j;
  switch (nv) {
    case 1: return axpy_block<V, 1>(b, ldb, k, x, incx, y, beta, last);
    case 2: return axpy_block<V, 2>(b, ldb, k, x, incx, y, beta, last);
    case 3: return axpy_block<V, 3>(b, ldb, k, x, incx, y, beta, last);
    case 4: return axpy_block<V, 4>(b, ldb, k, x, incx, y, beta, last);
    case 5: return axpy_block<V, 5>(b, ldb, k, x, incx, y, beta, last);
    case 6: return axpy_block<V, 6>(b, ldb, k, x, incx, y, beta, last);
    case 7: return axpy_block<V, 7>(b, ldb, k, x, incx, y, beta, last);
    default: return axpy_block<V, 8>(b, ldb, k, x, incx, y, beta, last);
  }
}

}  // namespace tensor::detail

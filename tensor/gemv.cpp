#include "tensor/gemv.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "tensor/cpu.h"
#include "tensor/parallel.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TENSOR_X86 1
#endif

namespace tensor::detail {
namespace {

// Each thread gets a few tasks, so that a thread that starts late (or a busy
// core) delays the product by a fraction of a share only.
constexpr std::size_t TASKS_PER_THREAD = 4;
constexpr std::size_t MIN_TASK_BYTES = std::size_t(64) << 10;

inline void put(float* y, float beta, float sum) { *y = beta == 0.0f ? sum : sum + beta * *y; }

// ---- scalar ----

void dot_scalar(const float* w, std::size_t ldw, std::size_t rows, std::size_t k, const float* x,
                float* y, std::size_t incy, float beta) {
  for (std::size_t i = 0; i < rows; ++i) {
    const float* r = w + i * ldw;
    float s = 0.0f;
    for (std::size_t j = 0; j < k; ++j) s += r[j] * x[j];
    put(y + i * incy, beta, s);
  }
}

void axpy_scalar(const float* b, std::size_t ldb, std::size_t k, std::size_t cols, const float* x,
                 std::size_t incx, float* y, float beta) {
  // Blocks of columns whose sums stay in a small array while the rows stream.
  constexpr std::size_t BLOCK = 64;
  float acc[BLOCK];
  for (std::size_t j0 = 0; j0 < cols; j0 += BLOCK) {
    const std::size_t n = std::min(BLOCK, cols - j0);
    std::fill_n(acc, n, 0.0f);
    for (std::size_t i = 0; i < k; ++i) {
      const float xi = x[i * incx];
      const float* r = b + i * ldb + j0;
      for (std::size_t j = 0; j < n; ++j) acc[j] += xi * r[j];
    }
    for (std::size_t j = 0; j < n; ++j) put(y + j0 + j, beta, acc[j]);
  }
}

#ifdef TENSOR_X86

// One core's hardware prefetcher alone keeps too few lines in flight to reach
// the memory's speed, so the kernels fetch ahead themselves. The dot kernels
// stream R rows at once; each row's stream is fetched this many floats ahead
// (2 KB: measured best among 1-4 KB on matrices of 4-64 MB), continuing into
// the rows of the groups that follow when a row is short or near its end.
// Prefetches never fault, even past the matrix (addresses are computed as
// integers for that reason).
constexpr std::size_t PREFETCH_AHEAD = 512;

// Where the dot kernel over rows of length k prefetches: the same column in
// the row `groups` groups further, then `col` floats on.
struct Ahead {
  std::size_t groups, col, k;
  explicit Ahead(std::size_t k)
      : groups(k ? PREFETCH_AHEAD / k : 0), col(k ? PREFETCH_AHEAD % k : 0), k(k) {}
};

template <int R>
inline const char* prefetch_at(const float* w, std::size_t ldw, const Ahead& a, int r,
                               std::size_t j) {
  std::size_t c = j + a.col, g = a.groups;
  if (c >= a.k) {
    c -= a.k;
    ++g;
  }
  const std::size_t at = (r + R * g) * ldw + c;
  return reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(w) + at * sizeof(float));
}

inline const char* address(const float* p, std::size_t offset) {
  return reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(p) +
                                       offset * sizeof(float));
}

// The axpy kernels read NV vectors of W floats from each row in turn: they
// fetch the row about PREFETCH_AHEAD floats of their stream ahead.
template <int NV, int W>
constexpr std::size_t AXPY_AHEAD = std::max<std::size_t>(1, PREFETCH_AHEAD / (NV * W));

// Rows wider than this go through the wide axpy kernels, which add four rows
// at a time into AXPY_CHUNK columns of y (4 KB, kept in L1); narrower ones
// keep all their sums in registers.
constexpr std::size_t AXPY_WIDE = 128;
constexpr std::size_t AXPY_CHUNK = 1024;

// ---- AVX2 + FMA ----

#define AVX2 __attribute__((target("avx2,fma")))

// Lane masks for the last, partial vector of a row: entry 8 - n onwards
// starts with n lanes on.
alignas(32) const std::int32_t LANES[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};

AVX2 inline __m256i lanes8(std::size_t n) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(LANES + 8 - n));
}

// The four sums of a, b, c, d in one vector.
AVX2 inline __m128 sum4_avx2(__m256 a, __m256 b, __m256 c, __m256 d) {
  const __m128 fa = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
  const __m128 fb = _mm_add_ps(_mm256_castps256_ps128(b), _mm256_extractf128_ps(b, 1));
  const __m128 fc = _mm_add_ps(_mm256_castps256_ps128(c), _mm256_extractf128_ps(c, 1));
  const __m128 fd = _mm_add_ps(_mm256_castps256_ps128(d), _mm256_extractf128_ps(d, 1));
  return _mm_hadd_ps(_mm_hadd_ps(fa, fb), _mm_hadd_ps(fc, fd));
}

// R rows of w against x, R independent sums.
template <int R>
AVX2 inline void dot_rows_avx2(const float* w, std::size_t ldw, std::size_t k, const float* x,
                               float* y, std::size_t incy, float beta, const Ahead& ahead) {
  __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(),
                   _mm256_setzero_ps()};
  std::size_t j = 0;
  for (; j + 8 <= k; j += 8) {
    const __m256 xv = _mm256_loadu_ps(x + j);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      _mm_prefetch(prefetch_at<R>(w, ldw, ahead, r, j), _MM_HINT_T0);
      acc[r] = _mm256_fmadd_ps(_mm256_loadu_ps(w + r * ldw + j), xv, acc[r]);
    }
  }
  if (j < k) {
    const __m256i m = lanes8(k - j);
    const __m256 xv = _mm256_maskload_ps(x + j, m);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r)
      acc[r] = _mm256_fmadd_ps(_mm256_maskload_ps(w + r * ldw + j, m), xv, acc[r]);
  }
  alignas(16) float s[4];
  _mm_store_ps(s, sum4_avx2(acc[0], acc[1], acc[2], acc[3]));
  for (int r = 0; r < R; ++r) put(y + r * incy, beta, s[r]);
}

AVX2 void dot_avx2(const float* w, std::size_t ldw, std::size_t rows, std::size_t k,
                   const float* x, float* y, std::size_t incy, float beta) {
  const Ahead ahead(k);
  std::size_t i = 0;
  for (; i + 4 <= rows; i += 4)
    dot_rows_avx2<4>(w + i * ldw, ldw, k, x, y + i * incy, incy, beta, ahead);
  for (; i < rows; ++i) dot_rows_avx2<1>(w + i * ldw, ldw, k, x, y + i * incy, incy, beta, ahead);
}

// NV vectors of columns, the last one partial under `last`, over all rows.
template <int NV>
AVX2 inline void axpy_block_avx2(const float* b, std::size_t ldb, std::size_t k, const float* x,
                                 std::size_t incx, float* y, float beta, __m256i last) {
  __m256 acc[NV];
#pragma GCC unroll 8
  for (int v = 0; v < NV; ++v) acc[v] = _mm256_setzero_ps();
  for (std::size_t i = 0; i < k; ++i) {
    const __m256 xv = _mm256_set1_ps(x[i * incx]);
    const float* r = b + i * ldb;
#pragma GCC unroll 8
    for (int v = 0; v < NV; v += 2) _mm_prefetch(address(r, AXPY_AHEAD<NV, 8> * ldb + 8 * v), _MM_HINT_T0);
#pragma GCC unroll 8
    for (int v = 0; v < NV - 1; ++v)
      acc[v] = _mm256_fmadd_ps(xv, _mm256_loadu_ps(r + 8 * v), acc[v]);
    acc[NV - 1] = _mm256_fmadd_ps(xv, _mm256_maskload_ps(r + 8 * (NV - 1), last), acc[NV - 1]);
  }
  const __m256 bv = _mm256_set1_ps(beta);
#pragma GCC unroll 8
  for (int v = 0; v < NV - 1; ++v) {
    if (beta != 0.0f) acc[v] = _mm256_fmadd_ps(bv, _mm256_loadu_ps(y + 8 * v), acc[v]);
    _mm256_storeu_ps(y + 8 * v, acc[v]);
  }
  float* yl = y + 8 * (NV - 1);
  if (beta != 0.0f) acc[NV - 1] = _mm256_fmadd_ps(bv, _mm256_maskload_ps(yl, last), acc[NV - 1]);
  _mm256_maskstore_ps(yl, last, acc[NV - 1]);
}

// Wide rows: four rows at a time added into a chunk of y that stays in L1,
// so that the matrix streams in long runs of each row.
AVX2 void axpy_wide_avx2(const float* b, std::size_t ldb, std::size_t k, std::size_t cols,
                         const float* x, std::size_t incx, float* y, float beta) {
  for (std::size_t c0 = 0; c0 < cols; c0 += AXPY_CHUNK) {
    const std::size_t n = std::min(AXPY_CHUNK, cols - c0);
    float* yc = y + c0;
    for (std::size_t j = 0; j < n; ++j) yc[j] = beta == 0.0f ? 0.0f : beta * yc[j];
    const Ahead ahead(n);
    std::size_t i = 0;
    for (; i + 4 <= k; i += 4) {
      const float* r = b + i * ldb + c0;
      const __m256 x0 = _mm256_set1_ps(x[i * incx]), x1 = _mm256_set1_ps(x[(i + 1) * incx]);
      const __m256 x2 = _mm256_set1_ps(x[(i + 2) * incx]), x3 = _mm256_set1_ps(x[(i + 3) * incx]);
      for (std::size_t j = 0; j < n; j += 8) {
        const __m256i m = lanes8(std::min<std::size_t>(8, n - j));
        for (int q = 0; q < 4; ++q) _mm_prefetch(prefetch_at<4>(r, ldb, ahead, q, j), _MM_HINT_T0);
        __m256 acc = _mm256_maskload_ps(yc + j, m);
        acc = _mm256_fmadd_ps(x0, _mm256_maskload_ps(r + j, m), acc);
        acc = _mm256_fmadd_ps(x1, _mm256_maskload_ps(r + ldb + j, m), acc);
        acc = _mm256_fmadd_ps(x2, _mm256_maskload_ps(r + 2 * ldb + j, m), acc);
        acc = _mm256_fmadd_ps(x3, _mm256_maskload_ps(r + 3 * ldb + j, m), acc);
        _mm256_maskstore_ps(yc + j, m, acc);
      }
    }
    for (; i < k; ++i) {
      const float* r = b + i * ldb + c0;
      const __m256 xi = _mm256_set1_ps(x[i * incx]);
      for (std::size_t j = 0; j < n; j += 8) {
        const __m256i m = lanes8(std::min<std::size_t>(8, n - j));
        const __m256 acc = _mm256_fmadd_ps(xi, _mm256_maskload_ps(r + j, m),
                                           _mm256_maskload_ps(yc + j, m));
        _mm256_maskstore_ps(yc + j, m, acc);
      }
    }
  }
}

AVX2 void axpy_avx2(const float* b, std::size_t ldb, std::size_t k, std::size_t cols,
                    const float* x, std::size_t incx, float* y, float beta) {
  if (cols > AXPY_WIDE) return axpy_wide_avx2(b, ldb, k, cols, x, incx, y, beta);
  std::size_t j = 0;
  for (; j + 64 <= cols; j += 64) axpy_block_avx2<8>(b + j, ldb, k, x, incx, y + j, beta, lanes8(8));
  if (j == cols) return;
  const std::size_t rest = cols - j, nv = (rest + 7) / 8;
  const __m256i last = lanes8(rest - 8 * (nv - 1));
  b += j;
  y += j;
  switch (nv) {
    case 1: return axpy_block_avx2<1>(b, ldb, k, x, incx, y, beta, last);
    case 2: return axpy_block_avx2<2>(b, ldb, k, x, incx, y, beta, last);
    case 3: return axpy_block_avx2<3>(b, ldb, k, x, incx, y, beta, last);
    case 4: return axpy_block_avx2<4>(b, ldb, k, x, incx, y, beta, last);
    case 5: return axpy_block_avx2<5>(b, ldb, k, x, incx, y, beta, last);
    case 6: return axpy_block_avx2<6>(b, ldb, k, x, incx, y, beta, last);
    case 7: return axpy_block_avx2<7>(b, ldb, k, x, incx, y, beta, last);
    default: return axpy_block_avx2<8>(b, ldb, k, x, incx, y, beta, last);
  }
}

#undef AVX2

// ---- AVX-512 ----

#define AVX512 __attribute__((target("avx512f")))

AVX512 inline __mmask16 lanes16(std::size_t n) { return __mmask16((1u << n) - 1u); }

AVX512 inline __m128 fold512(__m512 v) {
  // The zero-masking forms: the plain extract and cast leave lanes formally
  // undefined, which g++ 12 warns about.
  const __m512d d = _mm512_castps_pd(v);
  const __m256 lo = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(__mmask8(0xff), d, 0));
  const __m256 hi = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(__mmask8(0xff), d, 1));
  const __m256 h = _mm256_add_ps(lo, hi);
  return _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
}

template <int R>
AVX512 inline void dot_rows_avx512(const float* w, std::size_t ldw, std::size_t k, const float* x,
                                   float* y, std::size_t incy, float beta, const Ahead& ahead) {
  __m512 acc[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(),
                   _mm512_setzero_ps()};
  std::size_t j = 0;
  for (; j + 16 <= k; j += 16) {
    const __m512 xv = _mm512_loadu_ps(x + j);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      _mm_prefetch(prefetch_at<R>(w, ldw, ahead, r, j), _MM_HINT_T0);
      acc[r] = _mm512_fmadd_ps(_mm512_loadu_ps(w + r * ldw + j), xv, acc[r]);
    }
  }
  if (j < k) {
    const __mmask16 m = lanes16(k - j);
    const __m512 xv = _mm512_maskz_loadu_ps(m, x + j);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r)
      acc[r] = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, w + r * ldw + j), xv, acc[r]);
  }
  const __m128 s4 = _mm_hadd_ps(_mm_hadd_ps(fold512(acc[0]), fold512(acc[1])),
                                _mm_hadd_ps(fold512(acc[2]), fold512(acc[3])));
  alignas(16) float s[4];
  _mm_store_ps(s, s4);
  for (int r = 0; r < R; ++r) put(y + r * incy, beta, s[r]);
}

AVX512 void dot_avx512(const float* w, std::size_t ldw, std::size_t rows, std::size_t k,
                       const float* x, float* y, std::size_t incy, float beta) {
  const Ahead ahead(k);
  std::size_t i = 0;
  for (; i + 4 <= rows; i += 4)
    dot_rows_avx512<4>(w + i * ldw, ldw, k, x, y + i * incy, incy, beta, ahead);
  for (; i < rows; ++i)
    dot_rows_avx512<1>(w + i * ldw, ldw, k, x, y + i * incy, incy, beta, ahead);
}

template <int NV>
AVX512 inline void axpy_block_avx512(const float* b, std::size_t ldb, std::size_t k,
                                     const float* x, std::size_t incx, float* y, float beta,
                                     __mmask16 last) {
  __m512 acc[NV];
#pragma GCC unroll 8
  for (int v = 0; v < NV; ++v) acc[v] = _mm512_setzero_ps();
  for (std::size_t i = 0; i < k; ++i) {
    const __m512 xv = _mm512_set1_ps(x[i * incx]);
    const float* r = b + i * ldb;
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) _mm_prefetch(address(r, AXPY_AHEAD<NV, 16> * ldb + 16 * v), _MM_HINT_T0);
#pragma GCC unroll 8
    for (int v = 0; v < NV - 1; ++v)
      acc[v] = _mm512_fmadd_ps(xv, _mm512_loadu_ps(r + 16 * v), acc[v]);
    acc[NV - 1] =
        _mm512_fmadd_ps(xv, _mm512_maskz_loadu_ps(last, r + 16 * (NV - 1)), acc[NV - 1]);
  }
  const __m512 bv = _mm512_set1_ps(beta);
#pragma GCC unroll 8
  for (int v = 0; v < NV - 1; ++v) {
    if (beta != 0.0f) acc[v] = _mm512_fmadd_ps(bv, _mm512_loadu_ps(y + 16 * v), acc[v]);
    _mm512_storeu_ps(y + 16 * v, acc[v]);
  }
  float* yl = y + 16 * (NV - 1);
  if (beta != 0.0f) acc[NV - 1] = _mm512_fmadd_ps(bv, _mm512_maskz_loadu_ps(last, yl), acc[NV - 1]);
  _mm512_mask_storeu_ps(yl, last, acc[NV - 1]);
}

AVX512 void axpy_wide_avx512(const float* b, std::size_t ldb, std::size_t k, std::size_t cols,
                             const float* x, std::size_t incx, float* y, float beta) {
  for (std::size_t c0 = 0; c0 < cols; c0 += AXPY_CHUNK) {
    const std::size_t n = std::min(AXPY_CHUNK, cols - c0);
    float* yc = y + c0;
    for (std::size_t j = 0; j < n; ++j) yc[j] = beta == 0.0f ? 0.0f : beta * yc[j];
    const Ahead ahead(n);
    std::size_t i = 0;
    for (; i + 4 <= k; i += 4) {
      const float* r = b + i * ldb + c0;
      const __m512 x0 = _mm512_set1_ps(x[i * incx]), x1 = _mm512_set1_ps(x[(i + 1) * incx]);
      const __m512 x2 = _mm512_set1_ps(x[(i + 2) * incx]), x3 = _mm512_set1_ps(x[(i + 3) * incx]);
      for (std::size_t j = 0; j < n; j += 16) {
        const __mmask16 m = lanes16(std::min<std::size_t>(16, n - j));
        for (int q = 0; q < 4; ++q) _mm_prefetch(prefetch_at<4>(r, ldb, ahead, q, j), _MM_HINT_T0);
        __m512 acc = _mm512_maskz_loadu_ps(m, yc + j);
        acc = _mm512_fmadd_ps(x0, _mm512_maskz_loadu_ps(m, r + j), acc);
        acc = _mm512_fmadd_ps(x1, _mm512_maskz_loadu_ps(m, r + ldb + j), acc);
        acc = _mm512_fmadd_ps(x2, _mm512_maskz_loadu_ps(m, r + 2 * ldb + j), acc);
        acc = _mm512_fmadd_ps(x3, _mm512_maskz_loadu_ps(m, r + 3 * ldb + j), acc);
        _mm512_mask_storeu_ps(yc + j, m, acc);
      }
    }
    for (; i < k; ++i) {
      const float* r = b + i * ldb + c0;
      const __m512 xi = _mm512_set1_ps(x[i * incx]);
      for (std::size_t j = 0; j < n; j += 16) {
        const __mmask16 m = lanes16(std::min<std::size_t>(16, n - j));
        const __m512 acc = _mm512_fmadd_ps(xi, _mm512_maskz_loadu_ps(m, r + j),
                                           _mm512_maskz_loadu_ps(m, yc + j));
        _mm512_mask_storeu_ps(yc + j, m, acc);
      }
    }
  }
}

AVX512 void axpy_avx512(const float* b, std::size_t ldb, std::size_t k, std::size_t cols,
                        const float* x, std::size_t incx, float* y, float beta) {
  if (cols > AXPY_WIDE) return axpy_wide_avx512(b, ldb, k, cols, x, incx, y, beta);
  std::size_t j = 0;
  for (; j + 128 <= cols; j += 128)
    axpy_block_avx512<8>(b + j, ldb, k, x, incx, y + j, beta, lanes16(16));
  if (j == cols) return;
  const std::size_t rest = cols - j, nv = (rest + 15) / 16;
  const __mmask16 last = lanes16(rest - 16 * (nv - 1));
  b += j;
  y += j;
  switch (nv) {
    case 1: return axpy_block_avx512<1>(b, ldb, k, x, incx, y, beta, last);
    case 2: return axpy_block_avx512<2>(b, ldb, k, x, incx, y, beta, last);
    case 3: return axpy_block_avx512<3>(b, ldb, k, x, incx, y, beta, last);
    case 4: return axpy_block_avx512<4>(b, ldb, k, x, incx, y, beta, last);
    case 5: return axpy_block_avx512<5>(b, ldb, k, x, incx, y, beta, last);
    case 6: return axpy_block_avx512<6>(b, ldb, k, x, incx, y, beta, last);
    case 7: return axpy_block_avx512<7>(b, ldb, k, x, incx, y, beta, last);
    default: return axpy_block_avx512<8>(b, ldb, k, x, incx, y, beta, last);
  }
}

#undef AVX512

#endif  // TENSOR_X86

using DotFn = void (*)(const float*, std::size_t, std::size_t, std::size_t, const float*, float*,
                       std::size_t, float);
using AxpyFn = void (*)(const float*, std::size_t, std::size_t, std::size_t, const float*,
                        std::size_t, float*, float);

DotFn dot_kernel() {
#ifdef TENSOR_X86
  switch (isa()) {
    case Isa::avx512: return dot_avx512;
    case Isa::avx2: return dot_avx2;
    case Isa::scalar: break;
  }
#endif
  return dot_scalar;
}

AxpyFn axpy_kernel() {
#ifdef TENSOR_X86
  switch (isa()) {
    case Isa::avx512: return axpy_avx512;
    case Isa::avx2: return axpy_avx2;
    case Isa::scalar: break;
  }
#endif
  return axpy_scalar;
}

// Splits `n` items, each `item_bytes` of matrix, into pool tasks of whole
// multiples of `grain` items; 1 when the product is too small to share.
std::size_t share(std::size_t n, std::size_t item_bytes, std::size_t grain, std::size_t& per_task) {
  per_task = n;
  const std::size_t threads = std::size_t(pool_threads());
  const std::size_t bytes = n * item_bytes;
  if (!worth_sharing(bytes)) return 1;
  const std::size_t tasks =
      std::max<std::size_t>(1, std::min(threads * TASKS_PER_THREAD, bytes / MIN_TASK_BYTES));
  per_task = (n + tasks - 1) / tasks;
  per_task = (per_task + grain - 1) / grain * grain;
  return (n + per_task - 1) / per_task;
}

// A contiguous copy of n values at stride `inc`, in a per-thread buffer that
// only grows; nullptr when it cannot grow.
const float* packed(const float* p, std::size_t inc, std::size_t n,
                    std::vector<float>& buffer) {
  if (inc == 1) return p;
  try {
    if (buffer.size() < n) buffer.resize(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  for (std::size_t i = 0; i < n; ++i) buffer[i] = p[i * inc];
  return buffer.data();
}

}  // namespace

void gemv_dot_serial(const float* w, std::size_t ldw, std::size_t rows, std::size_t k,
                     const float* x, float* y, std::size_t incy, float beta) {
  dot_kernel()(w, ldw, rows, k, x, y, incy, beta);
}

void gemv_axpy_serial(const float* b, std::size_t ldb, std::size_t k, std::size_t cols,
                      const float* x, std::size_t incx, float* y, float beta) {
  axpy_kernel()(b, ldb, k, cols, x, incx, y, beta);
}

void gemv_dot(const float* w, std::size_t ldw, std::size_t rows, std::size_t k, const float* x,
              float* y, std::size_t incy, float beta) {
  const DotFn kernel = dot_kernel();
  std::size_t per = 0;
  const std::size_t tasks = share(rows, k * sizeof(float), 4, per);
  if (tasks <= 1) return kernel(w, ldw, rows, k, x, y, incy, beta);
  parallel_tasks(tasks, [&](std::size_t t) {
    const std::size_t i = t * per, n = std::min(per, rows - i);
    kernel(w + i * ldw, ldw, n, k, x, y + i * incy, incy, beta);
  });
}

void gemv_axpy(const float* b, std::size_t ldb, std::size_t k, std::size_t cols, const float* x,
               std::size_t incx, float* y, float beta) {
  const AxpyFn kernel = axpy_kernel();
  std::size_t per = 0;
  // Column shares in whole cache lines.
  const std::size_t tasks = share(cols, k * sizeof(float), 16, per);
  if (tasks <= 1) return kernel(b, ldb, k, cols, x, incx, y, beta);
  parallel_tasks(tasks, [&](std::size_t t) {
    const std::size_t j = t * per, n = std::min(per, cols - j);
    kernel(b + j, ldb, k, n, x, incx, y + j, beta);
  });
}

bool gemv_product(const Mat& a, const Mat& b, float* c, std::size_t ldc, float beta) {
  thread_local std::vector<float> x_buffer, y_buffer;
  const std::size_t M = a.rows, K = a.cols, N = b.cols;
  if (M == 1) {
    // c[0, j] = a[0, :] . b[:, j]
    if (b.rs == 1 && K > 1) {
      // b's columns lie contiguous: the dot form over them.
      const float* x = packed(a.p, a.cs, K, x_buffer);
      if (!x) return false;
      gemv_dot(b.p, b.cs, N, K, x, c, 1, beta);
      return true;
    }
    if (b.cs == 1 || N == 1) {
      gemv_axpy(b.p, b.rs, K, N, a.p, a.cs, c, beta);
      return true;
    }
    if (K == 1) {
      gemv_dot(b.p, b.cs, N, 1, a.p, c, 1, beta);
      return true;
    }
    return false;
  }
  // N == 1: c[i, 0] = a[i, :] . b[:, 0]
  if (a.cs == 1 || K == 1) {
    const float* x = packed(b.p, b.rs, K, x_buffer);
    if (!x) return false;
    gemv_dot(a.p, a.rs, M, K, x, c, ldc, beta);
    return true;
  }
  if (a.rs == 1) {
    // a's columns lie contiguous: the axpy form, into a contiguous column.
    float* y = c;
    if (ldc != 1) {
      try {
        if (y_buffer.size() < M) y_buffer.resize(M);
      } catch (const std::bad_alloc&) {
        return false;
      }
      y = y_buffer.data();
      if (beta != 0.0f)
        for (std::size_t i = 0; i < M; ++i) y[i] = c[i * ldc];
    }
    gemv_axpy(a.p, a.cs, K, M, b.p, b.rs, y, beta);
    if (y != c)
      for (std::size_t i = 0; i < M; ++i) c[i * ldc] = y[i];
    return true;
  }
  return false;
}

}  // namespace tensor::detail

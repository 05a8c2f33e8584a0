#include "tensor/gemv.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "tensor/cpu.h"
#include "tensor/kernels.h"
#include "tensor/parallel.h"

namespace tensor::detail {
namespace {

// Each thread gets a few tasks, so that a thread that starts late (or a busy
// core) delays the product by a fraction of a share only.
constexpr std::size_t TASKS_PER_THREAD = 4;
constexpr std::size_t MIN_TASK_BYTES = std::size_t(64) << 10;

inline void put(float* y, float beta, float sum) { *y = beta == 0.0f ? sum : sum + beta * *y; }

// The plain C++ level: sums in order, each product rounded; 16-bit
// elements widened in C++.

// Every F16 value widened, indexed by its bits: one load per element where
// the arithmetic takes a dozen instructions. Built on first use.
const float* f16_values() {
  static const std::unique_ptr<float[]> table = [] {
    auto t = std::make_unique<float[]>(std::size_t(1) << 16);
    for (std::uint32_t h = 0; h < (1u << 16); ++h) t[h] = f16_to_f32(std::uint16_t(h));
    return t;
  }();
  return table.get();
}

struct PlainWiden {
  const float* f16 = f16_values();
  float operator()(float v) const { return v; }
  float operator()(F16 v) const { return f16[v.bits]; }
  float operator()(BF16 v) const { return widen(v); }
};

template <class T>
void dot_scalar(const T* w, std::size_t ldw, std::size_t rows, std::size_t k, const float* x,
                float* y, std::size_t incy, float beta) {
  const PlainWiden value;
  for (std::size_t i = 0; i < rows; ++i) {
    const T* r = w + i * ldw;
    float s = 0.0f;
    for (std::size_t j = 0; j < k; ++j) s += value(r[j]) * x[j];
    put(y + i * incy, beta, s);
  }
}

template <class T>
void axpy_scalar(const T* b, std::size_t ldb, std::size_t k, std::size_t cols, const float* x,
                 std::size_t incx, float* y, float beta) {
  const PlainWiden value;
  // Blocks of columns whose sums stay in a small array while the rows stream.
  constexpr std::size_t BLOCK = 64;
  float acc[BLOCK];
  for (std::size_t j0 = 0; j0 < cols; j0 += BLOCK) {
    const std::size_t n = std::min(BLOCK, cols - j0);
    std::fill_n(acc, n, 0.0f);
    for (std::size_t i = 0; i < k; ++i) {
      const float xi = x[i * incx];
      const T* r = b + i * ldb + j0;
      for (std::size_t j = 0; j < n; ++j) acc[j] += xi * value(r[j]);
    }
    for (std::size_t j = 0; j < n; ++j) put(y + j0 + j, beta, acc[j]);
  }
}

template <class T>
using DotFn = void (*)(const T*, std::size_t, std::size_t, std::size_t, const float*, float*,
                       std::size_t, float);
template <class T>
using AxpyFn = void (*)(const T*, std::size_t, std::size_t, std::size_t, const float*,
                        std::size_t, float*, float);

// The kernel of the level in force.
template <class T>
DotFn<T> chosen_dot() {
#ifdef TENSOR_X86
  switch (isa()) {
    case Isa::avx512: return dot_kernel<Avx512, T>;
    case Isa::avx2: return dot_kernel<Avx2, T>;
    case Isa::scalar: break;
  }
#endif
  return dot_scalar<T>;
}

template <class T>
AxpyFn<T> chosen_axpy() {
#ifdef TENSOR_X86
  switch (isa()) {
    case Isa::avx512: return axpy_kernel<Avx512, T>;
    case Isa::avx2: return axpy_kernel<Avx2, T>;
    case Isa::scalar: break;
  }
#endif
  return axpy_scalar<T>;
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

// A contiguous f32 copy of n values at stride `inc`, in a per-thread buffer
// that only grows; nullptr when it cannot grow. Contiguous floats are used
// in place.
template <class T>
const float* packed(const T* p, std::size_t inc, std::size_t n, std::vector<float>& buffer) {
  if constexpr (std::is_same_v<T, float>) {
    if (inc == 1) return p;
  }
  try {
    if (buffer.size() < n) buffer.resize(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  for (std::size_t i = 0; i < n; ++i) buffer[i] = widen(p[i * inc]);
  return buffer.data();
}

}  // namespace

template <class T>
void gemv_dot_serial(const T* w, std::size_t ldw, std::size_t rows, std::size_t k,
                     const float* x, float* y, std::size_t incy, float beta) {
  chosen_dot<T>()(w, ldw, rows, k, x, y, incy, beta);
}

template <class T>
void gemv_axpy_serial(const T* b, std::size_t ldb, std::size_t k, std::size_t cols,
                      const float* x, std::size_t incx, float* y, float beta) {
  chosen_axpy<T>()(b, ldb, k, cols, x, incx, y, beta);
}

template <class T>
void gemv_dot(const T* w, std::size_t ldw, std::size_t rows, std::size_t k, const float* x,
              float* y, std::size_t incy, float beta) {
  const DotFn<T> kernel = chosen_dot<T>();
  std::size_t per = 0;
  // Each row's sum is one kernel call whatever the split: share by the bytes
  // the matrix really streams.
  const std::size_t tasks = share(rows, k * sizeof(T), 4, per);
  if (tasks <= 1) return kernel(w, ldw, rows, k, x, y, incy, beta);
  parallel_tasks(tasks, [&](std::size_t t) {
    const std::size_t i = t * per, n = std::min(per, rows - i);
    kernel(w + i * ldw, ldw, n, k, x, y + i * incy, incy, beta);
  });
}

template <class T>
void gemv_axpy(const T* b, std::size_t ldb, std::size_t k, std::size_t cols, const float* x,
               std::size_t incx, float* y, float beta) {
  const AxpyFn<T> kernel = chosen_axpy<T>();
  std::size_t per = 0;
  // Column shares in whole cache lines. A share's width picks its kernel,
  // whose sums differ with beta != 0: a 16-bit matrix is shared as its f32
  // values would be.
  const std::size_t tasks = share(cols, k * sizeof(float), 16, per);
  if (tasks <= 1) return kernel(b, ldb, k, cols, x, incx, y, beta);
  parallel_tasks(tasks, [&](std::size_t t) {
    const std::size_t j = t * per, n = std::min(per, cols - j);
    kernel(b + j, ldb, k, n, x, incx, y + j, beta);
  });
}

template <class T>
bool gemv_product(const Mat& a, const MatOf<T>& b, float* c, std::size_t ldc, float beta) {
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
    const float* xb = nullptr;
    std::size_t incx = 1;
    if constexpr (std::is_same_v<T, float>) {
      xb = b.p;
      incx = b.rs;
    } else {
      xb = packed(b.p, b.rs, K, x_buffer);
      if (!xb) return false;
    }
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
    gemv_axpy(a.p, a.cs, K, M, xb, incx, y, beta);
    if (y != c)
      for (std::size_t i = 0; i < M; ++i) c[i * ldc] = y[i];
    return true;
  }
  return false;
}

#define TENSOR_GEMV_OF(T)                                                                     \
  template void gemv_dot<T>(const T*, std::size_t, std::size_t, std::size_t, const float*,    \
                            float*, std::size_t, float);                                     \
  template void gemv_dot_serial<T>(const T*, std::size_t, std::size_t, std::size_t,           \
                                   const float*, float*, std::size_t, float);                \
  template void gemv_axpy<T>(const T*, std::size_t, std::size_t, std::size_t, const float*,   \
                             std::size_t, float*, float);                                    \
  template void gemv_axpy_serial<T>(const T*, std::size_t, std::size_t, std::size_t,          \
                                    const float*, std::size_t, float*, float);               \
  template bool gemv_product<T>(const Mat&, const MatOf<T>&, float*, std::size_t, float);
TENSOR_GEMV_OF(float)
TENSOR_GEMV_OF(F16)
TENSOR_GEMV_OF(BF16)
#undef TENSOR_GEMV_OF

}  // namespace tensor::detail

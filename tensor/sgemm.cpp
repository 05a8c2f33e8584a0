#include "tensor/sgemm.h"

#include <algorithm>
#include <new>
#include <type_traits>

#include "tensor/cpu.h"
#include "tensor/kernels.h"
#include "tensor/parallel.h"
#include "tensor/thread_buffer.h"

namespace tensor::detail {

using tavi_voice::fail;

namespace {

// Multiply-adds from which a product is split over the compute pool: about
// 15 microseconds of one core's work, several times the cost of waking it.
constexpr double SHARED_WORK = double(1 << 20);

// Buffer of the calling thread for an operand copied into a layout the
// kernels read.
Result<float*> pack_buffer(std::size_t n) {
  float* buf = thread_buffer<struct PackTag>(n);
  if (!buf) return fail("cannot allocate a matrix buffer");
  return buf;
}

// The stage of a 16-bit tile (see tiles_kernel) of reduction length k, a
// buffer of the calling thread. Throws std::bad_alloc when it cannot grow:
// the pool hands the exception to own_gemm, which returns it as an error.
float* stage_buffer(std::size_t k) {
  float* stage = thread_buffer<struct StageTag>(STAGE_ROWS * std::max<std::size_t>(1, k));
  if (!stage) throw std::bad_alloc();
  return stage;
}

}  // namespace

bool own_kernels() { return isa() != Isa::scalar; }

bool own_kernels_suit(std::size_t m, std::size_t n, std::size_t k) {
  // Up to this many multiply-adds a product is over before OpenBLAS's
  // packing can pay off.
  constexpr double small = double(1 << 24);
  // The OpenBLAS build's kernels stop at AVX2: with AVX-512 these blocks are
  // faster at any size.
  return isa() == Isa::avx512 || double(m) * double(n) * double(k) <= small;
}

template <class T>
void run_tiles(const TileOf<T>& t) {
  if (t.rows == 0 || t.lanes == 0) return;
#ifdef TENSOR_X86
  const auto kernel = isa() == Isa::avx512 ? tiles_kernel<Avx512, T> : tiles_kernel<Avx2, T>;
#else
  const auto kernel = [](const TileOf<T>&, float*) {
    tavi_voice::panic("no vector kernels on this processor");
  };
#endif
  const auto run = [&](const TileOf<T>& part) {
    float* stage = nullptr;
    if constexpr (!std::is_same_v<T, float>) stage = stage_buffer(t.k_outer * t.k_inner);
    kernel(part, stage);
  };
  const double work = double(t.rows) * double(t.lanes) * double(t.k_outer) * double(t.k_inner);
  const std::size_t threads = std::size_t(pool_threads());
  if (threads < 2 || work < SHARED_WORK) {
    run(t);
    return;
  }
  // Whole blocks to each task, along the side that has more of them: 48
  // rows hold whole blocks of every height, 64 lanes are one panel.
  const std::size_t row_blocks = (t.rows + 47) / 48, lane_blocks = (t.lanes + 63) / 64;
  const bool by_rows = row_blocks >= lane_blocks;
  const std::size_t blocks = by_rows ? row_blocks : lane_blocks;
  const std::size_t tasks = std::min(blocks, threads);
  parallel_tasks(tasks, [&](std::size_t i) {
    const std::size_t b0 = blocks * i / tasks, b1 = blocks * (i + 1) / tasks;
    TileOf<T> part = t;
    if (by_rows) {
      const std::size_t r0 = b0 * 48, r1 = std::min(b1 * 48, t.rows);
      part.rows = r1 - r0;
      part.x += r0 * t.x_rs;
      part.out += r0 * t.out_rs;
    } else {
      const std::size_t l0 = b0 * 64, l1 = std::min(b1 * 64, t.lanes);
      part.lanes = l1 - l0;
      part.y += l0;
      part.out += l0 * t.out_ls;
    }
    run(part);
  });
}

template <class T>
Result<void> own_gemm(const Mat& a, const MatOf<T>& b, float* c, std::size_t ldc, float beta) {
  const std::size_t M = a.rows, K = a.cols, N = b.cols;
  // Rows of C as lanes: B's rows must be contiguous.
  const auto direct = [&](const float* y, std::size_t y_rs) {
    run_tiles(Tile{M, N, 1, K, a.p, a.rs, 0, a.cs, y, 0, y_rs, c, ldc, 1, beta});
  };
  // Columns of C as lanes, C^T = B^T A^T: A's columns must be contiguous.
  const auto transposed = [&](const float* y, std::size_t y_rs) -> Result<void> {
    try {
      run_tiles(TileOf<T>{N, M, 1, K, b.p, b.cs, 0, b.rs, y, 0, y_rs, c, 1, ldc, beta});
    } catch (const std::bad_alloc&) {
      return fail("cannot allocate a matrix buffer");
    }
    return {};
  };
  // B copied compact [K, N] (widened when 16-bit), read as rows of C.
  const auto copied = [&]() -> Result<void> {
    std::size_t n;
    if (__builtin_mul_overflow(K, N, &n)) return fail("matrix product too large");
    float* buf = TRY(pack_buffer(n));
    for (std::size_t k = 0; k < K; ++k)
      for (std::size_t j = 0; j < N; ++j) buf[k * N + j] = widen(b.p[k * b.rs + j * b.cs]);
    direct(buf, N);
    return {};
  };
  if (b.cs == 1 || N == 1) {
    // The vector side is read as floats: a 16-bit B is widened first. Each
    // sum still runs over k in order, so the values are those of B in place.
    if constexpr (std::is_same_v<T, float>) {
      direct(b.p, b.rs);
    } else {
      return copied();
    }
  } else if (a.rs == 1 || M == 1) {
    return transposed(a.p, a.cs);
  } else if (M <= N) {
    // A linear layer (B a transposed weight): copy A, the few activation rows.
    std::size_t n;
    if (__builtin_mul_overflow(M, K, &n)) return fail("matrix product too large");
    float* buf = TRY(pack_buffer(n));
    for (std::size_t i = 0; i < M; ++i)
      for (std::size_t k = 0; k < K; ++k) buf[k * M + i] = a.p[i * a.rs + k * a.cs];
    return transposed(buf, M);
  } else {
    return copied();
  }
  return {};
}

template void run_tiles<float>(const Tile&);
template Result<void> own_gemm<float>(const Mat&, const Mat&, float*, std::size_t, float);
template Result<void> own_gemm<F16>(const Mat&, const MatOf<F16>&, float*, std::size_t, float);
template Result<void> own_gemm<BF16>(const Mat&, const MatOf<BF16>&, float*, std::size_t, float);

}  // namespace tensor::detail

#include "tensor/sgemm.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <utility>

#include "tensor/cpu.h"
#include "tensor/parallel.h"
#include "tensor/thread_buffer.h"

namespace tensor::detail {

using tavi_voice::fail;

namespace {

#define TARGET_AVX512 __attribute__((target("avx512f")))
#define TARGET_AVX2 __attribute__((target("avx2,fma")))
#define UNROLL _Pragma("GCC unroll 32")

// Multiply-adds from which a product is split over the compute pool: about
// 15 microseconds of one core's work, several times the cost of waking it.
constexpr double SHARED_WORK = double(1 << 20);

// Reduction steps ahead at which the broadcast side is prefetched.
constexpr std::size_t PREFETCH_STEPS = 96;

// ---- AVX-512: 16 lanes per vector, 32 registers ----
//
// A block is MR rows by NV vectors of lanes: MR * NV accumulators, NV vector
// loads and MR broadcasts per reduction step. Only the block's last vector
// may be partial (mask `last`).

template <int MR, int NV, bool PREFETCH>
TARGET_AVX512 inline void accumulate512(const Tile& t, std::size_t r0, std::size_t l0,
                                        __mmask16 last, __m512 (&acc)[MR][NV]) {
  UNROLL
  for (int r = 0; r < MR; ++r)
    UNROLL
    for (int v = 0; v < NV; ++v) acc[r][v] = _mm512_setzero_ps();
  const std::size_t x_rs = t.x_rs;
  const float* xo = t.x + r0 * x_rs;
  const float* yo = t.y + l0;
  for (std::size_t ko = 0; ko < t.k_outer; ++ko) {
    const float* xk = xo;
    const float* yk = yo;
    for (std::size_t ki = 0; ki < t.k_inner; ++ki) {
      // A linear layer's weight rows (the broadcast side of transposed
      // blocks) come from L3 or memory, more streams at once than the
      // hardware prefetcher follows: fetch one row ahead per step, taking
      // the rows in turn.
      if (PREFETCH) __builtin_prefetch(reinterpret_cast<const char*>(xk) +
                         sizeof(float) * ((ki % MR) * x_rs + PREFETCH_STEPS * t.x_inner));
      __m512 b[NV];
      UNROLL
      for (int v = 0; v < NV; ++v)
        b[v] = v == NV - 1 ? _mm512_maskz_loadu_ps(last, yk + 16 * v)
                           : _mm512_loadu_ps(yk + 16 * v);
      UNROLL
      for (int r = 0; r < MR; ++r) {
        const __m512 a = _mm512_set1_ps(xk[r * x_rs]);
        UNROLL
        for (int v = 0; v < NV; ++v) acc[r][v] = _mm512_fmadd_ps(a, b[v], acc[r][v]);
      }
      xk += t.x_inner;
      yk += t.y_inner;
    }
    xo += t.x_outer;
    yo += t.y_outer;
  }
}

// dst[mask] = v + beta * dst[mask]; dst is not read when beta is 0.
TARGET_AVX512 inline void store512(float* dst, __mmask16 m, __m512 v, float beta) {
  if (beta != 0.0f) {
    const __m512 old = _mm512_maskz_loadu_ps(m, dst);
    v = _mm512_add_ps(v, beta == 1.0f ? old : _mm512_mul_ps(old, _mm512_set1_ps(beta)));
  }
  _mm512_mask_storeu_ps(dst, m, v);
}

__mmask16 mask16(std::size_t n) { return n >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << n) - 1); }

// Output rows are block rows: out[r, l] with out_ls == 1.
template <int MR, int NV>
TARGET_AVX512 void block512(const Tile& t, std::size_t r0, std::size_t l0, std::size_t nl) {
  const __mmask16 last = mask16(nl - 16 * (NV - 1));
  __m512 acc[MR][NV];
  accumulate512<MR, NV, false>(t, r0, l0, last, acc);
  UNROLL
  for (int r = 0; r < MR; ++r) {
    float* dst = t.out + (r0 + r) * t.out_rs + l0;
    UNROLL
    for (int v = 0; v < NV; ++v)
      store512(dst + 16 * v, v == NV - 1 ? last : __mmask16(0xFFFF), acc[r][v], t.beta);
  }
}

// Shuffles for the transpose. GCC 12's unmasked forms start from an
// undefined vector, which -Wmaybe-uninitialized reports; the masked forms with
// every lane selected compile to the same instructions.
constexpr __mmask16 ALL = 0xFFFF;

// Within each 128-bit lane: a0 b0 a1 b1 (lo32), a2 b2 a3 b3 (hi32).
TARGET_AVX512 inline __m512 lo32(__m512 a, __m512 b) {
  return _mm512_mask_unpacklo_ps(a, ALL, a, b);
}
TARGET_AVX512 inline __m512 hi32(__m512 a, __m512 b) {
  return _mm512_mask_unpackhi_ps(a, ALL, a, b);
}
// Within each 128-bit lane, in pairs of floats: a0 b0 (lo64), a1 b1 (hi64).
TARGET_AVX512 inline __m512 lo64(__m512 a, __m512 b) {
  const __m512d x = _mm512_castps_pd(a), y = _mm512_castps_pd(b);
  return _mm512_castpd_ps(_mm512_mask_unpacklo_pd(x, 0xFF, x, y));
}
TARGET_AVX512 inline __m512 hi64(__m512 a, __m512 b) {
  const __m512d x = _mm512_castps_pd(a), y = _mm512_castps_pd(b);
  return _mm512_castpd_ps(_mm512_mask_unpackhi_pd(x, 0xFF, x, y));
}
// 128-bit lanes: two of a, then two of b, chosen by IMM.
template <int IMM>
TARGET_AVX512 inline __m512 lanes(__m512 a, __m512 b) {
  return _mm512_mask_shuffle_f32x4(a, ALL, a, b, IMM);
}

// Transposes the 16 x 16 block whose rows are r[0..15], in place.
TARGET_AVX512 inline void transpose16(__m512 (&r)[16]) {
  __m512 t[16], u[16];
  UNROLL
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = lo32(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = hi32(r[2 * i], r[2 * i + 1]);
  }
  // u[4q + j], 128-bit lane L: column 4L + j of rows 4q .. 4q + 3.
  UNROLL
  for (int q = 0; q < 4; ++q) {
    u[4 * q] = lo64(t[4 * q], t[4 * q + 2]);
    u[4 * q + 1] = hi64(t[4 * q], t[4 * q + 2]);
    u[4 * q + 2] = lo64(t[4 * q + 1], t[4 * q + 3]);
    u[4 * q + 3] = hi64(t[4 * q + 1], t[4 * q + 3]);
  }
  // Column 4L + j gathers lane L of u[j], u[4 + j], u[8 + j], u[12 + j].
  UNROLL
  for (int j = 0; j < 4; ++j) {
    const __m512 v0 = lanes<0x44>(u[j], u[4 + j]);  // lanes 0, 1 of each
    const __m512 v1 = lanes<0xEE>(u[j], u[4 + j]);  // lanes 2, 3 of each
    const __m512 v2 = lanes<0x44>(u[8 + j], u[12 + j]);
    const __m512 v3 = lanes<0xEE>(u[8 + j], u[12 + j]);
    r[j] = lanes<0x88>(v0, v2);  // even lanes
    r[4 + j] = lanes<0xDD>(v0, v2);  // odd lanes
    r[8 + j] = lanes<0x88>(v1, v3);
    r[12 + j] = lanes<0xDD>(v1, v3);
  }
}

// Output rows are lanes: out[r, l] with out_rs == 1, so lane l's results
// for the block's rows are contiguous: the block is transposed in registers
// and stored lane by lane.
template <int MR>
TARGET_AVX512 void block512_t(const Tile& t, std::size_t r0, std::size_t l0, std::size_t nl) {
  __m512 acc[MR][1];
  accumulate512<MR, 1, true>(t, r0, l0, mask16(nl), acc);
  __m512 cols[16];
  UNROLL
  for (int r = 0; r < 16; ++r) cols[r] = r < MR ? acc[r < MR ? r : 0][0] : _mm512_setzero_ps();
  transpose16(cols);
  const __mmask16 rows = mask16(MR);
  UNROLL
  for (int l = 0; l < 16; ++l)
    if (std::size_t(l) < nl) store512(t.out + (l0 + l) * t.out_ls + r0, rows, cols[l], t.beta);
}

// ---- AVX2: 8 lanes per vector, 16 registers ----

TARGET_AVX2 inline __m256i mask8(std::size_t n) {
  const std::size_t k = std::min<std::size_t>(n, 8);
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(int(k)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

template <int MR, int NV>
TARGET_AVX2 inline void accumulate256(const Tile& t, std::size_t r0, std::size_t l0, __m256i last,
                                      __m256 (&acc)[MR][NV]) {
  UNROLL
  for (int r = 0; r < MR; ++r)
    UNROLL
    for (int v = 0; v < NV; ++v) acc[r][v] = _mm256_setzero_ps();
  const std::size_t x_rs = t.x_rs;
  const float* xo = t.x + r0 * x_rs;
  const float* yo = t.y + l0;
  for (std::size_t ko = 0; ko < t.k_outer; ++ko) {
    const float* xk = xo;
    const float* yk = yo;
    for (std::size_t ki = 0; ki < t.k_inner; ++ki) {
      __m256 b[NV];
      UNROLL
      for (int v = 0; v < NV; ++v)
        b[v] = v == NV - 1 ? _mm256_maskload_ps(yk + 8 * v, last) : _mm256_loadu_ps(yk + 8 * v);
      UNROLL
      for (int r = 0; r < MR; ++r) {
        const __m256 a = _mm256_broadcast_ss(xk + r * x_rs);
        UNROLL
        for (int v = 0; v < NV; ++v) acc[r][v] = _mm256_fmadd_ps(a, b[v], acc[r][v]);
      }
      xk += t.x_inner;
      yk += t.y_inner;
    }
    xo += t.x_outer;
    yo += t.y_outer;
  }
}

TARGET_AVX2 inline void store256(float* dst, __m256i m, __m256 v, float beta) {
  if (beta != 0.0f) {
    const __m256 old = _mm256_maskload_ps(dst, m);
    v = _mm256_add_ps(v, beta == 1.0f ? old : _mm256_mul_ps(old, _mm256_set1_ps(beta)));
  }
  _mm256_maskstore_ps(dst, m, v);
}

template <int MR, int NV>
TARGET_AVX2 void block256(const Tile& t, std::size_t r0, std::size_t l0, std::size_t nl) {
  const __m256i last = mask8(nl - 8 * (NV - 1));
  const __m256i all = _mm256_set1_epi32(-1);
  __m256 acc[MR][NV];
  accumulate256<MR, NV>(t, r0, l0, last, acc);
  UNROLL
  for (int r = 0; r < MR; ++r) {
    float* dst = t.out + (r0 + r) * t.out_rs + l0;
    UNROLL
    for (int v = 0; v < NV; ++v) store256(dst + 8 * v, v == NV - 1 ? last : all, acc[r][v], t.beta);
  }
}

template <int MR>
TARGET_AVX2 void block256_t(const Tile& t, std::size_t r0, std::size_t l0, std::size_t nl) {
  const __m256i last = mask8(nl);
  __m256 acc[MR][1];
  accumulate256<MR, 1>(t, r0, l0, last, acc);
  alignas(32) float buf[MR * 8];
  UNROLL
  for (int r = 0; r < MR; ++r) _mm256_store_ps(buf + 8 * r, acc[r][0]);
  for (std::size_t l = 0; l < nl; ++l) {
    float* dst = t.out + (l0 + l) * t.out_ls + r0;
    UNROLL
    for (int r = 0; r < MR; ++r) {
      const float v = buf[8 * r + l];
      if (t.beta == 0.0f) dst[r] = v;
      else if (t.beta == 1.0f) dst[r] = v + dst[r];
      else dst[r] = v + t.beta * dst[r];
    }
  }
}

// ---- Sweeps over the rows: full blocks of MR rows, then one block of the
// remaining rows. ----

using BlockFn = void (*)(const Tile&, std::size_t, std::size_t, std::size_t);

template <template <int, int> class Kind, int NV, std::size_t... I>
constexpr std::array<BlockFn, sizeof...(I)> block_table(std::index_sequence<I...>) {
  return {&Kind<int(I) + 1, NV>::run...};
}

template <int MR, int NV>
struct Block512 {
  static void run(const Tile& t, std::size_t r0, std::size_t l0, std::size_t nl) {
    block512<MR, NV>(t, r0, l0, nl);
  }
};
template <int MR, int NV>
struct Block512T {
  static void run(const Tile& t, std::size_t r0, std::size_t l0, std::size_t nl) {
    block512_t<MR>(t, r0, l0, nl);
  }
};
template <int MR, int NV>
struct Block256 {
  static void run(const Tile& t, std::size_t r0, std::size_t l0, std::size_t nl) {
    block256<MR, NV>(t, r0, l0, nl);
  }
};
template <int MR, int NV>
struct Block256T {
  static void run(const Tile& t, std::size_t r0, std::size_t l0, std::size_t nl) {
    block256_t<MR>(t, r0, l0, nl);
  }
};

// Every block of the lanes l0 .. l0 + nl, MR rows at a time.
template <template <int, int> class Kind, int MR, int NV>
void sweep(const Tile& t, std::size_t l0, std::size_t nl) {
  static constexpr auto table = block_table<Kind, NV>(std::make_index_sequence<MR>());
  std::size_t r0 = 0;
  for (; r0 + MR <= t.rows; r0 += MR) table[MR - 1](t, r0, l0, nl);
  if (r0 < t.rows) table[t.rows - r0 - 1](t, r0, l0, nl);
}

void run512(const Tile& t) {
  if (t.out_ls != 1) {
    // Rows a multiple of 4 KiB apart share one set of the 12-way L1 cache:
    // 16 of them would evict each other, 8 fit.
    const bool aliased = t.x_rs != 0 && (t.x_rs * sizeof(float)) % 4096 == 0;
    for (std::size_t l0 = 0; l0 < t.lanes; l0 += 16) {
      const std::size_t nl = std::min<std::size_t>(16, t.lanes - l0);
      if (aliased)
        sweep<Block512T, 8, 1>(t, l0, nl);
      else
        sweep<Block512T, 16, 1>(t, l0, nl);
    }
    return;
  }
  // Panels of 64 lanes; the last one as narrow as its lanes allow, with
  // more rows per block where fewer vectors leave registers free.
  for (std::size_t l0 = 0; l0 < t.lanes; l0 += 64) {
    const std::size_t nl = std::min<std::size_t>(64, t.lanes - l0);
    switch ((nl + 15) / 16) {
      case 4: sweep<Block512, 6, 4>(t, l0, nl); break;
      case 3: sweep<Block512, 8, 3>(t, l0, nl); break;
      case 2: sweep<Block512, 12, 2>(t, l0, nl); break;
      default: sweep<Block512, 16, 1>(t, l0, nl); break;
    }
  }
}

void run256(const Tile& t) {
  if (t.out_ls != 1) {
    for (std::size_t l0 = 0; l0 < t.lanes; l0 += 8)
      sweep<Block256T, 8, 1>(t, l0, std::min<std::size_t>(8, t.lanes - l0));
    return;
  }
  for (std::size_t l0 = 0; l0 < t.lanes; l0 += 16) {
    const std::size_t nl = std::min<std::size_t>(16, t.lanes - l0);
    if (nl > 8)
      sweep<Block256, 6, 2>(t, l0, nl);
    else
      sweep<Block256, 8, 1>(t, l0, nl);
  }
}

// Buffer of the calling thread for an operand copied into a layout the
// kernels read.
Result<float*> pack_buffer(std::size_t n) {
  float* buf = thread_buffer<struct PackTag>(n);
  if (!buf) return fail("cannot allocate a matrix buffer");
  return buf;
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

void run_tiles(const Tile& t) {
  if (t.rows == 0 || t.lanes == 0) return;
  const auto run = isa() == Isa::avx512 ? run512 : run256;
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
    Tile part = t;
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

Result<void> own_gemm(const Mat& a, const Mat& b, float* c, std::size_t ldc, float beta) {
  const std::size_t M = a.rows, K = a.cols, N = b.cols;
  // Rows of C as lanes: B's rows must be contiguous.
  const auto direct = [&](const float* y, std::size_t y_rs) {
    run_tiles(Tile{M, N, 1, K, a.p, a.rs, 0, a.cs, y, 0, y_rs, c, ldc, 1, beta});
  };
  // Columns of C as lanes, C^T = B^T A^T: A's columns must be contiguous.
  const auto transposed = [&](const float* y, std::size_t y_rs) {
    run_tiles(Tile{N, M, 1, K, b.p, b.cs, 0, b.rs, y, 0, y_rs, c, 1, ldc, beta});
  };
  if (b.cs == 1 || N == 1) {
    direct(b.p, b.rs);
  } else if (a.rs == 1 || M == 1) {
    transposed(a.p, a.cs);
  } else if (M <= N) {
    // A linear layer (B a transposed weight): copy A, the few activation rows.
    std::size_t n;
    if (__builtin_mul_overflow(M, K, &n)) return fail("matrix product too large");
    float* buf = TRY(pack_buffer(n));
    for (std::size_t i = 0; i < M; ++i)
      for (std::size_t k = 0; k < K; ++k) buf[k * M + i] = a.p[i * a.rs + k * a.cs];
    transposed(buf, M);
  } else {
    std::size_t n;
    if (__builtin_mul_overflow(K, N, &n)) return fail("matrix product too large");
    float* buf = TRY(pack_buffer(n));
    for (std::size_t k = 0; k < K; ++k)
      for (std::size_t j = 0; j < N; ++j) buf[k * N + j] = b.p[k * b.rs + j * b.cs];
    direct(buf, N);
  }
  return {};
}

}  // namespace tensor::detail

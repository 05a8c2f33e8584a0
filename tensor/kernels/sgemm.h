// Internal: the register-blocked product kernels over the vector traits V
// (tensor/simd.h), compiled once per instruction-set level by the level's
// compile unit (tensor/kernels/avx2.cpp, avx512.cpp). Include nowhere else:
// the helpers are compiled anew for the level of the unit that includes them.
//
// tiles_kernel<V, T>(t) computes the tile of tensor/sgemm.h, whose broadcast
// side holds elements of T, on the calling thread; run_tiles splits big ones
// over the compute pool first.
//
//   detail::tiles_kernel<Avx512, float>(tile);
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "tensor/kernels.h"

namespace tensor::detail {
namespace {

#define TENSOR_UNROLL _Pragma("GCC unroll 32")

// Reduction steps ahead at which the broadcast side is prefetched.
constexpr std::size_t PREFETCH_STEPS = 96;
// Bytes ahead at which row_lanes fetches each of its rows.
constexpr std::size_t ROW_PREFETCH = 1024;

// A block is MR rows by NV vectors of lanes: MR * NV accumulators, NV vector
// loads and MR broadcasts per reduction step. Only the block's last vector
// may be partial (mask `last`).
template <class V, int MR, int NV, bool PREFETCH>
inline void accumulate(const Tile& t, std::size_t r0, std::size_t l0, typename V::M last,
                       typename V::F (&acc)[MR][NV]) {
  TENSOR_UNROLL
  for (int r = 0; r < MR; ++r)
    TENSOR_UNROLL
    for (int v = 0; v < NV; ++v) acc[r][v] = V::zero();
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
      typename V::F b[NV];
      TENSOR_UNROLL
      for (int v = 0; v < NV; ++v)
        b[v] = v == NV - 1 ? V::load(yk + V::W * v, last) : V::load(yk + V::W * v);
      TENSOR_UNROLL
      for (int r = 0; r < MR; ++r) {
        const typename V::F a = V::broadcast(xk + r * x_rs);
        TENSOR_UNROLL
        for (int v = 0; v < NV; ++v) acc[r][v] = V::fma(a, b[v], acc[r][v]);
      }
      xk += t.x_inner;
      yk += t.y_inner;
    }
    xo += t.x_outer;
    yo += t.y_outer;
  }
}

// dst[mask] = v + beta * dst[mask]; dst is not read when beta is 0.
template <class V>
inline void store_scaled(float* dst, typename V::M m, typename V::F v, float beta) {
  if (beta != 0.0f) {
    const typename V::F old = V::load(dst, m);
    v = V::add(v, beta == 1.0f ? old : V::mul(old, V::set1(beta)));
  }
  V::store(dst, m, v);
}

// Output rows are block rows: out[r, l] with out_ls == 1.
template <class V, int MR, int NV>
void block(const Tile& t, std::size_t r0, std::size_t l0, std::size_t nl) {
  const typename V::M last = V::mask(nl - V::W * (NV - 1)), all = V::mask(V::W);
  typename V::F acc[MR][NV];
  accumulate<V, MR, NV, false>(t, r0, l0, last, acc);
  TENSOR_UNROLL
  for (int r = 0; r < MR; ++r) {
    float* dst = t.out + (r0 + r) * t.out_rs + l0;
    TENSOR_UNROLL
    for (int v = 0; v < NV; ++v)
      store_scaled<V>(dst + V::W * v, v == NV - 1 ? last : all, acc[r][v], t.beta);
  }
}

// Output rows are lanes: out[r, l] with out_rs == 1, so lane l's results for
// the block's rows are contiguous: the block is transposed in registers and
// stored lane by lane. REQUIRES: MR <= W.
template <class V, int MR>
void block_t(const Tile& t, std::size_t r0, std::size_t l0, std::size_t nl) {
  typename V::F acc[MR][1];
  accumulate<V, MR, 1, true>(t, r0, l0, V::mask(nl), acc);
  typename V::F cols[V::W];
  TENSOR_UNROLL
  for (int r = 0; r < int(V::W); ++r) cols[r] = r < MR ? acc[r < MR ? r : 0][0] : V::zero();
  V::transpose(cols);
  const typename V::M rows = V::mask(MR);
  TENSOR_UNROLL
  for (int l = 0; l < int(V::W); ++l)
    if (std::size_t(l) < nl) store_scaled<V>(t.out + (l0 + l) * t.out_ls + r0, rows, cols[l], t.beta);
}

// ---- Sweeps over the rows: full blocks of MR rows, then one block of the
// remaining rows. ----

using BlockFn = void (*)(const Tile&, std::size_t, std::size_t, std::size_t);

template <class V, int MR, int NV>
struct Block {
  static void run(const Tile& t, std::size_t r0, std::size_t l0, std::size_t nl) {
    block<V, MR, NV>(t, r0, l0, nl);
  }
};
template <class V, int MR, int NV>
struct BlockT {
  static void run(const Tile& t, std::size_t r0, std::size_t l0, std::size_t nl) {
    block_t<V, MR>(t, r0, l0, nl);
  }
};

template <template <class, int, int> class Kind, class V, int NV, std::size_t... I>
constexpr std::array<BlockFn, sizeof...(I)> block_table(std::index_sequence<I...>) {
  return {&Kind<V, int(I) + 1, NV>::run...};
}

// Every block of the lanes l0 .. l0 + nl, MR rows at a time.
template <template <class, int, int> class Kind, class V, int MR, int NV>
void sweep(const Tile& t, std::size_t l0, std::size_t nl) {
  static constexpr auto table = block_table<Kind, V, NV>(std::make_index_sequence<MR>());
  std::size_t r0 = 0;
  for (; r0 + MR <= t.rows; r0 += MR) table[MR - 1](t, r0, l0, nl);
  if (r0 < t.rows) table[t.rows - r0 - 1](t, r0, l0, nl);
}

// A panel of nl lanes, at most V::PANEL vectors: as narrow as its lanes allow,
// with more rows per block where fewer vectors leave registers free.
template <class V, int NV = V::PANEL>
void sweep_panel(const Tile& t, std::size_t l0, std::size_t nl) {
  if constexpr (NV > 1) {
    if (nl <= V::W * (NV - 1)) return sweep_panel<V, NV - 1>(t, l0, nl);
  }
  sweep<Block, V, V::BLOCK_ROWS[NV], NV>(t, l0, nl);
}

#undef TENSOR_UNROLL

// Row r of the broadcast side, widened into `to` (k_outer * k_inner floats).
template <class V, class T>
void widen_row(const TileOf<T>& t, std::size_t r, float* to) {
  for (std::size_t ko = 0; ko < t.k_outer; ++ko) {
    const T* from = t.x + r * t.x_rs + ko * t.x_outer;
    std::size_t ki = 0;
    if (t.x_inner == 1)
      for (; ki + V::W <= t.k_inner; ki += V::W) V::store(to + ki, V::load(from + ki));
    for (; ki < t.k_inner; ++ki) to[ki] = widen(from[ki * t.x_inner]);
    to += t.k_inner;
  }
}

template <class V>
void f32_tiles(const Tile& t);

// A 16-bit weight against a few lanes (a frame or two through a linear
// layer): W of its rows lie in the vector lanes and each lane of the tile
// keeps one accumulator, so every load and conversion of the weight serves
// all lanes, where a broadcast would serve one. Each W x W block is loaded
// row by row and transposed in registers into its columns. Every sum runs
// over k in order, one fused multiply-add per step from 0, and is stored as
// the f32 blocks store theirs: the values are theirs.
// REQUIRES: k_outer == 1, x_inner == 1, out_rs == 1, lanes == L; rows
// r0 .. r0 + n, n <= W.
template <class V, int L, class T>
void row_lanes(const TileOf<T>& t, std::size_t r0, std::size_t n) {
  constexpr std::size_t W = V::W;
  typename V::F acc[L];
  for (int l = 0; l < L; ++l) acc[l] = V::zero();
  const std::size_t k = t.k_inner;
  const T* x = t.x + r0 * t.x_rs;
  for (std::size_t k0 = 0; k0 < k; k0 += W) {
    const std::size_t nk = std::min(W, k - k0);
    const typename V::M part = V::mask(nk);
    typename V::F cols[W];
    for (std::size_t i = 0; i < W; ++i) {
      const T* row = x + i * t.x_rs + k0;
      if (i >= n) {
        cols[i] = V::zero();
      } else if (nk == W) {
        // As an integer: the address may lie past the weight, where a
        // prefetch is harmless.
        __builtin_prefetch(
            reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(row) + ROW_PREFETCH), 0,
            3);
        cols[i] = V::load(row);
      } else {
        cols[i] = V::load(row, part);
      }
    }
    V::transpose(cols);
    const float* y = t.y + k0 * t.y_inner;
    if (nk == W) {
      // Unrolled, so that the columns stay in registers.
#pragma GCC unroll 16
      for (std::size_t j = 0; j < W; ++j)
#pragma GCC unroll 8
        for (int l = 0; l < L; ++l)
          acc[l] = V::fma(cols[j], V::broadcast(y + j * t.y_inner + l), acc[l]);
    } else {
      for (std::size_t j = 0; j < nk; ++j)
        for (int l = 0; l < L; ++l)
          acc[l] = V::fma(cols[j], V::broadcast(y + j * t.y_inner + l), acc[l]);
    }
  }
  const typename V::M rows = V::mask(n);
  for (int l = 0; l < L; ++l) store_scaled<V>(t.out + r0 + l * t.out_ls, rows, acc[l], t.beta);
}

// row_lanes over every row, for tiles of at most V::W / 2 lanes.
template <class V, class T, int L = 1>
void rows_in_lanes(const TileOf<T>& t) {
  if constexpr (L < int(V::W / 2)) {
    if (t.lanes > std::size_t(L)) return rows_in_lanes<V, T, L + 1>(t);
  }
  for (std::size_t r0 = 0; r0 < t.rows; r0 += V::W)
    row_lanes<V, L>(t, r0, std::min(V::W, t.rows - r0));
}

// A 16-bit broadcast side (a weight's rows) is widened STAGE_ROWS rows at a
// time into `stage`, and the f32 blocks run over those rows: converting each
// element as it is broadcast would cost more than its multiply-add, and again
// for every panel of lanes. The sums are the f32 blocks', in their order.
template <class V, class T>
void staged_tiles(const TileOf<T>& t, float* stage) {
  const std::size_t k = t.k_outer * t.k_inner;
  for (std::size_t r0 = 0; r0 < t.rows; r0 += STAGE_ROWS) {
    const std::size_t n = std::min(STAGE_ROWS, t.rows - r0);
    for (std::size_t r = 0; r < n; ++r) widen_row<V>(t, r0 + r, stage + r * k);
    // The next stage's rows come from memory while these are multiplied.
    if (t.x_inner == 1 && t.k_outer == 1 && r0 + n < t.rows) {
      const std::size_t next = std::min(STAGE_ROWS, t.rows - r0 - n);
      for (std::size_t r = 0; r < next; ++r) {
        const char* row = reinterpret_cast<const char*>(t.x + (r0 + n + r) * t.x_rs);
        for (std::size_t b = 0; b < k * sizeof(T); b += 64) __builtin_prefetch(row + b, 0, 2);
      }
    }
    f32_tiles<V>(Tile{n, t.lanes, t.k_outer, t.k_inner, stage, k, t.k_inner, 1, t.y, t.y_outer,
                      t.y_inner, t.out + r0 * t.out_rs, t.out_rs, t.out_ls, t.beta});
  }
}

template <class V>
void f32_tiles(const Tile& t) {
  constexpr std::size_t W = V::W;
  if (t.out_ls != 1) {
    // Rows a multiple of 4 KiB apart share one set of the 12-way L1 cache:
    // 16 of them would evict each other, 8 fit.
    const bool aliased = t.x_rs != 0 && (t.x_rs * sizeof(float)) % 4096 == 0;
    for (std::size_t l0 = 0; l0 < t.lanes; l0 += W) {
      const std::size_t nl = std::min(W, t.lanes - l0);
      if (aliased)
        sweep<BlockT, V, std::min<int>(8, W), 1>(t, l0, nl);
      else
        sweep<BlockT, V, W, 1>(t, l0, nl);
    }
    return;
  }
  constexpr std::size_t panel = W * V::PANEL;
  for (std::size_t l0 = 0; l0 < t.lanes; l0 += panel)
    sweep_panel<V>(t, l0, std::min(panel, t.lanes - l0));
}

}  // namespace

template <class V, class T>
void tiles_kernel(const TileOf<T>& t, float* stage) {
  if constexpr (std::is_same_v<T, float>) {
    f32_tiles<V>(t);
  } else if (t.lanes <= V::W / 2 && t.k_outer == 1 && t.x_inner == 1 && t.out_rs == 1) {
    rows_in_lanes<V>(t);
  } else {
    staged_tiles<V>(t, stage);
  }
}

}  // namespace tensor::detail

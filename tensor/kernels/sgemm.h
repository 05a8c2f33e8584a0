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
#include <utility>

#include "tensor/kernels.h"

namespace tensor::detail {
namespace {

#define TENSOR_UNROLL _Pragma("GCC unroll 32")

// Reduction steps ahead at which the broadcast side is prefetched.
constexpr std::size_t PREFETCH_STEPS = 96;

// A block is MR rows by NV vectors of lanes: MR * NV accumulators, NV vector
// loads and MR broadcasts per reduction step. Only the block's last vector
// may be partial (mask `last`).
template <class V, int MR, int NV, bool PREFETCH, class T>
inline void accumulate(const TileOf<T>& t, std::size_t r0, std::size_t l0, typename V::M last,
                       typename V::F (&acc)[MR][NV]) {
  TENSOR_UNROLL
  for (int r = 0; r < MR; ++r)
    TENSOR_UNROLL
    for (int v = 0; v < NV; ++v) acc[r][v] = V::zero();
  const std::size_t x_rs = t.x_rs;
  const T* xo = t.x + r0 * x_rs;
  const float* yo = t.y + l0;
  for (std::size_t ko = 0; ko < t.k_outer; ++ko) {
    const T* xk = xo;
    const float* yk = yo;
    for (std::size_t ki = 0; ki < t.k_inner; ++ki) {
      // A linear layer's weight rows (the broadcast side of transposed
      // blocks) come from L3 or memory, more streams at once than the
      // hardware prefetcher follows: fetch one row ahead per step, taking
      // the rows in turn.
      if (PREFETCH) __builtin_prefetch(reinterpret_cast<const char*>(xk) +
                         sizeof(T) * ((ki % MR) * x_rs + PREFETCH_STEPS * t.x_inner));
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
template <class V, int MR, int NV, class T>
void block(const TileOf<T>& t, std::size_t r0, std::size_t l0, std::size_t nl) {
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
template <class V, int MR, class T>
void block_t(const TileOf<T>& t, std::size_t r0, std::size_t l0, std::size_t nl) {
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

template <class T>
using BlockFn = void (*)(const TileOf<T>&, std::size_t, std::size_t, std::size_t);

template <class V, int MR, int NV, class T>
struct Block {
  static void run(const TileOf<T>& t, std::size_t r0, std::size_t l0, std::size_t nl) {
    block<V, MR, NV>(t, r0, l0, nl);
  }
};
template <class V, int MR, int NV, class T>
struct BlockT {
  static void run(const TileOf<T>& t, std::size_t r0, std::size_t l0, std::size_t nl) {
    block_t<V, MR>(t, r0, l0, nl);
  }
};

template <template <class, int, int, class> class Kind, class V, int NV, class T, std::size_t... I>
constexpr std::array<BlockFn<T>, sizeof...(I)> block_table(std::index_sequence<I...>) {
  return {&Kind<V, int(I) + 1, NV, T>::run...};
}

// Every block of the lanes l0 .. l0 + nl, MR rows at a time.
template <template <class, int, int, class> class Kind, class V, int MR, int NV, class T>
void sweep(const TileOf<T>& t, std::size_t l0, std::size_t nl) {
  static constexpr auto table = block_table<Kind, V, NV, T>(std::make_index_sequence<MR>());
  std::size_t r0 = 0;
  for (; r0 + MR <= t.rows; r0 += MR) table[MR - 1](t, r0, l0, nl);
  if (r0 < t.rows) table[t.rows - r0 - 1](t, r0, l0, nl);
}

// A panel of nl lanes, at most V::PANEL vectors: as narrow as its lanes allow,
// with more rows per block where fewer vectors leave registers free.
template <class V, class T, int NV = V::PANEL>
void sweep_panel(const TileOf<T>& t, std::size_t l0, std::size_t nl) {
  if constexpr (NV > 1) {
    if (nl <= V::W * (NV - 1)) return sweep_panel<V, T, NV - 1>(t, l0, nl);
  }
  sweep<Block, V, V::BLOCK_ROWS[NV], NV>(t, l0, nl);
}

#undef TENSOR_UNROLL

}  // namespace

template <class V, class T>
void tiles_kernel(const TileOf<T>& t) {
  constexpr std::size_t W = V::W;
  if (t.out_ls != 1) {
    // Rows a multiple of 4 KiB apart share one set of the 12-way L1 cache:
    // 16 of them would evict each other, 8 fit.
    const bool aliased = t.x_rs != 0 && (t.x_rs * sizeof(T)) % 4096 == 0;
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
    sweep_panel<V, T>(t, l0, std::min(panel, t.lanes - l0));
}

}  // namespace tensor::detail

// Internal: register-blocked products for the small and skinny shapes of the
// per-frame path, on the vector kernels of tensor/kernels/sgemm.h (AVX2+FMA
// and AVX-512).
//
// OpenBLAS copies both operands into packed panels before every product; for
// a product of 16 rows that copy costs about as much as the arithmetic. These
// kernels read the operands where they lie: one side is broadcast element by
// element (any strides), the other is read as vectors along rows whose
// elements are contiguous. The output is written row by row, or transposed
// when the vector side holds the output's rows.
//
// The reduction index may be split in two levels, k = (outer, inner), each
// with its own strides on both sides: a stride-1 convolution reads its input
// rows in place that way (outer = tap, inner = channel), with no column copy.
//
// The broadcast side may hold a 16-bit weight (F16 or BF16), which the
// kernels widen as they read it (a few rows at a time into a stage, or in
// registers when the tile has few lanes), every sum in the order of the f32
// kernels: the results are those of its f32 values.
//
// Thread-safety: no shared state apart from a per-thread packing buffer; a
// large product is split over the compute pool (parallel.h).
//
//   detail::Tile t{...};                       // or gemm() through products.cpp
//   if (detail::own_kernels()) detail::run_tiles(t);
#pragma once

#include <cstddef>

#include "tensor/blas.h"
#include "tensor/tensor.h"

namespace tensor::detail {

// out[r, l] = sum over (ko, ki) of x(r, ko, ki) * y(ko, ki, l) + beta * out[r, l]
// for r < rows, l < lanes, ko < k_outer, ki < k_inner, where
//   x(r, ko, ki) = x[r * x_rs + ko * x_outer + ki * x_inner]
//   y(ko, ki, l) = y[ko * y_outer + ki * y_inner + l]
//   out[r, l]    = out[r * out_rs + l * out_ls]
// REQUIRES: out_ls == 1 or out_rs == 1. With beta 0 the output is never read.
// x holds elements of T: float, F16 or BF16.
template <class T>
struct TileOf {
  std::size_t rows, lanes, k_outer, k_inner;
  const T* x;
  std::size_t x_rs, x_outer, x_inner;
  const float* y;
  std::size_t y_outer, y_inner;
  float* out;
  std::size_t out_rs, out_ls;
  float beta;
};
using Tile = TileOf<float>;

// True when the processor runs these kernels (AVX2+FMA at least); the
// callers keep their BLAS path for the scalar level.
bool own_kernels();

// True when a product of this size should use these kernels rather than
// OpenBLAS: any product with AVX-512 (the OpenBLAS build stops at AVX2), and
// small ones with AVX2, where packing dominates; large ones keep OpenBLAS's
// cache blocking there.
bool own_kernels_suit(std::size_t m, std::size_t n, std::size_t k);

// Runs t with the widest level isa() allows, split over the compute pool
// when it is large enough. REQUIRES: own_kernels().
template <class T>
void run_tiles(const TileOf<T>& t);

// C = A * B + beta * C (C row-major, row stride ldc) with these kernels:
// reads A and B in place when one of them has a layout they can use, else
// copies the smaller one first (a 16-bit B widened as it is copied).
// REQUIRES: own_kernels(), A.cols == B.rows.
template <class T>
Result<void> own_gemm(const Mat& a, const MatOf<T>& b, float* c, std::size_t ldc, float beta);

}  // namespace tensor::detail

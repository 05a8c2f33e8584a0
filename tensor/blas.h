// Internal: matrix products through OpenBLAS over strided matrices.
#pragma once

#include <cstddef>

#include "tensor/dtype.h"
#include "tensor/tensor.h"

namespace tensor::detail {

// A rows x cols matrix at p: element (i, j) is p[i * rs + j * cs]. The
// elements are floats, or for a weight F16 or BF16 (tensor/dtype.h).
template <class T>
struct MatOf {
  const T* p;
  std::size_t rows, cols, rs, cs;
};
using Mat = MatOf<float>;

// C = A * B + beta * C, where C is A.rows x B.cols with row stride ldc and
// column stride 1. REQUIRES: A.cols == B.rows. Uses the matrix-vector kernels
// of gemv.h when either side is a single row or column (sgemv when their
// strides do not fit), and no BLAS call when a dimension is 0. Other products
// use the kernels of sgemm.h where they suit (see own_kernels_suit), else
// sgemm. An operand whose strides BLAS cannot express is copied to a compact
// buffer first.
//
// B may hold 16-bit elements (T F16 or BF16): the kernels read them where
// they lie and widen them in registers; where a path has no such kernel
// (BLAS, a copy), B is widened first, laid out as it is. Each path is the
// one an f32 B takes, so the result is bit for bit that of B's f32 values.
template <class T>
Result<void> gemm(const Mat& a, const MatOf<T>& b, float* c, std::size_t ldc, float beta);

// The same product through OpenBLAS alone (sgemv or sgemm), whatever the
// shape: what this machine's BLAS gives, for the benchmarks to compare with.
Result<void> blas_gemm(const Mat& a, const Mat& b, float* c, std::size_t ldc, float beta);

}  // namespace tensor::detail

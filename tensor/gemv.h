// Internal: matrix-vector products, the whole cost of a linear layer on one
// row. Such a product reads every weight once and does one multiply-add per
// weight, so its speed is that of streaming the matrix from memory; the
// kernels keep several rows in flight with independent sums and split big
// matrices over the compute thread pool.
//
// Two orientations of a row-major matrix:
//   dot form:  y[i] = sum_k w[i * ldw + k] * x[k]       (rows of w against x)
//   axpy form: y[j] = sum_k x[k] * b[k * ldb + j]       (x weighting rows of b)
// With beta == 0, y is overwritten (its old values are never read, so fresh
// storage is fine); otherwise y = sum + beta * y. The matrix holds elements
// of T: float, or a 16-bit weight (F16, BF16) widened as it is read, which
// gives bit for bit the results of its f32 values.
//
// Thread-safety: none of these keeps shared state; call from any thread.
// The *_serial forms run on the calling thread alone (for callers that
// already split their work); the others may use the pool.
//
//   detail::gemv_dot(weight, in, out, in, x, y, 1, 0.0f);   // y = weight * x
#pragma once

#include <cstddef>

#include "tensor/blas.h"

namespace tensor::detail {

// REQUIRES: x holds k contiguous values; y[i * incy] for i < rows.
template <class T>
void gemv_dot(const T* w, std::size_t ldw, std::size_t rows, std::size_t k, const float* x,
              float* y, std::size_t incy, float beta);
template <class T>
void gemv_dot_serial(const T* w, std::size_t ldw, std::size_t rows, std::size_t k,
                     const float* x, float* y, std::size_t incy, float beta);

// REQUIRES: x[i * incx] for i < k; y holds cols contiguous values.
template <class T>
void gemv_axpy(const T* b, std::size_t ldb, std::size_t k, std::size_t cols, const float* x,
               std::size_t incx, float* y, float beta);
template <class T>
void gemv_axpy_serial(const T* b, std::size_t ldb, std::size_t k, std::size_t cols,
                      const float* x, std::size_t incx, float* y, float beta);

// C = A * B + beta * C as detail::gemm, for A with one row or B with one
// column, when an operand is laid out for one of the forms above (a 16-bit B
// that is the vector is widened into a buffer). Returns false, touching
// nothing, when neither form fits.
// REQUIRES: A.rows == 1 or B.cols == 1; no dimension is 0.
template <class T>
bool gemv_product(const Mat& a, const MatOf<T>& b, float* c, std::size_t ldc, float beta);

}  // namespace tensor::detail

// Internal: the hand-written kernels, as the operations call them.
//
// Each kernel is a template over the vector traits of tensor/simd.h, written
// once in tensor/kernels/*.h. Each vector level's compile unit
// (tensor/kernels/avx2.cpp, avx512.cpp) compiles every kernel below for its
// instruction set (tensor/kernels/instances.h lists them); the element-wise
// kernels are also compiled for the one-lane Scalar level, in
// tensor/kernels/scalar.cpp. The callers pick the level at run time with
// detail::isa() (tensor/cpu.h). Contracts: gemv.h (dot, axpy), sgemm.h
// (tiles), ops.h and rows.h (the element-wise functions, softmax, layer norm).
//
// Thread-safety: the kernels keep no state; call from any thread.
//
//   switch (detail::isa()) {
//     case Isa::avx512: return dot_kernel<Avx512, float>(w, ldw, rows, k, x, y, 1, 0.0f);
//     ...
#pragma once

#include <cstddef>

#include "tensor/sgemm.h"
#include "tensor/simd.h"

namespace tensor::detail {

// The products read their matrix (w, b, the Tile's x) as stored, of element
// type T: float, or F16 or BF16 widened in registers (tensor/dtype.h), with
// the same sums in the same order, so a 16-bit matrix gives bit for bit the
// results of the f32 matrix of equal values.

// y[i * incy] = w[i, :] . x (+ beta * y[i * incy]) for i < rows.
template <class V, class T>
void dot_kernel(const T* w, std::size_t ldw, std::size_t rows, std::size_t k, const float* x,
                float* y, std::size_t incy, float beta);
// y[j] = sum_i x[i * incx] * b[i, j] (+ beta * y[j]) for j < cols.
template <class V, class T>
void axpy_kernel(const T* b, std::size_t ldb, std::size_t k, std::size_t cols, const float* x,
                 std::size_t incx, float* y, float beta);

// The whole tile on the calling thread. A 16-bit tile of more than a few
// lanes is widened STAGE_ROWS rows at a time into `stage`, which holds
// STAGE_ROWS * k_outer * k_inner floats (a float tile needs none: nullptr).
inline constexpr std::size_t STAGE_ROWS = 16;
template <class V, class T>
void tiles_kernel(const TileOf<T>& t, float* stage);

// o[i] = op(x[i * xs]) and o[i] = op(a[i * sa], b[i * sb]) for i < n, with an
// operation of tensor/kernels/elementwise.h. o may be x, a or b itself.
template <class V, class Op>
void map_kernel(const Op& op, const float* x, std::size_t xs, float* o, std::size_t n);
template <class V, class Op>
void zip_kernel(const Op& op, const float* a, std::size_t sa, const float* b, std::size_t sb,
                float* o, std::size_t n);

// The compact row o[0..n) in place: softmax (an entry of -inf gets 0).
template <class V>
void softmax_kernel(float* o, std::size_t n);

// Mean and biased variance of a row.
struct RowMoments {
  float mean, var;
};
// The row's moments; o becomes o - mean.
template <class V>
RowMoments center_kernel(float* o, std::size_t n);
// o[i] = o[i] / std_dev * w[i * ws] (+ b[i * bs]); b may be null.
template <class V>
void layer_norm_finish_kernel(float* o, std::size_t n, float std_dev, const float* w,
                              std::size_t ws, const float* b, std::size_t bs);

}  // namespace tensor::detail

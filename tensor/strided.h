// Internal helpers of the tensor library: walking strided tensors row by row.
// Not part of the public interface.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "tensor/tensor.h"

namespace tensor::detail {

// Calls f(offsets, len, inner_strides) for every run along the last dimension
// of `shape`, where offsets[k] is the element offset of the run's first
// element in operand k (base[k] plus the strides of the outer indices) and
// inner_strides[k] the operand's stride along the last dimension. A rank-0
// shape is one run of length 1. Nothing is called when an extent is 0.
template <std::size_t N, class F>
void for_each_row(const Shape& shape, const std::array<const std::size_t*, N>& strides,
                  std::array<std::size_t, N> base, F&& f) {
  const std::size_t r = shape.size();
  for (std::size_t s : shape)
    if (s == 0) return;
  std::array<std::size_t, N> inner{};
  if (r == 0) {
    f(base, std::size_t{1}, inner);
    return;
  }
  for (std::size_t k = 0; k < N; ++k) inner[k] = strides[k][r - 1];
  const std::size_t len = shape[r - 1];
  // Outer indices; tensors of this library rarely exceed a handful of
  // dimensions, so the counter lives on the stack unless the rank is large.
  std::array<std::size_t, 8> small{};
  std::vector<std::size_t> large;
  std::size_t* idx = small.data();
  if (r - 1 > small.size()) {
    large.assign(r - 1, 0);
    idx = large.data();
  }
  std::array<std::size_t, N> offs = base;
  while (true) {
    f(offs, len, inner);
    std::size_t d = r - 1;
    while (d > 0) {
      --d;
      ++idx[d];
      for (std::size_t k = 0; k < N; ++k) offs[k] += strides[k][d];
      if (idx[d] < shape[d]) break;
      for (std::size_t k = 0; k < N; ++k) offs[k] -= strides[k][d] * shape[d];
      idx[d] = 0;
      if (d == 0) return;
    }
    if (r == 1) return;
  }
}

// Strides of `t` aligned to the broadcast output shape `out` (stride 0 for
// dimensions that t lacks or has as 1). REQUIRES: t broadcasts to out.
std::vector<std::size_t> broadcast_strides(const Tensor& t, const Shape& out);

// Copies the elements of `src` in row-major order to dst.
void copy_to(const Tensor& src, float* dst);

}  // namespace tensor::detail

// Internal: row kernels that one operation lends to another.
#pragma once

#include <cstddef>

namespace tensor::detail {

// Softmax of the compact row o[0..n) in place, as tensor::softmax computes
// each row (an entry of -inf gets 0).
void softmax_in_place(float* o, std::size_t n);

// p[i * stride] = p[i * stride] * mul + add for i < n, rounded as
// tensor::affine rounds (the product, then the sum).
void affine_in_place(float* p, std::size_t stride, std::size_t n, float mul, float add);

}  // namespace tensor::detail

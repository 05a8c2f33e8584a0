// The plain C++ level of the element-wise kernels: one lane per "vector", the
// f32 formulas in order, compiled for any x86-64 processor (or any other).
// The matrix-vector products have plain loops of their own (tensor/gemv.cpp);
// the register-blocked products have no plain level (OpenBLAS takes over).
#include "tensor/kernels.h"
#include "tensor/kernels/elementwise.h"
#include "tensor/kernels/functions.h"
#include "tensor/kernels/instances.h"

namespace tensor::detail {
TENSOR_ELEMENTWISE_KERNELS(Scalar)
}  // namespace tensor::detail

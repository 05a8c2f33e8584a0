// The AVX2 level: every vector kernel, compiled for AVX2 with FMA and F16C.
//
// The headers the kernels use come first, under the compiler's default target;
// the kernels (declarations included) and their instantiations follow under
// this level's, so that everything compiled for it, and only that, may use
// its instructions. Helpers have internal linkage or take the traits as a
// parameter, so no two levels share a compiled function.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "tensor/sgemm.h"
#include "tensor/simd.h"

#ifdef TENSOR_X86

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")

#include "tensor/kernels.h"
#include "tensor/kernels/elementwise.h"
#include "tensor/kernels/functions.h"
#include "tensor/kernels/gemv.h"
#include "tensor/kernels/instances.h"
#include "tensor/kernels/sgemm.h"

namespace tensor::detail {
TENSOR_PRODUCT_KERNELS(Avx2)
TENSOR_ELEMENTWISE_KERNELS(Avx2)
}  // namespace tensor::detail

#pragma GCC pop_options

#endif  // TENSOR_X86

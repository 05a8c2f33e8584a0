// Internal: the explicit instantiations of the kernels of tensor/kernels.h
// for one level's traits, written once for every level's compile unit:
//   TENSOR_PRODUCT_KERNELS(Avx2)       the matrix-vector and product kernels,
//                                      over f32, F16 and BF16 matrices
//   TENSOR_ELEMENTWISE_KERNELS(Avx2)   the element-wise and row kernels
// A unit expands them after the kernels' definitions, under its target.
#pragma once

// Emits explicit instantiations of dot_kernel, axpy_kernel and tiles_kernel for one level and one
// matrix element type. Each parameter list must match its kernel's declaration exactly; if a
// kernel's signature changes and this one does not, the line names no template and the unit fails
// to compile. The names are unqualified and use std::size_t, so a unit must expand it inside
// namespace tensor::detail with <cstddef> available.
#define TENSOR_PRODUCT_KERNELS_OF(Level, T)                                                   \
  template void dot_kernel<Level, T>(const T*, std::size_t, std::size_t, std::size_t,         \
                                     const float*, float*, std::size_t, float);              \
  template void axpy_kernel<Level, T>(const T*, std::size_t, std::size_t, std::size_t,        \
                                      const float*, std::size_t, float*, float);             \
  template void tiles_kernel<Level, T>(const TileOf<T>&, float*);

// For f32 matrices and for both 16-bit forms.
#define TENSOR_PRODUCT_KERNELS(Level)    \
  TENSOR_PRODUCT_KERNELS_OF(Level, float) \
  TENSOR_PRODUCT_KERNELS_OF(Level, F16)   \
  TENSOR_PRODUCT_KERNELS_OF(Level, BF16)

// One map kernel per operation type: the operation object, then input and output pointers, each
// followed by a size_t argument.
#define TENSOR_MAP_KERNEL(Level, Op) \
  template void map_kernel<Level, Op>(const Op&, const float*, std::size_t, float*, std::size_t);
// Like the map kernel, but with two inputs, each pointer followed by its own size_t argument.
#define TENSOR_ZIP_KERNEL(Level, Op)                                                           \
  template void zip_kernel<Level, Op>(const Op&, const float*, std::size_t, const float*,     \
                                      std::size_t, float*, std::size_t);

// Every Op named here must be a complete type where the macro is expanded, since each line
// instantiates a definition over it. scalar.cpp expands this list for Scalar, so an operation
// added here also needs a plain definition. The last three lines are the row kernels, which take
// no Op.
#define TENSOR_ELEMENTWISE_KERNELS(Level)                                                      \
  TENSOR_MAP_KERNEL(Level, Affine)                                                            \
  TENSOR_MAP_KERNEL(Level, Scale)                                                             \
  TENSOR_MAP_KERNEL(Level, AddScalar)                                                         \
  TENSOR_MAP_KERNEL(Level, Square)                                                            \
  TENSOR_MAP_KERNEL(Level, Rsqrt)                                                             \
  TENSOR_MAP_KERNEL(Level, Exp)                                                               \
  TENSOR_MAP_KERNEL(Level, Sigmoid)                                                           \
  TENSOR_MAP_KERNEL(Level, Silu)                                                              \
  TENSOR_MAP_KERNEL(Level, GeluTanh)                                                          \
  TENSOR_MAP_KERNEL(Level, Elu)                                                               \
  TENSOR_ZIP_KERNEL(Level, Add)                                                               \
  TENSOR_ZIP_KERNEL(Level, Sub)                                                               \
  TENSOR_ZIP_KERNEL(Level, Mul)                                                               \
  template void softmax_kernel<Level>(float*, std::size_t);                                   \
  template RowMoments center_kernel<Level>(float*, std::size_t);                              \
  template void layer_norm_finish_kernel<Level>(float*, std::size_t, float, const float*,     \
                                                std::size_t, const float*, std::size_t);

// A weight that products read: f32 values, or the F16 or BF16 values a
// weight file stored, kept in that 16-bit form.
//
// A generation step reads every weight of its products once per frame, at
// the speed memory delivers them; a 16-bit weight moves half the bytes and
// takes half the memory. The product kernels widen its elements in
// registers, which is exact, so a product over a 16-bit weight gives bit for
// bit the values of the same product over the f32 weight of equal values
// (see matmul_with_t in ops.h).
//
// Ownership: a Weight is a handle, cheap to copy; copies share the values,
// which are freed with the last handle. A 16-bit weight owns a compact
// row-major copy of its elements and refers to no file mapping.
// Thread-safety: read-only once made; any number of threads may read it.
//
//   Weight w = TRY(Weight::from_bytes(DType::F16, {out, in}, stored_bytes));
//   Tensor y = TRY(tensor::matmul_with_t(x, w));   // [.., M, in] -> [.., M, out]
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "tensor/dtype.h"
#include "tensor/tensor.h"

namespace tensor {

class Weight {
 public:
  // An f32 weight of shape [0].
  Weight() = default;
  // An f32 weight over these values (any shape and strides), shared.
  Weight(Tensor values);  // NOLINT: a tensor is an f32 weight as it stands

  // A weight of `shape` from the little-endian elements of `dtype` in
  // `bytes` (any alignment), copied: F32 into an f32 tensor, F16 and BF16
  // as they are. bytes.size() must be the shape's element count times the
  // dtype's size (else an error).
  static Result<Weight> from_bytes(DType dtype, Shape shape, std::span<const std::byte> bytes);

  DType dtype() const { return dtype_; }
  const Shape& shape() const { return dtype_ == DType::F32 ? f32_.shape() : shape_; }
  std::size_t rank() const { return shape().size(); }
  std::size_t numel() const { return dtype_ == DType::F32 ? f32_.numel() : count_; }

  // The values as f32: the tensor itself for an f32 weight, else a widened
  // compact copy.
  Result<Tensor> to_tensor() const;

  // REQUIRES: dtype() == DType::F32 (else Panic).
  const Tensor& f32() const;
  // The compact row-major elements. REQUIRES: dtype() == dtype_of<T>() for
  // T F16 or BF16 (else Panic).
  template <class T>
  const T* halves() const;

 private:
  DType dtype_ = DType::F32;
  Tensor f32_;
  // 16-bit weights: the elements (an array of F16 or BF16), their shape
  // and count.
  std::shared_ptr<const void> halves_;
  Shape shape_;
  std::size_t count_ = 0;
};

}  // namespace tensor

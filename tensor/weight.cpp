/*
 * Builds product weights from stored bytes and reads them back. from_bytes checks that the byte
 * count matches the shape and dtype. It then converts F32 bytes into an f32 tensor, and copies F16
 * and BF16 bytes into a shared array kept in that 16-bit form. to_tensor widens that array into a
 * new f32 tensor. f32() and halves() hand out the stored form only when the dtype matches, and
 * panic otherwise.
 */
#include "tensor/weight.h"

#include <cstring>

#include "tensor/safetensors.h"

namespace tensor {

using tavi_voice::failf;

namespace {

template <class T>
std::shared_ptr<const void> copy_halves(std::span<const std::byte> bytes, std::size_t count) {
  // The array is left uninitialised because memcpy fills all `count` elements. Copying byte-wise
  // lets the stored bytes have any alignment. The zero-count guard keeps a possibly null data
  // pointer away from memcpy.
  std::shared_ptr<T[]> halves = std::make_shared_for_overwrite<T[]>(count);
  if (count > 0) std::memcpy(halves.get(), bytes.data(), count * sizeof(T));
  return halves;
}

}  // namespace

Weight::Weight(Tensor values) : f32_(std::move(values)) {}

Result<Weight> Weight::from_bytes(DType dtype, Shape shape, std::span<const std::byte> bytes) {
  const std::size_t count = TRY(element_count(shape));
  std::size_t size;
  // The byte count must equal count × element size exactly. For example, a [2, 3] F16 weight needs
  // 6 × 2 = 12 bytes, and 11 or 13 bytes is an error. The overflow test rejects shapes whose byte
  // size would wrap.
  if (__builtin_mul_overflow(count, dtype_size(dtype), &size) || size != bytes.size())
    return failf("{} bytes do not hold a weight of shape {} and dtype {}", bytes.size(),
                 shape_to_string(shape), dtype_name(dtype));
  Weight w;
  w.dtype_ = dtype;
  switch (dtype) {
    case DType::F32: {
      // For F32 the shape lives in the tensor, which is why this case returns before shape_ and
      // count_ are set. shape() and numel() read f32_ for this dtype.
      Tensor values = TRY(Tensor::uninitialized(std::move(shape)));
      TRY(convert_to_f32(dtype, bytes, std::span<float>(values.mutable_data(), count)));
      w.f32_ = std::move(values);
      return w;
    }
    // The shared_ptr<T[]> converts to shared_ptr<const void> and still frees the array with its
    // own array deleter.
    case DType::F16: w.halves_ = copy_halves<F16>(bytes, count); break;
    case DType::BF16: w.halves_ = copy_halves<BF16>(bytes, count); break;
  }
  w.shape_ = std::move(shape);
  w.count_ = count;
  return w;
}

Result<Tensor> Weight::to_tensor() const {
  if (dtype_ == DType::F32) return f32_;
  Tensor out = TRY(Tensor::uninitialized(shape_));
  const auto* bytes = static_cast<const std::byte*>(halves_.get());
  // The byte length cannot overflow here, because from_bytes already checked count_ × dtype size.
  TRY(convert_to_f32(dtype_, {bytes, count_ * dtype_size(dtype_)},
                     std::span<float>(out.mutable_data(), count_)));
  return out;
}

const Tensor& Weight::f32() const {
  if (dtype_ != DType::F32)
    tavi_voice::panic(fmt::format("the f32 values of a weight of dtype {}", dtype_name(dtype_)));
  return f32_;
}

template <class T>
const T* Weight::halves() const {
  if (dtype_ != dtype_of<T>())
    tavi_voice::panic(fmt::format("the {} elements of a weight of dtype {}",
                                  dtype_name(dtype_of<T>()), dtype_name(dtype_)));
  return static_cast<const T*>(halves_.get());
}

// The template body lives in this file, so only these two element types are instantiated for
// callers.
template const F16* Weight::halves<F16>() const;
template const BF16* Weight::halves<BF16>() const;

}  // namespace tensor

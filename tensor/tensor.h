// The CPU tensor: f32 values over shared storage, with a shape, strides and
// an offset.
//
// Ownership: a Tensor is a handle. Copying it is cheap and shares the storage;
// views (narrow, transpose, reshape of compact data, squeeze, unsqueeze,
// broadcast_as) share it too. Every other operation returns a tensor over new,
// compact storage. The storage is freed with its last handle; large blocks
// go to a bounded cache that serves the next tensors of their size (see
// block_cache.h), so a steady per-frame path faults in no new pages.
//
// Thread-safety: a tensor is read-only except through slice_set and
// scale_add_, which write into the storage in place; any number of threads
// may read tensors at once as long as no thread writes storage they share.
// Operations keep no global scratch, so they may run on many threads at once.
// Products run on the compute threads: OpenBLAS's pool for matrix products,
// the library's own pool for single-row products and attention; both sizes
// are set once through set_num_threads.
//
// Every shape, index and offset is checked: a bad one is an error, never an
// access outside a buffer. Zero-length dimensions are allowed everywhere.
//
//   Tensor x = TRY(Tensor::from_vec({1, 2, 3, 4, 5, 6}, {2, 3}));
//   Tensor row = TRY(x.narrow(0, 1, 1));           // [1, 3], shares x's storage
//   std::vector<float> v = TRY(row.transpose(0, 1)).to_vec();   // {4, 5, 6}
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace tensor {

// The tensor library's error value: a message with its chain of causes; an
// I/O failure carries its kind (tavi_voice::ErrorKind other than Other).
using TensorError = tavi_voice::Error;
template <typename T = void>
using Result = tavi_voice::Result<T>;

using Shape = std::vector<std::size_t>;

// "[2, 1, 125, 16, 64]".
std::string shape_to_string(std::span<const std::size_t> shape);

// Number of elements of a shape; an error when the product overflows.
Result<std::size_t> element_count(std::span<const std::size_t> shape);

class Tensor {
 public:
  // An empty one-dimensional tensor of shape [0].
  Tensor();

  // Creation. Each allocates new compact storage.
  static Result<Tensor> zeros(Shape shape);
  static Result<Tensor> full(Shape shape, float value);
  // REQUIRES: values.size() equals the shape's element count (else an error).
  static Result<Tensor> from_vec(std::vector<float> values, Shape shape);
  // New compact storage whose values are unspecified: for operations that
  // write every element.
  static Result<Tensor> uninitialized(Shape shape);

  const Shape& shape() const { return shape_; }
  // Element strides, one per dimension; 0 for a broadcast dimension.
  const std::vector<std::size_t>& strides() const { return strides_; }
  std::size_t offset() const { return offset_; }
  std::size_t rank() const { return shape_.size(); }
  std::size_t numel() const;
  // Size of dimension d; "dim out of range" when d >= rank().
  Result<std::size_t> dim(std::size_t d) const;
  // The sizes of a tensor of rank N: `auto [b, t, c] = TRY(x.dims<3>());`.
  // "unexpected number of dims" when the rank is not N.
  template <std::size_t N>
  Result<std::array<std::size_t, N>> dims() const {
    TRY(check_rank(N));
    std::array<std::size_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = shape_[i];
    return out;
  }
  // "unexpected number of dims: expected N, got R with shape [...]" unless
  // rank() == n.
  Result<void> check_rank(std::size_t n) const;
  // True when the elements lie in row-major order without gaps (the strides
  // of size-1 dimensions do not matter).
  bool is_contiguous() const;
  // True when this handle shares its storage with `other`.
  bool shares_storage(const Tensor& other) const { return storage_ == other.storage_; }

  // Pointer to the element at index (0, ..., 0); address the others through
  // strides(). Valid while a handle to the storage lives.
  const float* data() const;
  // As data(), for kernels that write into a tensor they just created.
  float* mutable_data();

  // All elements in row-major order.
  std::vector<float> to_vec() const;

  // ---- Views (share the storage, copy nothing) ----

  // Elements start .. start+len-1 of dimension d.
  Result<Tensor> narrow(std::size_t d, std::size_t start, std::size_t len) const;
  // Swaps dimensions d0 and d1.
  Result<Tensor> transpose(std::size_t d0, std::size_t d1) const;
  // Same elements in row-major order under another shape of equal element
  // count. A view when the data is compact; otherwise a compact copy first.
  Result<Tensor> reshape(Shape shape) const;
  // Removes dimension d, which must have size 1.
  Result<Tensor> squeeze(std::size_t d) const;
  // Inserts a dimension of size 1 before dimension d (d <= rank()).
  Result<Tensor> unsqueeze(std::size_t d) const;
  // Broadcasts to `shape`, aligning dimensions from the right: each existing
  // dimension must equal the target's or be 1 (stride 0 then).
  Result<Tensor> broadcast_as(Shape shape) const;

  // ---- Copies ----

  // A compact tensor with these values: this handle itself when already
  // compact over the whole of its storage, else a new copy.
  Result<Tensor> contiguous() const;
  // A new compact copy that shares nothing.
  Result<Tensor> copy() const;

  // Writes `src` into this tensor's storage at `offset` along dimension d:
  // this[..., offset + i, ...] = src[..., i, ...]. src must have this rank and
  // the same sizes in every other dimension, and offset + src.dim(d) must not
  // exceed this->dim(d). Writes through to every view of the storage.
  // REQUIRES: this tensor has no broadcast (stride 0) dimension of size > 1.
  Result<void> slice_set(const Tensor& src, std::size_t d, std::size_t offset);

  // Multiplies every element by `mul`, then adds `add`, in place.
  Result<void> scale_add_(float mul, float add);

 private:
  struct Storage;
  Tensor(std::shared_ptr<Storage> storage, Shape shape, std::vector<std::size_t> strides,
         std::size_t offset);
  static std::vector<std::size_t> compact_strides(const Shape& shape);

  std::shared_ptr<Storage> storage_;
  Shape shape_;
  std::vector<std::size_t> strides_;
  std::size_t offset_ = 0;
};

// Concatenation along dimension d: every tensor has the same rank and the same
// sizes in every other dimension. At least one tensor.
Result<Tensor> cat(std::span<const Tensor> tensors, std::size_t d);
inline Result<Tensor> cat(std::initializer_list<Tensor> tensors, std::size_t d) {
  return cat(std::span<const Tensor>(tensors.begin(), tensors.size()), d);
}

// Entries ids[0], ids[1], ... of dimension d (rows when d = 0), in that order;
// an id out of range is an error.
Result<Tensor> index_select(const Tensor& x, std::span<const std::uint32_t> ids, std::size_t d = 0);
Result<Tensor> index_select(const Tensor& x, std::span<const std::int64_t> ids, std::size_t d = 0);

// Hands the freed storage blocks that the library keeps for the next tensors
// of their size back to the allocator. Model loading calls it when it is
// done: the blocks its temporaries left are not the sizes the per-frame path
// asks for, and would stay resident. Safe from any thread.
void release_cached_blocks();

// The number of compute threads that products use, the calling thread
// included: OpenBLAS's and the library's own pool. Called once at start-up;
// n >= 1.
void set_num_threads(int n);
int num_threads();

}  // namespace tensor

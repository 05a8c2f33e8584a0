/*
 * Implements the tensor handle, whose storage is shared through a shared_ptr. Views build a new
 * shape, strides and offset over the same storage, while copies and in-place writes walk the
 * elements one row at a time with detail::for_each_row. Creation checks the element count for
 * overflow, then either takes a block from detail::acquire_block or adopts a caller's vector.
 * Storage hands its block back to release_block when the last handle goes. cat and index_select
 * allocate an uninitialized output and fill it slice by slice through slice_set, so together their
 * slices cover every output element.
 */
#include "tensor/tensor.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

#include <cblas.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tensor/block_cache.h"
#include "tensor/parallel.h"
#include "tensor/rows.h"
#include "tensor/strided.h"

namespace tensor {

using tavi_voice::fail;
using tavi_voice::failf;

// Holds the elements either in a block from acquire_block or in an adopted vector; ptr points at
// whichever one holds them. Copying is deleted because the destructor releases block, and a second
// owner would release it twice.
struct Tensor::Storage {
  Storage() = default;
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  ~Storage() {
    if (block) detail::release_block(block, size);
  }

  float* block = nullptr;  // from detail::acquire_block, or null
  std::vector<float> vec;
  // Null for storage of zero elements; data() and mutable_data() test it so an empty tensor yields
  // null rather than null plus an offset.
  float* ptr = nullptr;
  std::size_t size = 0;
};

std::string shape_to_string(std::span<const std::size_t> shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

Result<std::size_t> element_count(std::span<const std::size_t> shape) {
  std::size_t n = 1;
  for (std::size_t s : shape) {
    // __builtin_mul_overflow stores the wrapped product in n and returns true on overflow. A zero
    // extent makes n 0, and every later product stays 0, so [0, huge] is 0 elements, not an error.
    if (__builtin_mul_overflow(n, s, &n))
      return failf("shape {} has too many elements", shape_to_string(shape));
  }
  return n;
}

// Storage has a null ptr and size 0, so data() returns null and numel() is 0.
Tensor::Tensor() : storage_(std::make_shared<Storage>()), shape_{0}, strides_{1}, offset_(0) {}

Tensor::Tensor(std::shared_ptr<Storage> storage, Shape shape, std::vector<std::size_t> strides,
               std::size_t offset)
    : storage_(std::move(storage)),
      shape_(std::move(shape)),
      strides_(std::move(strides)),
      offset_(offset) {}

std::vector<std::size_t> Tensor::compact_strides(const Shape& shape) {
  std::vector<std::size_t> strides(shape.size());
  std::size_t s = 1;
  // Walks from the last dimension outward, multiplying the running stride by each extent: [2, 3,
  // 4] gives [12, 4, 1]. A zero extent zeroes every stride to its left: [3, 0] gives [0, 1].
  for (std::size_t i = shape.size(); i-- > 0;) {
    strides[i] = s;
    s *= shape[i];
  }
  return strides;
}

Result<Tensor> Tensor::uninitialized(Shape shape) {
  std::size_t n = TRY(element_count(shape));
  // Keeps the byte size n * sizeof(float) within ptrdiff_t, so pointer arithmetic over the block
  // stays defined.
  if (n > std::size_t(PTRDIFF_MAX) / sizeof(float))
    return failf("cannot allocate a tensor of shape {}", shape_to_string(shape));
  auto storage = std::make_shared<Storage>();
  // For zero elements no block is requested; ptr stays null and size 0, which full's fill_n and
  // the destructor both accept.
  if (n > 0) {
    storage->block = detail::acquire_block(n);
    if (!storage->block)
      return failf("cannot allocate a tensor of shape {}", shape_to_string(shape));
    storage->ptr = storage->block;
    storage->size = n;
  }
  auto strides = compact_strides(shape);
  return Tensor(std::move(storage), std::move(shape), std::move(strides), 0);
}

Result<Tensor> Tensor::zeros(Shape shape) { return full(std::move(shape), 0.0f); }

Result<Tensor> Tensor::full(Shape shape, float value) {
  Tensor t = TRY(uninitialized(std::move(shape)));
  std::fill_n(t.storage_->ptr, t.storage_->size, value);
  return t;
}

Result<Tensor> Tensor::from_vec(std::vector<float> values, Shape shape) {
  std::size_t n = TRY(element_count(shape));
  if (n != values.size())
    return failf("from_vec: {} values do not fill shape {}", values.size(), shape_to_string(shape));
  auto storage = std::make_shared<Storage>();
  storage->vec = std::move(values);
  storage->ptr = storage->vec.data();
  storage->size = n;
  auto strides = compact_strides(shape);
  return Tensor(std::move(storage), std::move(shape), std::move(strides), 0);
}

std::size_t Tensor::numel() const {
  std::size_t n = 1;
  for (std::size_t s : shape_) n *= s;  // bounded by the storage: cannot overflow
  return n;
}

Result<std::size_t> Tensor::dim(std::size_t d) const {
  if (d >= shape_.size())
    return failf("dim out of range: dimension {} of a tensor of shape {}", d,
                 shape_to_string(shape_));
  return shape_[d];
}

Result<void> Tensor::check_rank(std::size_t n) const {
  if (rank() != n)
    return failf("unexpected number of dims: expected {}, got {} with shape {}", n, rank(),
                 shape_to_string(shape_));
  return {};
}

// Scans from the last dimension, tracking the stride a row-major layout would need. Size-1
// dimensions are skipped, and any zero extent means no elements at all. Shape [2, 3] with strides
// [1, 2] fails at once: the last stride is 2, not 1.
bool Tensor::is_contiguous() const {
  std::size_t expected = 1;
  for (std::size_t i = shape_.size(); i-- > 0;) {
    if (shape_[i] == 0) return true;
    if (shape_[i] != 1 && strides_[i] != expected) return false;
    expected *= shape_[i];
  }
  return true;
}

const float* Tensor::data() const { return storage_->ptr ? storage_->ptr + offset_ : nullptr; }
float* Tensor::mutable_data() { return storage_->ptr ? storage_->ptr + offset_ : nullptr; }

std::vector<float> Tensor::to_vec() const {
  std::vector<float> out(numel());
  detail::copy_to(*this, out.data());
  return out;
}

namespace {

Result<void> check_dim(const Tensor& t, std::size_t d) {
  if (d >= t.rank())
    return failf("dim out of range: dimension {} of a tensor of shape {}", d,
                 shape_to_string(t.shape()));
  return {};
}

}  // namespace

Result<Tensor> Tensor::narrow(std::size_t d, std::size_t start, std::size_t len) const {
  TRY(check_dim(*this, d));
  std::size_t end;
  if (__builtin_add_overflow(start, len, &end) || end > shape_[d])
    return failf("narrow: {}..{} is out of range for dimension {} of shape {}", start,
                 start + len, d, shape_to_string(shape_));
  Shape shape = shape_;
  shape[d] = len;
  // An empty slice keeps the old offset, so start may equal the extent without moving the offset
  // past the data.
  std::size_t offset = offset_ + (len == 0 ? 0 : start * strides_[d]);
  return Tensor(storage_, std::move(shape), strides_, offset);
}

Result<Tensor> Tensor::transpose(std::size_t d0, std::size_t d1) const {
  TRY(check_dim(*this, d0));
  TRY(check_dim(*this, d1));
  Shape shape = shape_;
  auto strides = strides_;
  std::swap(shape[d0], shape[d1]);
  std::swap(strides[d0], strides[d1]);
  return Tensor(storage_, std::move(shape), std::move(strides), offset_);
}

Result<Tensor> Tensor::reshape(Shape shape) const {
  std::size_t n = TRY(element_count(shape));
  if (n != numel())
    return failf("cannot reshape a tensor of shape {} into {}", shape_to_string(shape_),
                 shape_to_string(shape));
  // The copy is compact, so the recursive call takes the view path and does not recurse again.
  if (!is_contiguous()) {
    Tensor c = TRY(copy());
    return c.reshape(std::move(shape));
  }
  auto strides = compact_strides(shape);
  return Tensor(storage_, std::move(shape), std::move(strides), offset_);
}

Result<Tensor> Tensor::squeeze(std::size_t d) const {
  TRY(check_dim(*this, d));
  if (shape_[d] != 1)
    return failf("cannot squeeze dimension {} of shape {}: its size is not 1", d,
                 shape_to_string(shape_));
  Shape shape = shape_;
  auto strides = strides_;
  shape.erase(shape.begin() + d);
  strides.erase(strides.begin() + d);
  return Tensor(storage_, std::move(shape), std::move(strides), offset_);
}

Result<Tensor> Tensor::unsqueeze(std::size_t d) const {
  if (d > rank())
    return failf("dim out of range: cannot insert dimension {} into shape {}", d,
                 shape_to_string(shape_));
  Shape shape = shape_;
  auto strides = strides_;
  // The new size-1 dimension gets the stride row-major order would give it. For shape [2, 3] with
  // strides [3, 1], unsqueeze(1) gives [2, 1, 3] with strides [3, 3, 1]; inserting at rank() gives
  // stride 1.
  std::size_t stride = d < rank() ? strides_[d] * shape_[d] : 1;
  shape.insert(shape.begin() + d, 1);
  strides.insert(strides.begin() + d, stride);
  return Tensor(storage_, std::move(shape), std::move(strides), offset_);
}

Result<Tensor> Tensor::broadcast_as(Shape shape) const {
  if (shape.size() < rank())
    return failf("cannot broadcast shape {} to {}", shape_to_string(shape_), shape_to_string(shape));
  // Only rejects a target shape whose element count overflows; leading dimensions that this tensor
  // lacks keep stride 0 from the initialization.
  TRY(element_count(shape));
  std::vector<std::size_t> strides(shape.size(), 0);
  std::size_t lead = shape.size() - rank();
  for (std::size_t i = 0; i < rank(); ++i) {
    std::size_t target = shape[lead + i];
    if (shape_[i] == target) {
      strides[lead + i] = strides_[i];
    } else if (shape_[i] == 1) {
      strides[lead + i] = 0;
    } else {
      return failf("cannot broadcast shape {} to {}", shape_to_string(shape_),
                   shape_to_string(shape));
    }
  }
  return Tensor(storage_, std::move(shape), std::move(strides), offset_);
}

Result<Tensor> Tensor::contiguous() const {
  // Returns this handle only when it spans its whole storage from offset 0; a compact narrowed
  // view is still copied, so the result never keeps unrelated elements alive.
  if (is_contiguous() && offset_ == 0 && numel() == storage_->size) return *this;
  return copy();
}

Result<Tensor> Tensor::copy() const {
  Tensor out = TRY(uninitialized(shape_));
  detail::copy_to(*this, out.mutable_data());
  return out;
}

Result<void> Tensor::slice_set(const Tensor& src, std::size_t d, std::size_t offset) {
  TRY(check_dim(*this, d));
  if (src.rank() != rank())
    return failf("slice_set: source of shape {} does not match target of shape {}",
                 shape_to_string(src.shape()), shape_to_string(shape_));
  for (std::size_t i = 0; i < rank(); ++i) {
    if (i != d && src.shape()[i] != shape_[i])
      return failf("slice_set: source of shape {} does not match target of shape {}",
                   shape_to_string(src.shape()), shape_to_string(shape_));
  }
  std::size_t end;
  if (__builtin_add_overflow(offset, src.shape()[d], &end) || end > shape_[d])
    return failf(
        "slice_set: target dimension {} of size {} is too small for a source of size {} at "
        "offset {}",
        d, shape_[d], src.shape()[d], offset);
  // Nothing to write is never an error: the compact strides of an empty
  // shape can be 0 and would read as a broadcast view.
  if (src.numel() == 0) return {};
  // A stride-0 dimension longer than 1 maps several target elements onto one storage element, so
  // writing it would be ambiguous.
  for (std::size_t i = 0; i < rank(); ++i) {
    if (strides_[i] == 0 && shape_[i] > 1) return fail("slice_set: cannot write into a broadcast view");
  }
  // This view selects exactly the target region; its offsets already include offset_.
  Tensor target = TRY(narrow(d, offset, src.shape()[d]));
  // The source may share this storage; copy it out first when it does.
  Tensor source = src;
  // When src shares this storage, its elements could be overwritten before they are read, so they
  // are copied out first.
  if (src.shares_storage(*this)) source = TRY(src.copy());
  // The storage base, not data(), because target's offsets from for_each_row already contain
  // target.offset_. The source side instead starts at base 0 from source.data(), which already
  // includes the source offset.
  float* dst = storage_->ptr;
  const float* s = source.data();
  detail::for_each_row<2>(target.shape_, {target.strides_.data(), source.strides_.data()},
                          {target.offset_, 0},
                          [&](const std::array<std::size_t, 2>& o, std::size_t len,
                              const std::array<std::size_t, 2>& st) {
                            float* dp = dst + o[0];
                            const float* sp = s + o[1];
                            // Both rows are unit-stride, so one memcpy replaces the strided loop.
                            if (st[0] == 1 && st[1] == 1) {
                              std::memcpy(dp, sp, len * sizeof(float));
                            } else {
                              for (std::size_t i = 0; i < len; ++i) dp[i * st[0]] = sp[i * st[1]];
                            }
                          });
  return {};
}

Result<void> Tensor::scale_add_(float mul, float add) {
  // Empty tensors need no check or write, and their compact strides may be 0, as in slice_set.
  if (numel() == 0) return {};
  for (std::size_t i = 0; i < rank(); ++i) {
    if (strides_[i] == 0 && shape_[i] > 1) return fail("scale_add_: cannot write into a broadcast view");
  }
  float* base = storage_->ptr;
  detail::for_each_row<1>(shape_, {strides_.data()}, {offset_},
                          [&](const std::array<std::size_t, 1>& o, std::size_t len,
                              const std::array<std::size_t, 1>& st) {
                            detail::affine_in_place(base + o[0], st[0], len, mul, add);
                          });
  return {};
}

Result<Tensor> cat(std::span<const Tensor> tensors, std::size_t d) {
  if (tensors.empty()) return fail("cat: no tensors to concatenate");
  const Tensor& first = tensors[0];
  TRY(check_dim(first, d));
  Shape shape = first.shape();
  std::size_t total = 0;
  for (const Tensor& t : tensors) {
    bool same = t.rank() == first.rank();
    for (std::size_t i = 0; same && i < t.rank(); ++i)
      same = i == d || t.shape()[i] == first.shape()[i];
    if (!same)
      return failf("cat: shape mismatch along dimension {}: {} and {}", d,
                   shape_to_string(first.shape()), shape_to_string(t.shape()));
    // Sums the extents along d with an overflow check, so the output shape cannot wrap around.
    if (__builtin_add_overflow(total, t.shape()[d], &total))
      return fail("cat: the result is too large");
  }
  shape[d] = total;
  Tensor out = TRY(Tensor::uninitialized(shape));
  std::size_t at = 0;
  for (const Tensor& t : tensors) {
    // Each tensor lands at the running offset at, so the slices are consecutive and fill out
    // completely; empty inputs add 0 and write nothing.
    TRY(out.slice_set(t, d, at));
    at += t.shape()[d];
  }
  return out;
}

namespace {

template <typename Id>
Result<Tensor> index_select_impl(const Tensor& x, std::span<const Id> ids, std::size_t d) {
  TRY(check_dim(x, d));
  const std::size_t n = x.shape()[d];
  // Every id is checked before allocating the output. A negative signed id is rejected before the
  // cast to uint64_t, which would otherwise turn it into a huge value.
  for (Id id : ids) {
    bool negative = false;
    if constexpr (std::is_signed_v<Id>) negative = id < 0;
    if (negative || std::uint64_t(id) >= n)
      return failf("index_select: index {} is out of range for dimension {} of shape {}", id, d,
                   shape_to_string(x.shape()));
  }
  Shape shape = x.shape();
  shape[d] = ids.size();
  Tensor out = TRY(Tensor::uninitialized(shape));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Each id becomes a one-element-wide view that is written to position i. Duplicate ids are
    // allowed, and an empty ids span gives extent 0 along d.
    Tensor row = TRY(x.narrow(d, std::size_t(ids[i]), 1));
    TRY(out.slice_set(row, d, i));
  }
  return out;
}

}  // namespace

Result<Tensor> index_select(const Tensor& x, std::span<const std::uint32_t> ids, std::size_t d) {
  return index_select_impl(x, ids, d);
}
Result<Tensor> index_select(const Tensor& x, std::span<const std::int64_t> ids, std::size_t d) {
  return index_select_impl(x, ids, d);
}

void release_cached_blocks() { detail::release_cached_blocks(); }

void set_num_threads(int n) {
  // OpenBLAS gets at least one thread; the library's own pool receives n as passed.
  openblas_set_num_threads(std::max(n, 1));
  detail::set_pool_threads(n);
}
int num_threads() { return detail::pool_threads(); }

namespace detail {

std::vector<std::size_t> broadcast_strides(const Tensor& t, const Shape& out) {
  // Dimensions missing from t on the left keep stride 0.
  std::vector<std::size_t> strides(out.size(), 0);
  std::size_t lead = out.size() - t.rank();
  for (std::size_t i = 0; i < t.rank(); ++i)
    strides[lead + i] = t.shape()[i] == out[lead + i] ? t.strides()[i] : 0;
  return strides;
}

// Each row is written at at, which advances by the row length, so rows land back to back in
// row-major order. For src of shape [3, 2] with strides [1, 3], the rows start at 0, 1 and 2, each
// with stride 3, giving elements 0, 3, 1, 4, 2, 5.
void copy_to(const Tensor& src, float* dst) {
  const float* s = src.data();
  std::size_t at = 0;
  // The base offset is 0 because s already comes from data(), which adds src's offset.
  for_each_row<1>(src.shape(), {src.strides().data()}, {0},
                  [&](const std::array<std::size_t, 1>& o, std::size_t len,
                      const std::array<std::size_t, 1>& st) {
                    if (st[0] == 1) {
                      std::memcpy(dst + at, s + o[0], len * sizeof(float));
                    } else {
                      for (std::size_t i = 0; i < len; ++i) dst[at + i] = s[o[0] + i * st[0]];
                    }
                    at += len;
                  });
}

}  // namespace detail

}  // namespace tensor

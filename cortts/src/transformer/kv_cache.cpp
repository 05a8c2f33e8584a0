/*
 * Implements per-layer key/value caches in two forms. `Preallocated` writes new positions into
 * fixed [batch, capacity, heads, head_dim] buffers and returns the filled prefix along axis 1.
 * `Windowed` keeps [batch, heads, capacity, head_dim] buffers with a held range [start_, start_ +
 * held_) on axis 2; it regrows or compacts as chunks arrive, and `trim_to_context` drops the
 * oldest held positions. `LayerKvCache` forwards to whichever form it holds. Its `append_*` and
 * trim calls stop through `ensure` when the form does not match.
 */
#include "cortts/src/transformer/kv_cache.h"

#include <algorithm>
#include <cstring>

namespace cortts {

using tavi_voice::fail;
using tavi_voice::failf;

Result<LayerKvCache::Preallocated> LayerKvCache::Preallocated::zeros(std::size_t batch,
                                                                     std::size_t capacity,
                                                                     std::size_t kv_heads,
                                                                     std::size_t head_dim) {
  Tensor k = TRY(Tensor::zeros({batch, capacity, kv_heads, head_dim}));
  Tensor v = TRY(Tensor::zeros({batch, capacity, kv_heads, head_dim}));
  return Preallocated(std::move(k), std::move(v), 0);
}

Result<LayerKvCache::Preallocated> LayerKvCache::Preallocated::from_buffers(
    Tensor k, Tensor v, std::size_t filled_len) {
  // Both buffers must be rank 4 and of identical shape; axis 1 is the capacity.
  if (k.rank() != 4 || k.shape() != v.shape()) {
    return failf("a key/value cache needs two buffers of one shape [batch, capacity, heads, "
                 "head_dim], got {} and {}",
                 tensor::shape_to_string(k.shape()), tensor::shape_to_string(v.shape()));
  }
  if (filled_len > k.shape()[1]) {
    return failf("a key/value cache of {} positions cannot hold {} filled positions",
                 k.shape()[1], filled_len);
  }
  // Writes go through the buffers in place: each needs compact storage of its own.
  k = TRY(k.contiguous());
  v = TRY(v.contiguous());
  // If keys and values share storage, values are copied so a write to one cannot overwrite the
  // other.
  if (k.shares_storage(v)) v = TRY(v.copy());
  return Preallocated(std::move(k), std::move(v), filled_len);
}

Result<LayerKvCache::Preallocated> LayerKvCache::Preallocated::with_capacity(
    std::size_t capacity) const {
  // Shrinking below the filled length would lose positions, so it fails.
  if (capacity < filled_len_) {
    return failf("a key/value cache of {} positions cannot hold {} filled positions", capacity,
                 filled_len_);
  }
  const tensor::Shape& s = k_.shape();
  // The new buffers start as zeros; only the filled prefix is copied over, at the same positions.
  Preallocated copy = TRY(zeros(s[0], capacity, s[2], s[3]));
  if (filled_len_ > 0) {
    TRY(copy.k_.slice_set(TRY(k_.narrow(1, 0, filled_len_)), 1, 0));
    TRY(copy.v_.slice_set(TRY(v_.narrow(1, 0, filled_len_)), 1, 0));
  }
  copy.filled_len_ = filled_len_;
  return copy;
}

Result<std::pair<Tensor, Tensor>> LayerKvCache::Preallocated::append(const Tensor& k_new,
                                                                     const Tensor& v_new) {
  // The new positions are written at `filled_len_` along axis 1, then the filled length grows by
  // t.
  std::size_t t = TRY(k_new.dim(1));
  TRY(k_.slice_set(k_new, 1, filled_len_));
  TRY(v_.slice_set(v_new, 1, filled_len_));
  filled_len_ += t;
  // Returns all filled positions so far, not just the new ones.
  Tensor keys = TRY(k_.narrow(1, 0, filled_len_));
  Tensor values = TRY(v_.narrow(1, 0, filled_len_));
  return std::pair{std::move(keys), std::move(values)};
}

Result<Tensor> LayerKvCache::Windowed::held_view(const Tensor& buffer) const {
  // Before the first append the buffers are not rank 4 and are returned as they are.
  if (buffer.rank() != 4) return buffer;
  return buffer.narrow(2, start_, held_);
}

namespace {

// Moves positions from .. from + n - 1 of every (batch, head) block of a
// compact [batch, heads, capacity, head_dim] buffer to the block's front.
void move_to_front(Tensor& buffer, std::size_t from, std::size_t n) {
  // Each (batch, head) block is capacity·head_dim floats. With from 6, n 4 and head_dim 64, the
  // move copies 256 floats from offset 384 to the block start. `memmove` is used because the
  // ranges may overlap.
  const tensor::Shape& s = buffer.shape();
  const std::size_t block = s[2] * s[3], len = n * s[3];
  float* p = buffer.mutable_data();
  for (std::size_t i = 0; i < s[0] * s[1]; ++i) {
    float* at = p + i * block;
    std::memmove(at, at + from * s[3], len * sizeof(float));
  }
}

// A buffer [batch, heads, capacity, head_dim] holding src's positions at its
// front.
Result<Tensor> buffer_with(const Tensor& src, std::size_t capacity) {
  const tensor::Shape& s = src.shape();
  // Only the first `src` positions are written; the rest of the capacity stays uninitialized until
  // appended.
  Tensor buffer = TRY(Tensor::uninitialized({s[0], s[1], capacity, s[3]}));
  TRY(buffer.slice_set(src, 2, 0));
  return buffer;
}

}  // namespace

Result<std::pair<Tensor, Tensor>> LayerKvCache::Windowed::append(const Tensor& k_new,
                                                                 const Tensor& v_new) {
  if (k_new.rank() != 4 || v_new.shape() != k_new.shape()) {
    return failf("a windowed cache takes keys and values of one shape [batch, heads, t, head_dim], "
                 "got {} and {}",
                 tensor::shape_to_string(k_new.shape()), tensor::shape_to_string(v_new.shape()));
  }
  const tensor::Shape& s = k_new.shape();
  const bool allocated = k_.rank() == 4;
  // Only the position axis may differ from the existing buffers.
  if (allocated && (s[0] != k_.shape()[0] || s[1] != k_.shape()[1] || s[3] != k_.shape()[3])) {
    return failf("a windowed cache of keys {} cannot take keys of shape {}",
                 tensor::shape_to_string(k_.shape()), tensor::shape_to_string(s));
  }
  const std::size_t t = s[2];
  std::size_t need;
  if (__builtin_add_overflow(held_, t, &need)) return fail("a windowed cache overflows");
  const std::size_t capacity = allocated ? k_.shape()[2] : 0;
  // Example: context 250, nothing held, a 10-position chunk. `need` is 10 and `window` is 260, so
  // `want` is 520.
  if (!allocated || need > capacity) {
    // Room for the held window, this chunk and as much again, so that
    // compaction below runs at most once every few steps.
    std::size_t window, want;
    if (__builtin_add_overflow(context_, t, &window) ||
        __builtin_mul_overflow(std::max(need, window), std::size_t{2}, &want)) {
      return fail("a windowed cache overflows");
    }
    // A zero-length chunk into an unallocated cache with context 0 still gets a one-position
    // buffer.
    want = std::max<std::size_t>(want, 1);
    Tensor k = TRY(Tensor::uninitialized({s[0], s[1], want, s[3]}));
    Tensor v = TRY(Tensor::uninitialized({s[0], s[1], want, s[3]}));
    // The held range is copied to the front of the new buffers, so `start_` resets to 0.
    if (held_ > 0) {
      TRY(k.slice_set(TRY(keys()), 2, 0));
      TRY(v.slice_set(TRY(values()), 2, 0));
    }
    k_ = std::move(k);
    v_ = std::move(v);
    start_ = 0;
  } else if (start_ + need > capacity) {
    move_to_front(k_, start_, held_);
    move_to_front(v_, start_, held_);
    start_ = 0;
  }
  if (t > 0) {
    TRY(k_.slice_set(k_new, 2, start_ + held_));
    TRY(v_.slice_set(v_new, 2, start_ + held_));
  }
  held_ = need;
  // `positions_` counts every position ever appended, while `held_` counts only those still held.
  positions_ += t;
  return std::pair{TRY(keys()), TRY(values())};
}

void LayerKvCache::Windowed::trim_to_context() {
  // Example: held 260 with context 250 advances `start_` by 10 and holds 250. No data moves; the
  // next append may compact.
  if (held_ <= context_) return;
  start_ += held_ - context_;
  held_ = context_;
}

// The copy has the same context, position count and capacity, but holds only the held range,
// placed at the front of fresh buffers.
Result<LayerKvCache::Windowed> LayerKvCache::Windowed::clone() const {
  Windowed copy(context_);
  copy.positions_ = positions_;
  if (k_.rank() == 4) {
    copy.k_ = TRY(buffer_with(TRY(keys()), k_.shape()[2]));
    copy.v_ = TRY(buffer_with(TRY(values()), v_.shape()[2]));
    copy.held_ = held_;
  }
  return copy;
}

// A preallocated cache reports its filled length; a windowed one reports all positions appended,
// including trimmed ones.
std::size_t LayerKvCache::position() const {
  if (const auto* p = preallocated()) return p->filled_len();
  return windowed()->positions();
}

Result<LayerKvCache> LayerKvCache::clone() const {
  if (const auto* p = preallocated()) return LayerKvCache(TRY(p->clone()));
  return LayerKvCache(TRY(windowed()->clone()));
}

Result<std::pair<Tensor, Tensor>> LayerKvCache::append_preallocated(const Tensor& k_new,
                                                                    const Tensor& v_new) {
  auto* p = preallocated();
  tavi_voice::ensure(p != nullptr, "append_preallocated on a windowed cache");
  return p->append(k_new, v_new);
}

Result<std::pair<Tensor, Tensor>> LayerKvCache::append_windowed(const Tensor& k_new,
                                                                const Tensor& v_new) {
  auto* w = windowed();
  tavi_voice::ensure(w != nullptr, "append_windowed on a preallocated cache");
  return w->append(k_new, v_new);
}

void LayerKvCache::trim_to_context() {
  auto* w = windowed();
  tavi_voice::ensure(w != nullptr, "trim_to_context on a preallocated cache");
  w->trim_to_context();
}

// Clones each layer's cache in order; the first failure fails the whole copy.
Result<std::vector<LayerKvCache>> clone_caches(const std::vector<LayerKvCache>& caches) {
  std::vector<LayerKvCache> out;
  out.reserve(caches.size());
  for (const LayerKvCache& cache : caches) out.push_back(TRY(cache.clone()));
  return out;
}

}  // namespace cortts

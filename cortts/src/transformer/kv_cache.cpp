#include "cortts/src/transformer/kv_cache.h"

#include <array>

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
  if (k.shares_storage(v)) v = TRY(v.copy());
  return Preallocated(std::move(k), std::move(v), filled_len);
}

Result<LayerKvCache::Preallocated> LayerKvCache::Preallocated::with_capacity(
    std::size_t capacity) const {
  if (capacity < filled_len_) {
    return failf("a key/value cache of {} positions cannot hold {} filled positions", capacity,
                 filled_len_);
  }
  const tensor::Shape& s = k_.shape();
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
  std::size_t t = TRY(k_new.dim(1));
  TRY(k_.slice_set(k_new, 1, filled_len_));
  TRY(v_.slice_set(v_new, 1, filled_len_));
  filled_len_ += t;
  Tensor keys = TRY(k_.narrow(1, 0, filled_len_));
  Tensor values = TRY(v_.narrow(1, 0, filled_len_));
  return std::pair{std::move(keys), std::move(values)};
}

Result<std::pair<Tensor, Tensor>> LayerKvCache::Windowed::append(const Tensor& k_new,
                                                                 const Tensor& v_new) {
  std::size_t t = TRY(k_new.dim(2));
  Tensor keys = k_new;
  Tensor values = v_new;
  if (k && v) {
    keys = TRY(tensor::cat(std::array{*k, k_new}, 2));
    values = TRY(tensor::cat(std::array{*v, v_new}, 2));
  }
  k = keys;
  v = values;
  positions += t;
  return std::pair{std::move(keys), std::move(values)};
}

Result<void> LayerKvCache::Windowed::trim_to_context() {
  if (!k || !v) return {};
  std::size_t held = TRY(k->dim(2));
  if (held <= context) return {};
  Tensor keys = TRY(TRY(k->narrow(2, held - context, context)).contiguous());
  Tensor values = TRY(TRY(v->narrow(2, held - context, context)).contiguous());
  k = std::move(keys);
  v = std::move(values);
  return {};
}

std::size_t LayerKvCache::position() const {
  if (const auto* p = preallocated()) return p->filled_len();
  return windowed()->positions;
}

Result<LayerKvCache> LayerKvCache::clone() const {
  if (const auto* p = preallocated()) return LayerKvCache(TRY(p->clone()));
  return LayerKvCache(*windowed());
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

Result<void> LayerKvCache::trim_to_context() {
  auto* w = windowed();
  tavi_voice::ensure(w != nullptr, "trim_to_context on a preallocated cache");
  return w->trim_to_context();
}

Result<std::vector<LayerKvCache>> clone_caches(const std::vector<LayerKvCache>& caches) {
  std::vector<LayerKvCache> out;
  out.reserve(caches.size());
  for (const LayerKvCache& cache : caches) out.push_back(TRY(cache.clone()));
  return out;
}

}  // namespace cortts

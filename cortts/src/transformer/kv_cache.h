// LayerKvCache: one transformer layer's attention memory, in one of two forms.
//
// - Preallocated (flow language model, grouped attention): key and value
//   buffers [batch, capacity, kv_heads, head_dim] written in place, position
//   after position, and a filled length. Time is dimension 1.
// - Windowed (codec transformers): the keys and values of the last positions,
//   [batch, heads, T, head_dim], written in place into buffers with room
//   for the next steps and cut back to the context after each step, and the
//   count of positions seen. Time is dimension 2.
//
// Ownership: a cache list (one per layer, in layer order) is the whole
// streaming state of a transformer and belongs to its caller. A preallocated
// cache of either form is written in place, so it owns its buffers alone:
// LayerKvCache is move-only, and clone() / Preallocated::with_capacity() give
// copies with buffers of their own. A voice state shared between syntheses is
// therefore only ever copied from; appends to a copy never show up in it.
// Thread-safety: a cache belongs to one computation at a time; no locks.
//
//   auto caches = TRY(transformer.make_caches(1, 256));
//   TRY(transformer.forward(prompt, caches));             // filled_len = prompt length
//   auto working = TRY(clone_caches(caches));             // independent buffers
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "tensor/tensor.h"

namespace cortts {

struct TransformerLayer;  // streaming_transformer.h

using tensor::Result;
using tensor::Tensor;

class LayerKvCache {
 public:
  class Preallocated {
   public:
    // Zero-filled buffers [batch, capacity, kv_heads, head_dim], filled_len 0.
    static Result<Preallocated> zeros(std::size_t batch, std::size_t capacity,
                                      std::size_t kv_heads, std::size_t head_dim);
    // Takes over two buffers of which positions 0 .. filled_len - 1 hold data
    // (a stored voice state, say). The buffers must be four-dimensional, of one
    // shape, with filled_len <= capacity, and shared with nothing else that
    // writes or is written to.
    static Result<Preallocated> from_buffers(Tensor k, Tensor v, std::size_t filled_len);

    Preallocated(Preallocated&&) = default;
    Preallocated& operator=(Preallocated&&) = default;
    Preallocated(const Preallocated&) = delete;
    Preallocated& operator=(const Preallocated&) = delete;

    const Tensor& k() const { return k_; }
    const Tensor& v() const { return v_; }
    std::size_t filled_len() const { return filled_len_; }
    std::size_t capacity() const { return k_.shape()[1]; }

    // A copy with new buffers of `capacity` positions holding this cache's
    // filled positions, and the same filled length.
    // REQUIRES: capacity >= filled_len().
    Result<Preallocated> with_capacity(std::size_t capacity) const;
    // A copy with new buffers of the same capacity.
    Result<Preallocated> clone() const { return with_capacity(capacity()); }

    // Writes k_new and v_new [batch, t, kv_heads, head_dim] at filled_len and
    // returns the filled prefixes of both buffers as views (no copy). Without
    // room for t more positions this fails and nothing changes.
    Result<std::pair<Tensor, Tensor>> append(const Tensor& k_new, const Tensor& v_new);

   private:
    Preallocated(Tensor k, Tensor v, std::size_t filled_len)
        : k_(std::move(k)), v_(std::move(v)), filled_len_(filled_len) {}

    Tensor k_;  // [batch, capacity, kv_heads, head_dim]
    Tensor v_;  // laid out like k_
    std::size_t filled_len_ = 0;
  };

  class Windowed {
   public:
    // An empty window that keeps `context` positions between steps.
    explicit Windowed(std::size_t context) : context_(context) {}

    Windowed(Windowed&&) = default;
    Windowed& operator=(Windowed&&) = default;
    Windowed(const Windowed&) = delete;
    Windowed& operator=(const Windowed&) = delete;

    std::size_t context() const { return context_; }
    // Positions appended since the cache was made.
    std::size_t positions() const { return positions_; }
    // Positions held now, oldest first.
    std::size_t held() const { return held_; }
    // The held keys and values, [batch, heads, held, head_dim]: views into
    // the cache's buffers, valid until the next append. Empty ([0]) when
    // nothing was appended yet.
    Result<Tensor> keys() const { return held_view(k_); }
    Result<Tensor> values() const { return held_view(v_); }

    // Writes k_new and v_new [batch, heads, t, head_dim] after the held
    // positions and returns every key and value now held (views, as keys()).
    // On failure nothing is stored.
    Result<std::pair<Tensor, Tensor>> append(const Tensor& k_new, const Tensor& v_new);
    // Drops all but the last `context` held positions (nothing is copied);
    // positions() is unchanged.
    void trim_to_context();

    // A copy with buffers of its own holding the same positions.
    Result<Windowed> clone() const;

   private:
    Result<Tensor> held_view(const Tensor& buffer) const;

    // [batch, heads, capacity, head_dim], compact; empty ([0]) until the first
    // append. Positions start_ .. start_ + held_ - 1 are held; the room behind
    // them takes the next appends, and when it runs out the held positions
    // move to the front (once per several steps, so the copy costs less than
    // the appends it makes room for).
    Tensor k_;
    Tensor v_;  // laid out like k_
    std::size_t start_ = 0;
    std::size_t held_ = 0;
    std::size_t context_ = 0;
    std::size_t positions_ = 0;
  };

  // A fresh cache of the form the layer's attention needs: an empty window
  // (batch and capacity unused), or zeroed buffers [batch, capacity, kv_heads,
  // head_dim]. Defined with the transformer.
  static Result<LayerKvCache> new_for_layer(const TransformerLayer& layer, std::size_t batch,
                                            std::size_t capacity);

  LayerKvCache(Preallocated cache) : form_(std::move(cache)) {}
  LayerKvCache(Windowed cache) : form_(std::move(cache)) {}
  LayerKvCache(LayerKvCache&&) = default;
  LayerKvCache& operator=(LayerKvCache&&) = default;
  LayerKvCache(const LayerKvCache&) = delete;
  LayerKvCache& operator=(const LayerKvCache&) = delete;

  Preallocated* preallocated() { return std::get_if<Preallocated>(&form_); }
  const Preallocated* preallocated() const { return std::get_if<Preallocated>(&form_); }
  Windowed* windowed() { return std::get_if<Windowed>(&form_); }
  const Windowed* windowed() const { return std::get_if<Windowed>(&form_); }

  // The rotary position offset of the next step: filled_len or positions.
  std::size_t position() const;

  // A copy with buffers of its own.
  Result<LayerKvCache> clone() const;

  // Operations of the streaming transformer's layers, by form.
  // REQUIRES: the cache has the named form (a Panic otherwise).
  Result<std::pair<Tensor, Tensor>> append_preallocated(const Tensor& k_new, const Tensor& v_new);
  Result<std::pair<Tensor, Tensor>> append_windowed(const Tensor& k_new, const Tensor& v_new);
  void trim_to_context();

 private:
  std::variant<Preallocated, Windowed> form_;
};

// clone() of every cache of a list, in order.
Result<std::vector<LayerKvCache>> clone_caches(const std::vector<LayerKvCache>& caches);

}  // namespace cortts

/*
 * Implements a pre-norm transformer whose layers attend through per-layer caches of either
 * attention form. StreamingTransformer::forward builds one mask and one table of rotary angles
 * from the first cache's state, then feeds the activations through each layer with its own cache.
 * Each layer normalizes, attends (grouped attention over preallocated buffers, or windowed
 * attention over a trimmed window), scales and adds the residual, then does the same around a
 * feed-forward block. load() checks the head counts and widths before reading any weights, and
 * make_caches() builds a cache list matching the layers in order.
 */
#include "cortts/src/transformer/streaming_transformer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace cortts {

using tavi_voice::ensure;
using tavi_voice::fail;
using tavi_voice::failf;

namespace {

constexpr float NEG_INF = -std::numeric_limits<float>::infinity();

// The call's mask, from the state of the first cache before the call.
Result<std::optional<Tensor>> build_mask(const std::vector<LayerKvCache>& caches, std::size_t t) {
  // A single new query may see every cached position: a causal row of length f + 1 has no masked
  // column, and after trimming a window holds at most context positions, so its row is fully open
  // too. The mask comes from the first cache only, so all caches must be at the same point.
  if (t == 1 || caches.empty()) return std::optional<Tensor>();
  if (const auto* p = caches[0].preallocated()) {
    return std::optional<Tensor>(TRY(causal_mask(p->filled_len(), t)));
  }
  const auto* w = caches[0].windowed();
  return std::optional<Tensor>(TRY(windowed_mask(w->held(), w->context(), t)));
}

// Softmax(q kT * scale + mask) v over head-major q [b, H, t, hd], keys and
// values [b, H, F, hd]; any strides.
Result<Tensor> masked_attention(const Tensor& q, const Tensor& keys, const Tensor& values,
                                float scale, const std::optional<Tensor>& mask) {
  // Scores have shape [b, H, t, F]; the mask broadcasts over them before softmax normalizes each
  // query row.
  Tensor s = TRY(tensor::matmul_with_t(q, keys));
  // s is the product's own storage: scale and mask it in place (adding 0
  // after the scale leaves every product as scale() would round it).
  TRY(s.scale_add_(scale, 0.0f));
  if (mask) TRY(tensor::add_into(s, *mask));
  Tensor p = TRY(tensor::softmax(s));
  return tensor::matmul(p, values);
}

// For head_dim 64 the scale is 1 / 8 = 0.125.
float attention_scale(std::size_t head_dim) {
  return 1.0f / ::sqrtf(static_cast<float>(head_dim));
}

Result<Tensor> grouped_attention(const GroupedAttention& attn, const Tensor& h,
                                 const RopeTables& tables, LayerKvCache::Preallocated& cache,
                                 const std::optional<Tensor>& mask) {
  const std::size_t b = h.shape()[0], t = h.shape()[1];
  const std::size_t width = attn.attn_width, heads = attn.heads, kv = attn.kv_heads;
  ensure(heads > 0 && kv > 0, "grouped attention without heads");
  // Assumes width is a multiple of heads, which load() checks.
  const std::size_t hd = width / heads;

  // q, k and v are views into the projection [b, t, heads + 2 * kv, hd].
  Tensor qkv = TRY(TRY(attn.in_proj.forward(h)).reshape({b, t, heads + 2 * kv, hd}));
  Tensor q = TRY(qkv.narrow(2, 0, heads));
  Tensor k = TRY(qkv.narrow(2, heads, kv));
  Tensor v = TRY(qkv.narrow(2, heads + kv, kv));
  auto [q_rot, k_rot] = TRY(apply_rope(tables, q, k));
  // The rotated keys go into the cache; keys and values come back covering filled_len + t
  // positions, all earlier steps included.
  auto [keys, values] = TRY(cache.append(k_rot, v));
  const float scale = attention_scale(hd);

  Tensor o;
  if (t == 1) {
    // One new position: attend straight over the cache views. sdpa_decode maps
    // query head j to key/value head j / (heads / kv) itself, so nothing is
    // repeated or copied.
    o = TRY(tensor::sdpa_decode(q_rot, keys, values, scale, mask));
  } else {
    // For several new positions each key/value head is copied heads / kv times, so query head j
    // lines up with head j / rep, the same mapping sdpa_decode uses.
    keys = TRY(repeat_kv(keys, heads, kv));
    values = TRY(repeat_kv(values, heads, kv));
    Tensor qt = TRY(q_rot.transpose(1, 2));
    Tensor kt = TRY(keys.transpose(1, 2));
    Tensor vt = TRY(values.transpose(1, 2));
    o = TRY(masked_attention(qt, kt, vt, scale, mask));
    // Back to time-major rows so out_proj sees [b, t, width].
    o = TRY(TRY(o.transpose(1, 2)).reshape({b, t, width}));
  }
  return attn.out_proj.forward(o);
}

Result<Tensor> windowed_attention(const WindowedAttention& attn, const Tensor& h,
                                  const RopeTables& tables, LayerKvCache& cache,
                                  const std::optional<Tensor>& mask) {
  const std::size_t b = h.shape()[0], t = h.shape()[1];
  const std::size_t width = attn.attn_width, heads = attn.heads;
  ensure(heads > 0, "windowed attention without heads");
  const std::size_t hd = width / heads;

  // q, k and v stay views into the projection, head-major [b, heads, t, hd]:
  // the rotation reads them where they lie, and the cache copies v in.
  Tensor qkv = TRY(TRY(attn.in_proj.forward(h)).reshape({b, t, 3, heads, hd}));
  auto part = [&](std::size_t i) -> Result<Tensor> {
    // Takes part i of q/k/v and turns [b, t, heads, hd] into head-major [b, heads, t, hd].
    return TRY(TRY(qkv.narrow(2, i, 1)).squeeze(2)).transpose(1, 2);
  };
  const Tensor q = TRY(tensor::rope_i(TRY(part(0)), tables.cos, tables.sin));
  const Tensor k = TRY(tensor::rope_i(TRY(part(1)), tables.cos, tables.sin));

  auto [keys, values] = TRY(cache.append_windowed(k, TRY(part(2))));
  Tensor o = TRY(masked_attention(q, keys, values, attention_scale(hd), mask));
  // Trimming must follow the attention: the mask was built for held + t columns, and the trim only
  // keeps the last context positions for the next call.
  cache.trim_to_context();
  o = TRY(TRY(o.transpose(1, 2)).reshape({b, t, width}));
  return attn.out_proj.forward(o);
}

}  // namespace

// Query i sits at absolute position f + i and may see columns 0 .. f + i. With f = 2, t = 2 there
// are 4 columns: row 0 masks column 3, row 1 masks none.
Result<Tensor> causal_mask(std::size_t f, std::size_t t) {
  std::size_t cols = f + t;
  std::vector<float> mask(t * cols, 0.0f);
  for (std::size_t i = 0; i < t; ++i) {
    for (std::size_t j = f + i + 1; j < cols; ++j) mask[i * cols + j] = NEG_INF;
  }
  return Tensor::from_vec(std::move(mask), {t, cols});
}

// Query i may see itself and up to context positions before it. With w = 3, context = 2, t = 2
// there are 5 columns: row 0 opens columns 1..3, row 1 opens 2..4. The [1, 1, t, cols] shape
// broadcasts over batch and heads.
Result<Tensor> windowed_mask(std::size_t w, std::size_t context, std::size_t t) {
  std::size_t cols = w + t;
  std::vector<float> mask(t * cols, NEG_INF);
  for (std::size_t i = 0; i < t; ++i) {
    std::size_t last = w + i;
    std::size_t first = last > context ? last - context : 0;
    for (std::size_t j = first; j <= last; ++j) mask[i * cols + j] = 0.0f;
  }
  return Tensor::from_vec(std::move(mask), {1, 1, t, cols});
}

// The frequency of pair i is max_period^(-i / half), and row j's angle uses absolute position p0 +
// j. With head_dim 4 and max_period 10000 the frequencies are 1 and 0.01.
Result<RopeTables> rope_tables(std::size_t head_dim, float max_period, std::size_t p0,
                               std::size_t t) {
  const std::size_t half = head_dim / 2;
  std::vector<float> inv(half);
  for (std::size_t i = 0; i < half; ++i) {
    inv[i] = 1.0f / ::powf(max_period, static_cast<float>(i) / static_cast<float>(half));
  }
  std::vector<float> cos(t * half), sin(t * half);
  for (std::size_t j = 0; j < t; ++j) {
    const float pos = static_cast<float>(p0 + j);
    for (std::size_t i = 0; i < half; ++i) {
      const float angle = inv[i] * pos;
      cos[j * half + i] = ::cosf(angle);
      sin[j * half + i] = ::sinf(angle);
    }
  }
  Tensor c = TRY(Tensor::from_vec(std::move(cos), {t, half}));
  Tensor s = TRY(Tensor::from_vec(std::move(sin), {t, half}));
  return RopeTables{std::move(c), std::move(s)};
}

Result<std::pair<Tensor, Tensor>> apply_rope(const RopeTables& tables, const Tensor& q,
                                             const Tensor& k) {
  // The rotation reads and writes head-major [b, h, t, hd]; going there and
  // back is a pair of transposed views.
  Tensor qr = TRY(tensor::rope_i(TRY(q.transpose(1, 2)), tables.cos, tables.sin));
  Tensor kr = TRY(tensor::rope_i(TRY(k.transpose(1, 2)), tables.cos, tables.sin));
  // Hands back time-major views, matching what the preallocated cache stores.
  return std::pair{TRY(qr.transpose(1, 2)), TRY(kr.transpose(1, 2))};
}

// Each kv head is repeated rep times next to itself along dimension 2, so head k fills slots k *
// rep .. k * rep + rep - 1. When rep is 1, x itself comes back with no copy.
Result<Tensor> repeat_kv(const Tensor& x, std::size_t heads, std::size_t kv_heads) {
  ensure(kv_heads > 0, "repeat_kv without key/value heads");
  const std::size_t rep = heads / kv_heads;
  if (rep == 1) return x;
  if (x.rank() != 4) return failf("keys of shape {}", tensor::shape_to_string(x.shape()));
  const tensor::Shape& s = x.shape();
  const std::size_t b = s[0], len = s[1], k = s[2], hd = s[3];
  Tensor r = TRY(TRY(x.contiguous()).reshape({b, len, k, 1, hd}));
  r = TRY(TRY(r.broadcast_as({b, len, k, rep, hd})).contiguous());
  return r.reshape({b, len, k * rep, hd});
}

Result<Tensor> TransformerLayer::forward(const Tensor& x, const RopeTables& tables,
                                         LayerKvCache& cache,
                                         const std::optional<Tensor>& mask) const {
  Tensor h = TRY(norm1.forward(x));
  const auto* grouped = std::get_if<GroupedAttention>(&self_attn);
  const auto* windowed = std::get_if<WindowedAttention>(&self_attn);
  // A layer and its cache must have matching forms; a mismatch fails before any cache is written.
  if ((grouped && !cache.preallocated()) || (windowed && !cache.windowed())) {
    return fail("attention kind and state type mismatch");
  }
  TRY(h.check_rank(3));
  Tensor a;
  if (grouped) {
    a = TRY(grouped_attention(*grouped, h, tables, *cache.preallocated(), mask));
  } else {
    a = TRY(windowed_attention(*windowed, h, tables, cache, mask));
  }
  // a and f below are the output projections' own new storage: scale them
  // and add the residuals in place.
  if (layer_scale_1) TRY(tensor::mul_into(a, *layer_scale_1));
  // Residual: a is now x + scaled attention and serves as the feed-forward block's input and skip
  // path.
  TRY(tensor::add_into(a, x));
  const Tensor& x1 = a;

  Tensor f = TRY(linear1.forward(TRY(norm2.forward(x1))));
  // Uses the activation form set on this layer (erf unless set_gelu changed it).
  f = TRY(cortts::gelu(f, gelu));
  f = TRY(linear2.forward(f));
  if (layer_scale_2) TRY(tensor::mul_into(f, *layer_scale_2));
  TRY(tensor::add_into(f, x1));
  return f;
}

// Windowed caches ignore batch and capacity; grouped layers get zeroed buffers sized for kv_heads
// heads of attn_width / heads values each.
Result<LayerKvCache> LayerKvCache::new_for_layer(const TransformerLayer& layer,
                                                 std::size_t batch, std::size_t capacity) {
  if (const auto* w = std::get_if<WindowedAttention>(&layer.self_attn)) {
    return LayerKvCache(Windowed(w->context));
  }
  const auto& g = std::get<GroupedAttention>(layer.self_attn);
  ensure(g.heads > 0, "grouped attention without heads");
  return LayerKvCache(
      TRY(Preallocated::zeros(batch, capacity, g.kv_heads, g.attn_width / g.heads)));
}

// Flow LM layers use grouped attention with an optional narrower attention width and fewer
// key/value heads, and no layer scale.
TransformerParams TransformerParams::flow_lm(const FlowLMConfig& lm) {
  return {.d_model = lm.d_model,
          .num_heads = lm.num_heads,
          .num_layers = lm.num_layers,
          .dim_feedforward = lm.dim_feedforward,
          .max_period = lm.max_period,
          .layer_scale = false,
          .grouped = true,
          .attn_dim = lm.attn_dim,
          .num_kv_heads = lm.num_kv_heads};
}

// Codec layers use windowed attention with layer scale and may not set attn_dim or num_kv_heads.
TransformerParams TransformerParams::codec(const MimiConfig& codec) {
  return {.d_model = codec.transformer_d_model,
          .num_heads = codec.transformer_num_heads,
          .num_layers = codec.transformer_num_layers,
          .dim_feedforward = codec.transformer_dim_feedforward,
          .max_period = codec.transformer_max_period,
          .layer_scale = true,
          .grouped = false,
          .context = codec.transformer_context};
}

Result<StreamingTransformer> StreamingTransformer::load(const WeightSource& source,
                                                        const TransformerParams& params) {
  const std::optional<std::size_t>& attn_dim = params.attn_dim;
  const std::optional<std::size_t>& num_kv_heads = params.num_kv_heads;
  const std::size_t d_model = params.d_model;
  const std::size_t num_heads = params.num_heads;
  const std::size_t num_layers = params.num_layers;
  const std::size_t dim_feedforward = params.dim_feedforward;
  const bool grouped = params.grouped;
  const std::size_t width = attn_dim.value_or(d_model);
  // A head count of zero or a width that heads do not divide is rejected before any weight is
  // read.
  if (num_heads == 0 || width % num_heads != 0) {
    return failf("the config's {} attention heads do not divide its width {}", num_heads, width);
  }
  const std::size_t kv = num_kv_heads.value_or(num_heads);
  if (kv == 0 || num_heads % kv != 0) {
    return failf("the config's {} key/value heads do not divide its {} attention heads", kv,
                 num_heads);
  }
  // A windowed transformer rejects either grouped-only setting rather than ignoring it.
  if (!grouped && (attn_dim || num_kv_heads)) {
    return fail("the Mimi transformer takes neither attn_dim nor num_kv_heads");
  }
  // The projections' widths below are sums of these; keep them from wrapping.
  constexpr std::size_t limit = std::numeric_limits<std::size_t>::max() / 4;
  if (width > limit || d_model > limit) {
    return failf("the config's transformer width {} is too large", std::max(width, d_model));
  }
  const std::size_t head_dim = width / num_heads;

  StreamingTransformer out;
  out.head_dim = head_dim;
  out.max_period = params.max_period;
  // The cap keeps a huge num_layers from reserving memory up front; the loop still fails at the
  // first layer it cannot load.
  out.layers.reserve(std::min<std::size_t>(num_layers, 1024));
  const WeightSource layers_src = source.push("layers");
  for (std::size_t i = 0; i < num_layers; ++i) {
    const WeightSource src = layers_src.push(std::to_string(i));
    const WeightSource attn_src = src.push("self_attn");
    Attention attn;
    if (grouped) {
      Linear in_proj =
          TRY(Linear::load_no_bias(attn_src.push("in_proj"), d_model, width + 2 * kv * head_dim));
      Linear out_proj = TRY(Linear::load_no_bias(attn_src.push("out_proj"), width, d_model));
      attn = GroupedAttention{std::move(in_proj), std::move(out_proj), width, num_heads, kv};
    } else {
      Linear in_proj = TRY(Linear::load_no_bias(attn_src.push("in_proj"), d_model, 3 * d_model));
      Linear out_proj = TRY(Linear::load_no_bias(attn_src.push("out_proj"), d_model, d_model));
      // Without a configured context, DEFAULT_ATTENTION_CONTEXT is used.
      attn = WindowedAttention{std::move(in_proj), std::move(out_proj), d_model, num_heads,
                               params.context.value_or(DEFAULT_ATTENTION_CONTEXT)};
    }
    LayerNorm norm1 = TRY(LayerNorm::load(src.push("norm1"), d_model, TRANSFORMER_NORM_EPS));
    LayerNorm norm2 = TRY(LayerNorm::load(src.push("norm2"), d_model, TRANSFORMER_NORM_EPS));
    Linear linear1 = TRY(Linear::load_no_bias(src.push("linear1"), d_model, dim_feedforward));
    Linear linear2 = TRY(Linear::load_no_bias(src.push("linear2"), dim_feedforward, d_model));
    std::optional<Tensor> scale1, scale2;
    if (params.layer_scale) {
      scale1 = TRY(src.push("layer_scale_1").get("scale", {d_model}));
      scale2 = TRY(src.push("layer_scale_2").get("scale", {d_model}));
    }
    out.layers.push_back(TransformerLayer{std::move(norm1), std::move(norm2), std::move(linear1),
                                          std::move(linear2), std::move(attn), std::move(scale1),
                                          std::move(scale2), GeluKind::erf});
  }
  return out;
}

Result<Tensor> StreamingTransformer::forward(const Tensor& x,
                                             std::vector<LayerKvCache>& caches) const {
  TRY(x.check_rank(3));
  // Running fewer layers than the model has would give a wrong result silently.
  if (caches.size() != layers.size()) {
    return failf("the transformer has {} layers but was given {} attention caches",
                 layers.size(), caches.size());
  }
  const std::size_t t = x.shape()[1];
  // The mask and the rotary position are read before any layer appends, since each layer's append
  // moves its cache forward by t.
  const std::optional<Tensor> mask = TRY(build_mask(caches, t));
  const std::size_t p0 = caches.empty() ? 0 : caches[0].position();
  const RopeTables tables = TRY(rope_tables(head_dim, max_period, p0, t));
  Tensor y = x;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    y = TRY(layers[i].forward(y, tables, caches[i], mask));
  }
  return y;
}

Result<std::vector<LayerKvCache>> StreamingTransformer::make_caches(std::size_t batch,
                                                                    std::size_t capacity) const {
  std::vector<LayerKvCache> caches;
  caches.reserve(layers.size());
  for (const TransformerLayer& layer : layers) {
    caches.push_back(TRY(LayerKvCache::new_for_layer(layer, batch, capacity)));
  }
  return caches;
}

// Changes the activation of every loaded layer; with the same value it is a no-op.
void StreamingTransformer::set_gelu(GeluKind kind) {
  for (TransformerLayer& layer : layers) layer.gelu = kind;
}

}  // namespace cortts

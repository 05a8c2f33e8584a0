// StreamingTransformer: the causal pre-norm transformer with rotary position
// embedding that the flow language model (grouped-query attention over
// preallocated caches) and the codec (windowed attention over windowed
// caches) run position by position or chunk by chunk.
//
// Ownership: a loaded transformer never changes after its assembler has set
// the layers' GELU form; it is shared read-only. All streaming state is the
// caller's cache list (one LayerKvCache per layer, kv_cache.h), which forward()
// advances in place by the positions it is given.
// Thread-safety: any number of threads may run one transformer at a time, each
// with its own cache list; one cache list serves one call at a time.
//
//   auto tr = TRY(StreamingTransformer::load(src.push("transformer"),
//                                            TransformerParams::flow_lm(config.flow_lm)));
//   auto caches = TRY(tr.make_caches(1, 512));
//   Tensor y = TRY(tr.forward(x, caches));          // x [1, t, 1024]
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "cortts/src/config/tts_config.h"
#include "cortts/src/layers.h"
#include "cortts/src/transformer/kv_cache.h"

namespace cortts {

// Epsilon of both norms of every layer: 1e-5, f32 bits 0x3727C5AC.
inline constexpr float TRANSFORMER_NORM_EPS = 1e-5f;
// Past positions a windowed position may see when the caller gives no context.
inline constexpr std::size_t DEFAULT_ATTENTION_CONTEXT = 250;

// Grouped-query attention over a preallocated cache (flow language model).
struct GroupedAttention {
  Linear in_proj;   // self_attn.in_proj.weight [attn_width + 2 * kv_heads * head_dim, d_model]
  Linear out_proj;  // self_attn.out_proj.weight [d_model, attn_width]
  std::size_t attn_width = 0;
  std::size_t heads = 0;
  std::size_t kv_heads = 0;  // divides heads
};

// Attention over the last `context` positions and a windowed cache (codec).
struct WindowedAttention {
  Linear in_proj;   // self_attn.in_proj.weight [3 * d_model, d_model]
  Linear out_proj;  // self_attn.out_proj.weight [d_model, d_model]
  std::size_t attn_width = 0;  // d_model
  std::size_t heads = 0;
  std::size_t context = 0;
};

using Attention = std::variant<GroupedAttention, WindowedAttention>;

// cos and sin [t, head_dim / 2] for the t positions of one call, built once
// and shared by every layer.
struct RopeTables {
  Tensor cos;
  Tensor sin;
};

// Additive masks (0 where a key may be seen, -inf where not), built once per
// call and shared by every layer.
// Causal [t, f + t] for t new positions after f cached ones: query i is
// position f + i and sees every key up to itself.
Result<Tensor> causal_mask(std::size_t f, std::size_t t);
// Windowed [1, 1, t, w + t] after w held positions: query i sees itself and at
// most `context` keys before it.
Result<Tensor> windowed_mask(std::size_t w, std::size_t context, std::size_t t);

// Rotary tables for t positions from position p0: angle i of step j is
// (1 / powf(max_period, i / half)) * (p0 + j), all in f32.
Result<RopeTables> rope_tables(std::size_t head_dim, float max_period, std::size_t p0,
                               std::size_t t);

// Rotates q [b, t, h, hd] and k [b, t, h_k, hd] by the tables (interleaved
// pairs); the results have the same shapes.
Result<std::pair<Tensor, Tensor>> apply_rope(const RopeTables& tables, const Tensor& q,
                                             const Tensor& k);

// x [b, T, kv_heads, hd] -> [b, T, heads, hd], key/value head j / (heads /
// kv_heads) serving query head j. heads == kv_heads returns x itself.
// REQUIRES: kv_heads > 0 divides heads.
Result<Tensor> repeat_kv(const Tensor& x, std::size_t heads, std::size_t kv_heads);

struct TransformerLayer {
  LayerNorm norm1;                      // norm1.weight, norm1.bias [d_model]
  LayerNorm norm2;                      // norm2.weight, norm2.bias [d_model]
  Linear linear1;                       // linear1.weight [dim_feedforward, d_model]
  Linear linear2;                       // linear2.weight [d_model, dim_feedforward]
  Attention self_attn;                  // self_attn.*
  std::optional<Tensor> layer_scale_1;  // layer_scale_1.scale [d_model]
  std::optional<Tensor> layer_scale_2;  // layer_scale_2.scale [d_model]
  GeluKind gelu = GeluKind::erf;

  // x [b, t, d_model] -> [b, t, d_model]; appends t positions to `cache`.
  // The attention kind and the cache form must match.
  Result<Tensor> forward(const Tensor& x, const RopeTables& tables, LayerKvCache& cache,
                         const std::optional<Tensor>& mask) const;
};

// The sizes of a StreamingTransformer. `grouped` selects grouped-query
// attention (flow language model), which may narrow the attention to attn_dim
// (none: d_model) and share num_kv_heads key/value heads (none: num_heads),
// over windowed attention (codec), which takes neither and sees `context` past
// positions (none: 250).
//
//   auto tr = TRY(StreamingTransformer::load(src, {.d_model = 8, .num_heads = 2,
//                                                   .num_layers = 1, .dim_feedforward = 16,
//                                                   .max_period = 10000.0f, .grouped = true}));
struct TransformerParams {
  std::size_t d_model = 0;
  std::size_t num_heads = 0;
  std::size_t num_layers = 0;
  std::size_t dim_feedforward = 0;
  float max_period = 0.0f;
  bool layer_scale = false;  // layer_scale_{1,2}.scale per layer
  bool grouped = false;
  std::optional<std::size_t> attn_dim{};
  std::optional<std::size_t> num_kv_heads{};
  std::optional<std::size_t> context{};

  // The flow language model's transformer: grouped, no layer scale.
  static TransformerParams flow_lm(const FlowLMConfig& lm);
  // The codec's transformers: windowed, with layer scale.
  static TransformerParams codec(const MimiConfig& codec);
};

class StreamingTransformer {
 public:
  // Reads layers.{i}.* for i < num_layers from `source` (narrowed to the
  // transformer's prefix). Every layer starts with the erf GELU; assemblers
  // set the configured one afterwards.
  static Result<StreamingTransformer> load(const WeightSource& source,
                                           const TransformerParams& params);

  // x [batch, t, d_model] -> [batch, t, d_model]. caches holds one cache per
  // layer, in layer order (a different count is an error); each grows by t
  // positions. A failure may leave the caches partly advanced.
  Result<Tensor> forward(const Tensor& x, std::vector<LayerKvCache>& caches) const;

  // One fresh cache per layer, in layer order.
  Result<std::vector<LayerKvCache>> make_caches(std::size_t batch, std::size_t capacity) const;

  // Sets the GELU form of every layer (model assembly only).
  void set_gelu(GeluKind kind);

  std::vector<TransformerLayer> layers;  // layers.{i}
  std::size_t head_dim = 0;
  float max_period = 0.0f;
};

}  // namespace cortts

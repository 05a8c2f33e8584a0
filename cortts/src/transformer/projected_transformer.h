// ProjectedTransformer: a codec-kind StreamingTransformer (windowed attention,
// layer scale) between the codec's channels-first convolutions. It takes
// [batch, channels, time], runs the transformer on [batch, time, d_model] and
// gives one channels-first tensor per output, with a projection in and out
// wherever a width differs from d_model.
//
// Ownership: immutable after loading (the codec's builder sets the layers' GELU
// form once); shared read-only. The caller owns the cache list, made by
// transformer.make_caches(batch, 0) fresh for each stream.
// Thread-safety: any number of streams at once, each with its own caches.
//
//   auto pt = TRY(ProjectedTransformer::load(src.push("decoder_transformer"),
//                                            ProjectedTransformerParams::codec(config.mimi)));
//   auto caches = TRY(pt.transformer.make_caches(1, 0));
//   std::vector<Tensor> ys = TRY(pt.forward(x, caches));   // x [1, 512, T]
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "cortts/src/layers.h"
#include "cortts/src/transformer/kv_cache.h"
#include "cortts/src/transformer/streaming_transformer.h"

namespace cortts {

// The widths around the transformer, and the transformer's own sizes.
struct ProjectedTransformerParams {
  std::size_t input_dimension = 0;
  std::vector<std::size_t> output_dimensions{};
  TransformerParams transformer{};

  // A codec transformer from and to the codec's `dimension` channels.
  static ProjectedTransformerParams codec(const MimiConfig& codec);
};

struct ProjectedTransformer {
  StreamingTransformer transformer;           // transformer.layers.{i}.*
  std::vector<std::optional<Linear>> output_projs;  // output_proj.{i}.weight [out_dim, d_model]
  std::optional<Linear> input_proj;           // input_proj.weight [d_model, input_dimension]

  // Reads the transformer under "transformer", then "input_proj" when
  // input_dimension differs from d_model, then "output_proj.{i}" for each
  // output dimension that differs from d_model.
  static Result<ProjectedTransformer> load(const WeightSource& source,
                                           const ProjectedTransformerParams& params);

  // x [batch, input_dimension, time] -> one [batch, out_dim, time] per output,
  // each a transposed view of the transformer's [batch, time, out_dim] result.
  // Advances every cache by `time` positions.
  Result<std::vector<Tensor>> forward(const Tensor& x, std::vector<LayerKvCache>& caches) const;
};

}  // namespace cortts

/*
 * Loads and runs a streaming transformer framed by optional linear projections. load() reads the
 * transformer, then an input projection only when the input width differs from d_model, then one
 * output slot per requested width, left empty when that width already equals d_model. forward()
 * turns channels-first input into time-major rows, projects it, runs the transformer with the
 * caller's caches, and returns one channels-first view per output slot.
 */
#include "cortts/src/transformer/projected_transformer.h"

#include <string>

namespace cortts {

// Input and output share the codec's width, so projections load only if that width differs from
// the transformer's d_model.
ProjectedTransformerParams ProjectedTransformerParams::codec(const MimiConfig& codec) {
  return {.input_dimension = codec.dimension,
          .output_dimensions = {codec.dimension},
          .transformer = TransformerParams::codec(codec)};
}

Result<ProjectedTransformer> ProjectedTransformer::load(const WeightSource& source,
                                                        const ProjectedTransformerParams& params) {
  const std::size_t input_dimension = params.input_dimension;
  const std::vector<std::size_t>& output_dimensions = params.output_dimensions;
  const std::size_t d_model = params.transformer.d_model;
  ProjectedTransformer pt;
  pt.transformer = TRY(StreamingTransformer::load(source.push("transformer"), params.transformer));
  if (input_dimension != d_model) {
    pt.input_proj = TRY(Linear::load_no_bias(source.push("input_proj"), input_dimension, d_model));
  }
  const WeightSource outputs = source.push("output_proj");
  for (std::size_t i = 0; i < output_dimensions.size(); ++i) {
    const std::size_t out_dim = output_dimensions[i];
    if (out_dim == d_model) {
      // An empty slot keeps output_projs[i] aligned with output_dimensions[i], and the weight name
      // uses i, so "output_proj.1" stays tied to the second output even when the first has no
      // projection.
      pt.output_projs.emplace_back();
    } else {
      pt.output_projs.emplace_back(
          TRY(Linear::load_no_bias(outputs.push(std::to_string(i)), d_model, out_dim)));
    }
  }
  return pt;
}

Result<std::vector<Tensor>> ProjectedTransformer::forward(const Tensor& x,
                                                          std::vector<LayerKvCache>& caches) const {
  // Made contiguous so the projection and the transformer read a compact [batch, time, channels]
  // buffer.
  Tensor xt = TRY(TRY(x.transpose(1, 2)).contiguous());
  if (input_proj) xt = TRY(input_proj->forward(xt));
  const Tensor y = TRY(transformer.forward(xt, caches));
  std::vector<Tensor> outputs;
  outputs.reserve(output_projs.size());
  for (const std::optional<Linear>& proj : output_projs) {
    // Outputs without a projection share y's storage.
    Tensor z = y;
    if (proj) z = TRY(proj->forward(y));
    // A channels-first view: the convolution after it reads any strides.
    outputs.push_back(TRY(z.transpose(1, 2)));
  }
  return outputs;
}

}  // namespace cortts

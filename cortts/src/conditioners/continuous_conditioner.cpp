/*
 * Loads a continuous conditioner from a weight source and turns one number into an embedding. The
 * number is scaled, embedded as cosines and sines, then projected when a projection was stored.
 * load checks the checkpoint against the configured width and copies the scale, width and period
 * that forward reads.
 */
#include "cortts/src/conditioners/continuous_conditioner.h"

#include <utility>

#include "cortts/src/conditioners/sinusoidal.h"
#include "common/error.h"

namespace cortts {

using tensor::Tensor;

tensor::Result<ContinuousConditioner> ContinuousConditioner::load(
    const tensor::WeightSource& source, const ContinuousConditionerConfig& config,
    std::size_t d_model) {
  // The padding is not used, but a stored one of the wrong shape means the
  // checkpoint does not match this configuration.
  if (source.contains(source.full_name("learnt_padding"))) {
    TRY(source.get("learnt_padding", {1, 1, d_model}));
  }
  ContinuousConditioner out;
  // A stored output_proj.weight is loaded as a bias-free dim-to-d_model map. Without one, forward
  // returns the raw embedding, so dim must already equal d_model.
  if (source.contains(source.full_name("output_proj.weight"))) {
    out.output_proj = TRY(Linear::load_no_bias(source.push("output_proj"), config.dim, d_model));
  } else if (config.dim != d_model) {
    return tavi_voice::failf("conditioner of dim {} has no output_proj to {}", config.dim, d_model);
  }
  out.dim = config.dim;
  out.scale_factor = config.scale_factor;
  out.max_period = config.max_period;
  return out;
}

tensor::Result<Tensor> ContinuousConditioner::forward(float value) const {
  const float scaled = value * scale_factor;
  std::vector<float> embedding = TRY(sinusoidal_embedding(scaled, dim, max_period));
  Tensor e = TRY(Tensor::from_vec(std::move(embedding), {1, 1, dim}));
  // With no projection the [1, 1, dim] embedding is the result, which load allowed only when dim
  // equals d_model.
  if (!output_proj) return e;
  return output_proj->forward(e);
}

}  // namespace cortts

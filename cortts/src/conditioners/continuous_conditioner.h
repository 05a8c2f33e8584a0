// Continuous conditioner: one number, embedded sinusoidally after scaling and
// projected to the flow language model's width.
//
// Built and run once by the flow language model's load for each named
// continuous conditioner (weights under "condition_provider.conditioners.<name>").
//
// Ownership: owns its projection. Thread-safety: read-only after load; forward
// may run on any number of threads at once.
//
//   auto speed = TRY(ContinuousConditioner::load(src, config, 1024));
//   Tensor emb = TRY(speed.forward(0.0f));   // [1, 1, 1024]
#pragma once

#include <cstddef>
#include <optional>

#include "cortts/src/config/tts_config.h"
#include "cortts/src/layers.h"
#include "tensor/tensor.h"
#include "tensor/weight_source.h"

namespace cortts {

struct ContinuousConditioner {
  // output_proj.weight [d_model, dim]; absent only when dim equals d_model.
  std::optional<Linear> output_proj;
  std::size_t dim = 0;        // width of the sinusoidal embedding
  float scale_factor = 0.0f;  // the value is multiplied by it before embedding
  float max_period = 0.0f;    // period base of the sinusoidal embedding

  // `source` is narrowed to the conditioner's prefix. A stored learnt_padding
  // must be [1, 1, d_model] although it takes no part in the computation.
  // Fails with "conditioner of dim {} has no output_proj to {}" when there is
  // no output_proj.weight and dim differs from d_model.
  static tensor::Result<ContinuousConditioner> load(const tensor::WeightSource& source,
                                                    const ContinuousConditionerConfig& config,
                                                    std::size_t d_model);

  // [1, 1, d_model] (or [1, 1, dim] without a projection): the embedding of
  // value * scale_factor. Fails with the sinusoidal embedding's message for a
  // dim that is odd or below 4.
  tensor::Result<tensor::Tensor> forward(float value) const;
};

}  // namespace cortts

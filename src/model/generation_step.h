// One generation step of the flow language model: the previous latent frame
// (or the begin-of-speech embedding) through the input projection and the
// transformer, which appends one position to every layer cache, then the
// output norm and the latent sampler.
//
// The generation loop runs it under the model's mutex; benchmarks run it as
// the per-frame cost of generation.
//
// Ownership: reads the flow LM; advances the caller's caches and generator.
// Thread-safety: the caller holds the lock that guards `rng` for the whole
// call (the model's mutex); the caches belong to the calling chunk.
//
//   std::lock_guard lock(model.rng->mutex);
//   rng::LatentSample s = TRY(generation_step(lm, caches, previous, steps, model.rng->generator));
//   previous = s.latent;                                  // [1, 1, ldim]
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "common/error.h"
#include "cortts/src/flow_lm/flow_lm.h"
#include "cortts/src/transformer/kv_cache.h"
#include "src/rng/sample_latent.h"
#include "src/rng/sampler_rng.h"
#include "tensor/tensor.h"

namespace tavi_voice::model {

// `previous` is the last latent [1, 1, ldim], or none for the first step
// (the flow LM's bos_emb then). The newest position's output, normalised by
// out_norm, goes to rng::sample_latent with `decode_steps`. The first error
// of an operation is returned; the caches may then hold the step's position.
Result<rng::LatentSample> generation_step(const cortts::FlowLM& lm,
                                          std::vector<cortts::LayerKvCache>& caches,
                                          const std::optional<tensor::Tensor>& previous,
                                          std::size_t decode_steps, rng::SamplerRng& rng);

}  // namespace tavi_voice::model

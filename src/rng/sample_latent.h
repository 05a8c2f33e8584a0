// The flow language model's sampling step: from the transformer output of the
// newest position to the end-of-speech logits and the next latent frame,
// whose starting noise comes from the SamplerRng.
//
// The step keeps no state between calls; the FlowLM is only read, the
// generator advances by batch x ldim noise values (and no further when a
// network operation fails after the noise is drawn).
//
// Thread-safety: the FlowLM may be shared; the generator may not. The caller
// holds the model's mutex, which guards the generator, for the whole call.
//
//   auto rng = TRY(SamplerRng::make(42, 0.3f, std::nullopt));
//   LatentSample s = TRY(sample_latent(lm, hidden, /*batch=*/1, /*decode_steps=*/1, rng));
//   float eos = s.eos_logits.to_vec()[0];                // s.latent is [1, 1, ldim]
#pragma once

#include <cstddef>
#include <functional>
#include <span>

#include "common/error.h"
#include "cortts/src/config/flow_type.h"
#include "cortts/src/flow_lm/flow_lm.h"
#include "src/rng/sampler_rng.h"
#include "tensor/tensor.h"

namespace tavi_voice::rng {

struct LatentSample {
  tensor::Tensor latent;      // [batch, 1, ldim]
  tensor::Tensor eos_logits;  // [batch, 1]
};

// One pass of a flow network with the step's conditioning already bound:
// (time tensors, each [batch, 1], x [batch, ldim]) -> [batch, ldim].
using FlowNetPass = std::function<Result<tensor::Tensor>(std::span<const tensor::Tensor> times,
                                                         const tensor::Tensor& x)>;

// Carries `noise` [batch, ldim] through the flow of `type`:
// - lsd: N Euler steps, x += net([j/N, (j+1)/N], x) * (1/N);
// - flow_matching: N Euler steps, x += net([j/N], x) * (1/N);
// - drifting: net([], noise); pointwise: noise + net([], noise) (N unused).
// Times are f32 quotients j/N; the step 1/N is computed once, and each Euler
// step scales, then adds, as two operations. The first error is returned.
// REQUIRES: decode_steps >= 1 for the integrating flows (0 returns the noise).
Result<tensor::Tensor> run_flow(cortts::FlowType type, std::size_t decode_steps,
                                const tensor::Tensor& noise, const FlowNetPass& net);

// hidden [batch, d_model], the newest position after the output norm.
// cond = z_proj(hidden) when the model has z_proj, else hidden; the
// end-of-speech logits are out_eos(cond); the noise is batch x ldim
// noise_value draws in row-major order; the latent is the flow's result as
// [batch, 1, ldim]. A hidden of another shape fails before anything is drawn.
// REQUIRES: decode_steps >= 1 (model loading refuses 0).
Result<LatentSample> sample_latent(const cortts::FlowLM& lm, const tensor::Tensor& hidden,
                                   std::size_t batch, std::size_t decode_steps, SamplerRng& rng);

}  // namespace tavi_voice::rng

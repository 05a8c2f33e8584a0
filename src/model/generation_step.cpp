#include "src/model/generation_step.h"

#include "tensor/ops.h"

namespace tavi_voice::model {

Result<rng::LatentSample> generation_step(const cortts::FlowLM& lm,
                                          std::vector<cortts::LayerKvCache>& caches,
                                          const std::optional<tensor::Tensor>& previous,
                                          std::size_t decode_steps, rng::SamplerRng& rng) {
  const tensor::Tensor input =
      previous ? *previous : TRY(lm.bos_emb.reshape({1, 1, lm.bos_emb.numel()}));
  const std::size_t batch = TRY(input.dims<3>())[0];

  tensor::Tensor emb = TRY(lm.input_linear.forward(input));
  if (lm.fixed_conditioning) emb = TRY(tensor::broadcast_add(emb, *lm.fixed_conditioning));
  // The step's input has no conditioning positions in front of it (the text
  // went in with the prompt), so the backbone input is the embedding alone.
  tensor::Tensor out = TRY(lm.transformer.forward(emb, caches));
  out = TRY(lm.out_norm.forward(out));

  // The newest of the step's positions.
  const std::size_t positions = TRY(out.dim(1));
  if (positions == 0) return fail("a generation step gave no position");
  const tensor::Tensor newest = TRY(TRY(out.narrow(1, positions - 1, 1)).contiguous());
  const tensor::Tensor hidden = TRY(newest.reshape({batch, lm.d_model}));
  return rng::sample_latent(lm, hidden, batch, decode_steps, rng);
}

}  // namespace tavi_voice::model

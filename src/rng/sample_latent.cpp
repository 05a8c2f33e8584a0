/*
 * Turns the flow LM's newest hidden state into end-of-speech logits and a latent frame.
 * sample_latent conditions the state, draws the noise, and passes run_flow a closure that binds
 * cond, and run_flow then integrates the noise or applies the network once, by flow type.
 */
#include "src/rng/sample_latent.h"

#include <utility>
#include <vector>

#include "tensor/ops.h"

namespace tavi_voice::rng {

using tensor::Tensor;

Result<Tensor> run_flow(cortts::FlowType type, std::size_t decode_steps, const Tensor& noise,
                        const FlowNetPass& net) {
  switch (type) {
    case cortts::FlowType::lsd:
    case cortts::FlowType::flow_matching: {
      const std::size_t batch = TRY(noise.dim(0));
      // lsd's network also takes each step's end time, while flow_matching takes only its start.
      const bool two_times = type == cortts::FlowType::lsd;
      const float n = static_cast<float>(decode_steps);
      // With decode_steps 4, dt is 0.25 and the start times are 0, 0.25, 0.5 and 0.75; lsd adds
      // end times 0.25 to 1.
      const float dt = 1.0f / n;
      Tensor x = noise;
      std::vector<Tensor> times;
      for (std::size_t j = 0; j < decode_steps; ++j) {
        // Cleared each step so a pass sees only this step's one or two time tensors.
        times.clear();
        times.push_back(TRY(Tensor::full({batch, 1}, static_cast<float>(j) / n)));
        if (two_times) times.push_back(TRY(Tensor::full({batch, 1}, static_cast<float>(j + 1) / n)));
        const Tensor v = TRY(net(times, x));
        x = TRY(tensor::add(x, TRY(tensor::scale(v, dt))));
      }
      return x;
    }
    case cortts::FlowType::drifting:
      return net({}, noise);
    case cortts::FlowType::pointwise:
      return tensor::add(noise, TRY(net({}, noise)));
  }
  panic("unknown flow type");
}

Result<LatentSample> sample_latent(const cortts::FlowLM& lm, const Tensor& hidden,
                                   std::size_t batch, std::size_t decode_steps, SamplerRng& rng) {
  if (hidden.shape() != tensor::Shape{batch, lm.d_model})
    return failf("the latent sampler takes a hidden state of shape {}, got {}",
                 tensor::shape_to_string(tensor::Shape{batch, lm.d_model}),
                 tensor::shape_to_string(hidden.shape()));
  const Tensor cond = lm.z_proj ? TRY(lm.z_proj->forward(hidden)) : hidden;
  Tensor eos_logits = TRY(lm.out_eos.forward(cond));

  // Row-major fill: draw k goes to row k / ldim, column k % ldim.
  std::vector<float> noise_values(TRY(tensor::element_count(tensor::Shape{batch, lm.ldim})));
  for (float& v : noise_values) v = rng.noise_value();
  const Tensor noise = TRY(Tensor::from_vec(std::move(noise_values), {batch, lm.ldim}));

  // The closure captures cond by reference, so every flow step conditions on the same tensor.
  const Tensor x = TRY(run_flow(lm.flow_type, decode_steps, noise,
                                [&](std::span<const Tensor> times, const Tensor& in) {
                                  return lm.flow_net.forward(cond, times, in);
                                }));
  return LatentSample{TRY(x.reshape({batch, 1, lm.ldim})), std::move(eos_logits)};
}

}  // namespace tavi_voice::rng

// The flow network: the flow head of the flow language model.
//
// For one generation step it maps a latent-width input x (noise, or the latent
// being refined), the step's conditioning vector and zero, one or two time
// values to a latent-width output. It is a stack of residual MLP blocks with
// adaptive layer norms: the embedded conditioning, plus the mean of the time
// embeddings, drives each block's shift, scale and gate. The engine's latent
// sampler calls it once, or once per decode step, per latent frame.
//
// Weights sit under "flow_net" inside the flow language model's weights.
//
// Ownership: the network owns its layers, which share their tensors by
// reference. Thread-safety: read-only after load; forward only reads the
// network and may run on any number of threads at once.
//
//   FlowNet net = TRY(FlowNet::load(flow_lm_source, config.flow_lm));
//   const std::array<Tensor, 2> times = {t0, t1};               // [batch, 1] each (lsd)
//   Tensor out = TRY(net.forward(cond, times, noise));         // [batch, ldim]
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "cortts/src/config/flow_type.h"
#include "cortts/src/config/tts_config.h"
#include "cortts/src/layers.h"
#include "cortts/src/mlp/rms_norm.h"
#include "tensor/tensor.h"
#include "tensor/weight_source.h"

namespace cortts {

// Number of time conditions the network takes, indexed by FlowType:
// lsd 2, flow_matching 1, drifting 0, pointwise 0.
inline constexpr std::array<std::size_t, 4> FLOW_TIME_CONDITIONS = {2, 1, 0, 0};

constexpr std::size_t flow_time_conditions(FlowType type) {
  return FLOW_TIME_CONDITIONS[static_cast<std::size_t>(type)];
}

// Epsilon of the network's layer norms: the f32 nearest 0.000001.
inline constexpr float FLOW_NET_NORM_EPS = std::bit_cast<float>(std::uint32_t{0x358637BD});
static_assert(FLOW_NET_NORM_EPS == 1e-6f);

// Width of a timestep embedding before its first layer: cosines then sines of
// TIMESTEP_FREQUENCIES angles.
inline constexpr std::size_t TIMESTEP_FREQUENCIES = 128;
inline constexpr std::size_t TIMESTEP_EMBEDDING_WIDTH = 2 * TIMESTEP_FREQUENCIES;

// The width of the flow network's conditioning: z_dim when the model has one,
// else d_model.
constexpr std::size_t flow_cond_dim(const FlowLMConfig& config) {
  return config.z_dim ? *config.z_dim : config.d_model;
}

// x * (1 + scale) + shift, broadcasting.
tensor::Result<tensor::Tensor> modulate(const tensor::Tensor& x, const tensor::Tensor& shift,
                                        const tensor::Tensor& scale);

// Embeds one time value per batch row.
struct TimestepEmbedder {
  Linear mlp0;           // time_embed.{i}.mlp.0 [flow_dim, 256]
  Linear mlp2;           // time_embed.{i}.mlp.2 [flow_dim, flow_dim]
  RmsNorm norm;          // time_embed.{i}.mlp.3.alpha [flow_dim]
  tensor::Tensor freqs;  // time_embed.{i}.freqs [128], stored in the checkpoint

  // t [batch, 1] -> [batch, flow_dim].
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& t) const;
};

// One adaptive-norm residual MLP block.
struct FlowResBlock {
  LayerNorm in_ln;          // res_blocks.{l}.in_ln [flow_dim], eps 1e-6
  Linear mlp0;              // res_blocks.{l}.mlp.0 [flow_dim, flow_dim]
  Linear mlp2;              // res_blocks.{l}.mlp.2 [flow_dim, flow_dim]
  Linear adaLN_modulation;  // res_blocks.{l}.adaLN_modulation.1 [3 * flow_dim, flow_dim]

  // h + gate * mlp(modulate(in_ln(h), shift, scale)), where shift, scale and
  // gate are the three thirds of adaLN_modulation(silu_c).
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& h,
                                         const tensor::Tensor& silu_c) const;
};

struct FinalLayer {
  LayerNorm final_norm;     // built in code: weight ones, bias zeros, eps 1e-6
  Linear linear;            // final_layer.linear [ldim, flow_dim]
  Linear adaLN_modulation;  // final_layer.adaLN_modulation.1 [2 * flow_dim, flow_dim]

  // x [batch, flow_dim] and silu_c = SiLU(c) [batch, flow_dim] -> [batch, ldim].
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& x,
                                         const tensor::Tensor& silu_c) const;
};

struct FlowNet {
  std::vector<TimestepEmbedder> time_embed;  // flow_net.time_embed.{i}, n_time of them
  Linear cond_embed;                         // flow_net.cond_embed [flow_dim, cond_dim]
  Linear input_proj;                         // flow_net.input_proj [flow_dim, ldim]
  std::vector<FlowResBlock> res_blocks;      // flow_net.res_blocks.{l}, flow_depth of them
  FinalLayer final_layer;                    // flow_net.final_layer
  std::size_t n_time = 0;                    // time conditions forward requires

  // Reads the network under "flow_net" below `flow_lm_source` (the flow
  // language model's prefix), sized by flow_dim, flow_depth, ldim,
  // time_rms_norm, flow_type and the conditioning width (z_dim, else d_model).
  // The first missing or misshapen tensor fails the load with the weight
  // source's error.
  static tensor::Result<FlowNet> load(const tensor::WeightSource& flow_lm_source,
                                      const FlowLMConfig& config);

  // cond [batch, cond_dim], times n_time tensors [batch, 1], x [batch, ldim]
  // -> [batch, ldim].
  // REQUIRES: times.size() == n_time (else "the flow net takes {} time
  // conditions, got {}", before any tensor work).
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& cond,
                                         std::span<const tensor::Tensor> times,
                                         const tensor::Tensor& x) const;
};

}  // namespace cortts

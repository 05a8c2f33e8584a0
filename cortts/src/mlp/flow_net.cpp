/*
 * Loads and evaluates the flow network. `load` reads one timestep embedder per time condition of
 * the flow type, the conditioning and input projections, `flow_depth` adaptive-norm residual
 * blocks and a final layer whose norm is built in code. `forward` projects x to flow_dim and
 * embeds the conditioning. When there are time conditions, it adds the mean of their embeddings to
 * the conditioning. It then applies SiLU once and feeds that to every block's and the final
 * layer's adaLN modulation.
 */
#include "cortts/src/mlp/flow_net.h"

#include <string>
#include <utility>

#include "common/error.h"
#include "tensor/ops.h"

namespace cortts {

using tensor::Tensor;
using tensor::WeightSource;

namespace {

// Columns [index * width, (index + 1) * width) of m's last dimension, as a
// compact tensor of their own.
tensor::Result<Tensor> chunk(const Tensor& m, std::size_t index, std::size_t width) {
  // Example: with m's last dimension 3w, index 2 selects columns [2w, 3w). `contiguous` makes the
  // slice compact for the ops that follow.
  const std::size_t last = m.rank() - 1;
  Tensor part = TRY(m.narrow(last, index * width, width));
  return part.contiguous();
}

tensor::Result<std::size_t> last_dim(const Tensor& x) {
  // Rank 0 has no last dimension; asking for dimension 0 produces the library's own out-of-range
  // error instead of indexing `shape()`.
  if (x.rank() == 0) return x.dim(0);  // the tensor library's out-of-range error
  return x.shape().back();
}

tensor::Result<TimestepEmbedder> load_timestep_embedder(const WeightSource& source,
                                                        std::size_t flow_dim, RmsNormKind kind) {
  TimestepEmbedder e;
  // The input width is 256 because the embedding concatenates 128 cosines and 128 sines.
  e.mlp0 = TRY(Linear::load(source.push("mlp").push("0"), TIMESTEP_EMBEDDING_WIDTH, flow_dim));
  e.mlp2 = TRY(Linear::load(source.push("mlp").push("2"), flow_dim, flow_dim));
  e.norm.alpha = TRY(source.push("mlp").push("3").get("alpha", {flow_dim}));
  e.freqs = TRY(source.get("freqs", {TIMESTEP_FREQUENCIES}));
  e.norm.kind = kind;
  return e;
}

tensor::Result<FlowResBlock> load_res_block(const WeightSource& source, std::size_t flow_dim) {
  FlowResBlock b;
  b.in_ln = TRY(LayerNorm::load(source.push("in_ln"), flow_dim, FLOW_NET_NORM_EPS));
  b.mlp0 = TRY(Linear::load(source.push("mlp").push("0"), flow_dim, flow_dim));
  b.mlp2 = TRY(Linear::load(source.push("mlp").push("2"), flow_dim, flow_dim));
  b.adaLN_modulation =
      TRY(Linear::load(source.push("adaLN_modulation").push("1"), flow_dim, 3 * flow_dim));
  return b;
}

tensor::Result<FinalLayer> load_final_layer(const WeightSource& source, std::size_t flow_dim,
                                            std::size_t ldim) {
  FinalLayer f;
  // The final norm has no checkpoint weights: ones are made as zeros + 1, with zero bias.
  Tensor zeros = TRY(Tensor::zeros({flow_dim}));
  Tensor ones = TRY(tensor::add_scalar(zeros, 1.0f));
  f.final_norm = TRY(LayerNorm::make(std::move(ones), std::move(zeros), FLOW_NET_NORM_EPS));
  f.linear = TRY(Linear::load(source.push("linear"), flow_dim, ldim));
  f.adaLN_modulation =
      TRY(Linear::load(source.push("adaLN_modulation").push("1"), flow_dim, 2 * flow_dim));
  return f;
}

}  // namespace

tensor::Result<Tensor> modulate(const Tensor& x, const Tensor& shift, const Tensor& scale) {
  // Adding 1 makes a zero scale leave x unscaled, so zero shift and scale return x unchanged.
  Tensor s1 = TRY(tensor::add_scalar(scale, 1.0f));
  Tensor y = TRY(tensor::mul(x, s1));
  return tensor::add(y, shift);
}

tensor::Result<Tensor> TimestepEmbedder::forward(const Tensor& t) const {
  // `freqs` is read from the checkpoint, not computed here.
  Tensor angles = TRY(tensor::mul(t, freqs));  // [batch, 1] x [128] -> [batch, 128]
  const std::array<Tensor, 2> parts = {TRY(tensor::cos(angles)), TRY(tensor::sin(angles))};
  // Cosines come first, then sines, along the last axis, to match `mlp0`'s 256 input columns.
  Tensor e = TRY(tensor::cat(parts, angles.rank() - 1));
  Tensor h = TRY(mlp0.forward(e));
  h = TRY(tensor::silu(h));
  h = TRY(mlp2.forward(h));
  return norm.forward(h);
}

tensor::Result<Tensor> FlowResBlock::forward(const Tensor& h, const Tensor& silu_c) const {
  Tensor m = TRY(adaLN_modulation.forward(silu_c));
  // The chunk width comes from h, so the modulation output must be exactly 3× h's width for the
  // three chunks to fit.
  const std::size_t w = TRY(last_dim(h));
  Tensor shift = TRY(chunk(m, 0, w));
  Tensor scale = TRY(chunk(m, 1, w));
  Tensor gate = TRY(chunk(m, 2, w));
  Tensor y = TRY(in_ln.forward(h));
  y = TRY(modulate(y, shift, scale));
  y = TRY(mlp0.forward(y));
  y = TRY(tensor::silu(y));
  y = TRY(mlp2.forward(y));
  // A zero gate makes the block return h unchanged.
  Tensor gated = TRY(tensor::mul(gate, y));
  return tensor::add(h, gated);
}

tensor::Result<Tensor> FinalLayer::forward(const Tensor& x, const Tensor& silu_c) const {
  Tensor m = TRY(adaLN_modulation.forward(silu_c));
  const std::size_t w = TRY(last_dim(x));
  Tensor shift = TRY(chunk(m, 0, w));
  Tensor scale = TRY(chunk(m, 1, w));
  Tensor y = TRY(final_norm.forward(x));
  y = TRY(modulate(y, shift, scale));
  return linear.forward(y);
}

tensor::Result<FlowNet> FlowNet::load(const WeightSource& flow_lm_source,
                                      const FlowLMConfig& config) {
  const WeightSource source = flow_lm_source.push("flow_net");
  const std::size_t flow_dim = config.flow_dim;
  FlowNet net;
  // Zero for flow types without time conditions, in which case `forward` skips the time path
  // entirely.
  net.n_time = flow_time_conditions(config.flow_type);

  const WeightSource time_source = source.push("time_embed");
  net.time_embed.reserve(net.n_time);
  for (std::size_t i = 0; i < net.n_time; ++i) {
    net.time_embed.push_back(TRY(
        load_timestep_embedder(time_source.push(std::to_string(i)), flow_dim, config.time_rms_norm)));
  }
  net.cond_embed = TRY(Linear::load(source.push("cond_embed"), flow_cond_dim(config), flow_dim));
  net.input_proj = TRY(Linear::load(source.push("input_proj"), config.ldim, flow_dim));

  // The depth comes from the configuration: grow the list as blocks load
  // rather than reserving an unchecked count up front.
  const WeightSource block_source = source.push("res_blocks");
  for (std::size_t l = 0; l < config.flow_depth; ++l) {
    net.res_blocks.push_back(TRY(load_res_block(block_source.push(std::to_string(l)), flow_dim)));
  }
  net.final_layer = TRY(load_final_layer(source.push("final_layer"), flow_dim, config.ldim));
  return net;
}

tensor::Result<Tensor> FlowNet::forward(const Tensor& cond, std::span<const Tensor> times,
                                        const Tensor& x) const {
  // Checked before any tensor work, so `time_embed[i]` below is always in range.
  if (times.size() != n_time) {
    return tavi_voice::failf("the flow net takes {} time conditions, got {}", n_time, times.size());
  }
  Tensor h = TRY(input_proj.forward(x));
  Tensor c = TRY(cond_embed.forward(cond));
  if (n_time > 0) {
    // The mean is the sum times 1/n_time. With two conditions that is (e0 + e1) · 0.5.
    Tensor e = TRY(time_embed[0].forward(times[0]));
    for (std::size_t i = 1; i < n_time; ++i) {
      Tensor ei = TRY(time_embed[i].forward(times[i]));
      e = TRY(tensor::add(e, ei));
    }
    // The mean as the trained model took it: one f32 factor, multiplied.
    e = TRY(tensor::scale(e, 1.0f / static_cast<float>(n_time)));
    c = TRY(tensor::add(e, c));
  }
  // Every block and the final layer see the same SiLU(c): compute it once.
  const Tensor silu_c = TRY(tensor::silu(c));
  for (const FlowResBlock& block : res_blocks) {
    h = TRY(block.forward(h, silu_c));
  }
  // The same `silu_c` feeds the final layer as well as every block.
  return final_layer.forward(h, silu_c);
}

}  // namespace cortts

// The matrix products of one generation step and of one frame decode, alone:
// the lower bound that the products set for the network, through the tensor
// library's kernels as the network runs them, or through this machine's
// OpenBLAS alone.
//
// A ProductPlan lists BLAS calls with the shapes and operand layouts that the
// network's layers produce (a linear layer on one row is a matrix-vector
// product over the weight as stored, a convolution is one product after its
// column copy, and so on), each over buffers of its own, allocated and filled
// once. Running the plan makes only those calls: no allocation, no copy, no
// element-wise work.
//
// Ownership: the plan owns its buffers. Thread-safety: run() writes the
// plan's output buffers, so one thread runs a plan at a time.
//
//   ProductPlan plan = generation_step_products(config.flow_lm, 300, 1);
//   TRY(plan.run());
//   fmt::print("{} calls, {:.1f} MB of operands\n", plan.calls(), plan.megabytes());
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "cortts/src/config/tts_config.h"
#include "tensor/blas.h"
#include "tensor/tensor.h"

namespace corvel_bench {

class ProductPlan {
 public:
  // x [rows, in] times the transpose of a weight [out, in].
  void linear(std::size_t rows, std::size_t in, std::size_t out);
  // One query position against `positions` cached keys and values laid out
  // [positions, kv_heads, head_dim]: per query head, q . K^T, then p . V.
  void decode_attention(std::size_t positions, std::size_t heads, std::size_t kv_heads,
                        std::size_t head_dim);
  // `queries` positions against `keys` held positions, per head, with the
  // operands laid out [heads, time, head_dim]: q . K^T, then p . V.
  void windowed_attention(std::size_t queries, std::size_t keys, std::size_t heads,
                          std::size_t head_dim);
  // A convolution of `kernel` taps giving `frames` output frames: the weight
  // [out, in * kernel] times the column matrix [in * kernel, frames].
  void conv(std::size_t in, std::size_t out, std::size_t kernel, std::size_t frames);
  // A transposed convolution over `frames` input frames: the transposed
  // weight [out * kernel, in] times the input [in, frames].
  void conv_transpose(std::size_t in, std::size_t out, std::size_t kernel, std::size_t frames);

  // Makes every call once, in order: through the tensor library's products
  // (its own kernels where they suit, else OpenBLAS), or through OpenBLAS alone.
  tensor::Result<void> run(bool openblas_only = false);

  std::size_t calls() const { return calls_.size(); }
  // Multiply-adds times two.
  double flops() const { return flops_; }
  // Size of all operands, in MB (10^6 bytes).
  double megabytes() const;

 private:
  struct Call {
    tensor::detail::Mat a, b;
    float* c;
    std::size_t ldc;
    float beta;
  };
  float* buffer(std::size_t n);
  void add(tensor::detail::Mat a, tensor::detail::Mat b, float beta);

  std::vector<std::unique_ptr<float[]>> buffers_;
  std::size_t floats_ = 0;
  std::vector<Call> calls_;
  double flops_ = 0.0;
};

// One generation step with `cached` positions already in the caches: the
// input projection, every transformer layer, the output projections and
// `flow_passes` passes of the flow network.
ProductPlan generation_step_products(const cortts::FlowLMConfig& config, std::size_t cached,
                                     std::size_t flow_passes);

// One latent frame through the quantizer output projection and the decoder,
// with the decoder transformer's window full.
ProductPlan frame_decode_products(const cortts::MimiConfig& config);

// Flow-network passes per frame: the decode-step count for the integrating
// flows, one for the others.
std::size_t flow_passes(const cortts::TTSConfig& config);

// Time steps of the decoder transformer per latent frame: the upsampling
// factor, or 1 when the codec does not resample.
std::size_t upsampling_factor(const cortts::MimiConfig& config);

}  // namespace corvel_bench

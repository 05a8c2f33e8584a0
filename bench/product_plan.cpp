/*
 * Records a fixed list of matrix products at one model geometry, each with its own operand and
 * output buffers, and replays them through the tensor library's gemm or through OpenBLAS alone.
 * buffer owns the memory and counts its floats, and add appends each call with its flops. The two
 * builders walk a flow LM step and a decoder frame through linear, attention and convolution
 * helpers, recording products only. A plan is built once and run repeatedly.
 */
#include "bench/product_plan.h"

#include <algorithm>
#include <cmath>

namespace corvel_bench {

using tensor::detail::Mat;

// Each array is kept in buffers_, so returned pointers stay valid as more are added; the fill
// gives multiples of 0.01 in [-1, 1], index 0 getting -1.00.
float* ProductPlan::buffer(std::size_t n) {
  // Small values of both signs, no denormals: BLAS runs at its normal speed.
  auto data = std::make_unique<float[]>(n);
  for (std::size_t i = 0; i < n; ++i) data[i] = 0.01f * float(int((i * 2654435761u) % 201) - 100);
  float* p = data.get();
  buffers_.push_back(std::move(data));
  floats_ += n;
  return p;
}

void ProductPlan::add(Mat a, Mat b, float beta) {
  float* c = buffer(a.rows * b.cols);
  calls_.push_back({a, b, c, b.cols, beta});
  // Counted as 2·m·k·n: 1×512 times 512×1536 adds 1,572,864.
  flops_ += 2.0 * double(a.rows) * double(a.cols) * double(b.cols);
}

void ProductPlan::linear(std::size_t rows, std::size_t in, std::size_t out) {
  const float* x = buffer(rows * in);
  const float* w = buffer(out * in);
  // The out-by-in weight, read with strides (1, in), serves as the in-by-out right operand.
  add(Mat{x, rows, in, in, 1}, Mat{w, in, out, 1, in}, 0.0f);
}

void ProductPlan::decode_attention(std::size_t positions, std::size_t heads, std::size_t kv_heads,
                                   std::size_t head_dim) {
  const std::size_t row = kv_heads * head_dim;  // one cached position
  const float* keys = buffer(positions * row);
  const float* values = buffer(positions * row);
  // rep query heads share one key-value head: with 8 heads and 2 kv heads, head 5 reads kv head 1,
  // at offset head_dim in each cached row.
  const std::size_t rep = heads / kv_heads;
  for (std::size_t h = 0; h < heads; ++h) {
    const std::size_t at = (h / rep) * head_dim;
    const float* q = buffer(head_dim);
    // Scores of the one query against every cached position, then those probabilities times the
    // values.
    add(Mat{q, 1, head_dim, head_dim, 1}, Mat{keys + at, head_dim, positions, 1, row}, 0.0f);
    const float* p = buffer(positions);
    add(Mat{p, 1, positions, positions, 1}, Mat{values + at, positions, head_dim, row, 1}, 0.0f);
  }
}

void ProductPlan::windowed_attention(std::size_t queries, std::size_t keys, std::size_t heads,
                                     std::size_t head_dim) {
  for (std::size_t h = 0; h < heads; ++h) {
    const float* q = buffer(queries * head_dim);
    const float* k = buffer(keys * head_dim);
    add(Mat{q, queries, head_dim, head_dim, 1}, Mat{k, head_dim, keys, 1, head_dim}, 0.0f);
    const float* p = buffer(queries * keys);
    const float* v = buffer(keys * head_dim);
    add(Mat{p, queries, keys, keys, 1}, Mat{v, keys, head_dim, head_dim, 1}, 0.0f);
  }
}

void ProductPlan::conv(std::size_t in, std::size_t out, std::size_t kernel, std::size_t frames) {
  const std::size_t rows = in * kernel;
  const float* w = buffer(out * rows);
  const float* cols = buffer(rows * frames);
  // Beta 1 adds onto what the output holds, so repeated runs accumulate.
  add(Mat{w, out, rows, rows, 1}, Mat{cols, rows, frames, frames, 1}, 1.0f);
}

void ProductPlan::conv_transpose(std::size_t in, std::size_t out, std::size_t kernel,
                                 std::size_t frames) {
  const std::size_t rows = out * kernel;
  const float* w = buffer(in * rows);  // stored [in, out, kernel]
  const float* x = buffer(in * frames);
  // The [in, out, kernel] weight is read transposed; the overlap-add after the product is left
  // out.
  add(Mat{w, rows, in, 1, rows}, Mat{x, in, frames, frames, 1}, 0.0f);
}

// The first failed product ends the run with its error.
tensor::Result<void> ProductPlan::run(bool openblas_only) {
  const auto product = openblas_only ? tensor::detail::blas_gemm : tensor::detail::gemm<float>;
  for (const Call& call : calls_) TRY(product(call.a, call.b, call.c, call.ldc, call.beta));
  return {};
}

double ProductPlan::megabytes() const { return double(floats_) * sizeof(float) / 1e6; }

// Both flow types run once per decode step and at least once when the setting is 0; other types
// run once.
std::size_t flow_passes(const cortts::TTSConfig& config) {
  const auto type = config.flow_lm.flow_type;
  if (type == cortts::FlowType::lsd || type == cortts::FlowType::flow_matching)
    return std::max<std::size_t>(config.lsd_decode_steps, 1);
  return 1;
}

// With 24000 Hz and ratios 8, 6, 5, 4 the hop is 960 and the native rate 25; at a frame rate of
// 12.5 the factor is 2. Rates within 0.01 give 1.
std::size_t upsampling_factor(const cortts::MimiConfig& config) {
  std::size_t hop = 1;
  for (std::size_t r : config.ratios) hop *= r;
  const double seanet_rate = double(config.sample_rate) / double(hop);
  if (!(std::abs(seanet_rate - config.frame_rate) > 0.01)) return 1;
  return std::size_t(seanet_rate / config.frame_rate);
}

// Each product has one row, the new position; attention spans the cached positions plus it. For
// d_model 1024, 16 heads and no attn_dim or num_kv_heads, hd is 64 and in_proj maps 1024 to 3072.
ProductPlan generation_step_products(const cortts::FlowLMConfig& c, std::size_t cached,
                                     std::size_t passes) {
  ProductPlan plan;
  const std::size_t d = c.d_model;
  const std::size_t width = c.attn_dim.value_or(d);
  const std::size_t heads = c.num_heads;
  const std::size_t kv = c.num_kv_heads.value_or(heads);
  const std::size_t hd = width / heads;
  plan.linear(1, c.ldim, d);  // input_linear
  for (std::size_t l = 0; l < c.num_layers; ++l) {
    plan.linear(1, d, width + 2 * kv * hd);  // in_proj
    plan.decode_attention(cached + 1, heads, kv, hd);
    plan.linear(1, width, d);  // out_proj
    plan.linear(1, d, c.dim_feedforward);
    plan.linear(1, c.dim_feedforward, d);
  }
  const std::size_t cond = c.z_dim.value_or(d);
  if (c.z_dim) plan.linear(1, d, cond);  // z_proj
  plan.linear(1, cond, 1);                // out_eos
  const std::size_t fd = c.flow_dim;
  // lsd embeds two time inputs and flow matching one; other types none.
  const std::size_t n_time = c.flow_type == cortts::FlowType::lsd             ? 2
                             : c.flow_type == cortts::FlowType::flow_matching ? 1
                                                                              : 0;
  for (std::size_t pass = 0; pass < passes; ++pass) {
    plan.linear(1, c.ldim, fd);  // input_proj
    plan.linear(1, cond, fd);    // cond_embed
    for (std::size_t i = 0; i < n_time; ++i) {
      plan.linear(1, 256, fd);
      plan.linear(1, fd, fd);
    }
    for (std::size_t b = 0; b < c.flow_depth; ++b) {
      plan.linear(1, fd, 3 * fd);  // adaLN_modulation
      plan.linear(1, fd, fd);
      plan.linear(1, fd, fd);
    }
    plan.linear(1, fd, 2 * fd);  // final adaLN_modulation
    plan.linear(1, fd, c.ldim);
  }
  return plan;
}

ProductPlan frame_decode_products(const cortts::MimiConfig& c) {
  ProductPlan plan;
  plan.conv(c.quantizer_dimension, c.quantizer_output_dimension, 1, 1);
  // The depthwise upsampling is no matrix product.
  const std::size_t t = upsampling_factor(c);
  const std::size_t d = c.transformer_d_model;
  if (c.dimension != d) plan.linear(t, c.dimension, d);
  for (std::size_t l = 0; l < c.transformer_num_layers; ++l) {
    plan.linear(t, d, 3 * d);
    plan.windowed_attention(t, c.transformer_context + t, c.transformer_num_heads,
                            d / c.transformer_num_heads);
    plan.linear(t, d, d);
    plan.linear(t, d, c.transformer_dim_feedforward);
    plan.linear(t, c.transformer_dim_feedforward, d);
  }
  if (c.dimension != d) plan.linear(t, d, c.dimension);
  // mult starts at 2 to the number of ratios and halves per stage as frames grow by each ratio:
  // four ratios and 64 filters give 1024, 512, 256, 128 and finally 64 channels.
  std::size_t mult = std::size_t(1) << c.ratios.size();
  plan.conv(c.dimension, mult * c.n_filters, c.kernel_size, t);
  std::size_t frames = t;
  for (std::size_t r : c.ratios) {
    const std::size_t in = mult * c.n_filters, out = in / 2;
    plan.conv_transpose(in, out, 2 * r, frames);
    frames *= r;
    for (std::size_t i = 0; i < c.n_residual_layers; ++i) {
      const std::size_t hidden = out / std::max<std::size_t>(c.compress, 1);
      plan.conv(out, hidden, c.residual_kernel_size, frames);
      plan.conv(hidden, out, 1, frames);
    }
    mult /= 2;
  }
  plan.conv(c.n_filters, c.channels, c.last_kernel_size, frames);
  return plan;
}

}  // namespace corvel_bench

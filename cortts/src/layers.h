// The network's smallest building blocks: the dense layer Linear, the layer
// normalisation LayerNorm, the tanh-form GELU and the exact one by kind.
//
// Loading: each loader reads through a WeightSource already narrowed to the
// module's prefix, weight before bias, so the first missing or misshapen
// tensor is the one reported; the weight source's error comes back unchanged
// and no partial module is returned.
// Ownership: a module holds its tensors shared by reference; running it never
// changes it. Thread-safety: loaded modules are read-only, so any number of
// threads may run one at a time.
//
//   Linear proj = TRY(Linear::load_no_bias(src.push("out_proj"), 1024, 1024));
//   Tensor y = TRY(proj.forward(x));                // [1, t, 1024] -> [1, t, 1024]
//   y = TRY(gelu(y, GeluKind::tanh));
#pragma once

#include <cstddef>
#include <optional>

#include "cortts/src/config/tts_config.h"
#include "tensor/ops.h"
#include "tensor/tensor.h"
#include "tensor/weight_source.h"

namespace cortts {

using tensor::Result;
using tensor::Shape;
using tensor::Tensor;
using tensor::WeightSource;

// A dense layer y = x * weight^T (+ bias). The weight keeps the F16 or BF16
// form a checkpoint stores it in (half the bytes each product reads, the same
// results as its f32 values); the bias is f32.
struct Linear {
  tensor::Weight weight;       // <name>.weight [out, in]
  std::optional<Tensor> bias;  // <name>.bias [out], when the layer has one

  // Reads "weight" [out, in], then "bias" [out].
  static Result<Linear> load(const WeightSource& source, std::size_t in, std::size_t out);
  // Reads "weight" [out, in] only.
  static Result<Linear> load_no_bias(const WeightSource& source, std::size_t in, std::size_t out);

  // REQUIRES: x has at least two dimensions and its last is `in`.
  // [..., in] -> [..., out], the leading dimensions kept.
  Result<Tensor> forward(const Tensor& x) const;
};

// Layer normalisation over the last dimension, with mean removal and the
// biased variance: (x - mean) / sqrt(var + eps) * weight + bias.
struct LayerNorm {
  Tensor weight;               // <name>.weight [n]
  std::optional<Tensor> bias;  // <name>.bias [n]
  std::size_t n = 0;
  float eps = 0.0f;

  // Reads "weight" [dim], then "bias" [dim].
  static Result<LayerNorm> load(const WeightSource& source, std::size_t dim, float eps);
  // From tensors the caller holds. REQUIRES: weight is one-dimensional.
  static Result<LayerNorm> make(Tensor weight, std::optional<Tensor> bias, float eps);

  // REQUIRES: x's last dimension is n. The result has x's shape.
  Result<Tensor> forward(const Tensor& x) const;
};

// The two constants of the tanh-form GELU, x * sigmoid(A * x + B * x^3), by
// bit pattern: A = 2 * sqrt(2 / pi) and B = A * 0.044715, each as the f32
// the trained model used (not the nearest f32 to the exact value).
inline constexpr std::uint32_t GELU_TANH_LINEAR_BITS = 0x3FCC4229;  // 1.5957690
inline constexpr std::uint32_t GELU_TANH_CUBIC_BITS = 0x3D92227A;   // 0.071354821

// Element-wise x * sigmoid(x * (x^2 * B + A)), rounded step by step.
Result<Tensor> gelu_tanh(const Tensor& x);
// gelu_tanh or the tensor library's exact gelu_erf.
Result<Tensor> gelu(const Tensor& x, GeluKind kind);

}  // namespace cortts

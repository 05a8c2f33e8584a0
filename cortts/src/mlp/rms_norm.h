// RMS normalisation of the flow network's timestep embedders, in two kinds:
//   rms:     y = x * rsqrt(mean(x^2) + eps) * alpha
//   rms_var: y = x * rsqrt(var(x) + eps) * alpha, var the unbiased variance.
// The rms_var kind scales x itself, not x minus its mean: a constant input
// keeps its value times rsqrt(eps) times alpha.
//
// Ownership: holds alpha shared by reference. Thread-safety: read-only after
// load; forward may run on any number of threads at once.
//
//   RmsNorm norm{TRY(src.get("mlp.3.alpha", {512})), RmsNormKind::rms_var};
//   Tensor y = TRY(norm.forward(x));   // x [batch, 512] -> [batch, 512]
#pragma once

#include <bit>
#include <cstdint>

#include "cortts/src/config/tts_config.h"
#include "tensor/tensor.h"

namespace cortts {

// 1e-5 as the f32 nearest 0.00001.
inline constexpr float RMS_NORM_EPS = std::bit_cast<float>(std::uint32_t{0x3727C5AC});
static_assert(RMS_NORM_EPS == 1e-5f);

struct RmsNorm {
  tensor::Tensor alpha;  // <embedder>.mlp.3.alpha [flow_dim]
  RmsNormKind kind = RmsNormKind::rms_var;

  // Normalises over the last dimension; the result has x's shape.
  // REQUIRES: x's last dimension is alpha's length (else the tensor library's
  // broadcast error).
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& x) const;
};

}  // namespace cortts

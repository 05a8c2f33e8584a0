/*
 * Loads and runs the dense layer and the layer normalisation, and applies the GELU forms. Loaders
 * read the weight, then the bias, through the given source and return on the first failure.
 * Forward passes only hand the stored tensors to the tensor library.
 */
#include "cortts/src/layers.h"

#include <bit>
#include <utility>

namespace cortts {

Result<Linear> Linear::load(const WeightSource& source, std::size_t in, std::size_t out) {
  tensor::Weight weight = TRY(source.get_weight("weight", {out, in}));
  Tensor bias = TRY(source.get("bias", {out}));
  return Linear{std::move(weight), std::move(bias)};
}

Result<Linear> Linear::load_no_bias(const WeightSource& source, std::size_t in, std::size_t out) {
  tensor::Weight weight = TRY(source.get_weight("weight", {out, in}));
  return Linear{std::move(weight), std::nullopt};
}

Result<Tensor> Linear::forward(const Tensor& x) const {
  Tensor y = TRY(tensor::matmul_with_t(x, weight));
  // Without a bias, as after load_no_bias, the product is returned unchanged.
  if (bias) y = TRY(tensor::broadcast_add(y, *bias));
  return y;
}

Result<LayerNorm> LayerNorm::load(const WeightSource& source, std::size_t dim, float eps) {
  Tensor weight = TRY(source.get("weight", {dim}));
  Tensor bias = TRY(source.get("bias", {dim}));
  return make(std::move(weight), std::move(bias), eps);
}

Result<LayerNorm> LayerNorm::make(Tensor weight, std::optional<Tensor> bias, float eps) {
  TRY(weight.check_rank(1));
  // The normalised width comes from the weight itself, so load's dim enters only through the shape
  // check.
  std::size_t n = weight.shape()[0];
  return LayerNorm{std::move(weight), std::move(bias), n, eps};
}

Result<Tensor> LayerNorm::forward(const Tensor& x) const {
  return tensor::layer_norm(x, weight, bias, eps);
}

Result<Tensor> gelu_tanh(const Tensor& x) {
  // bit_cast rebuilds the exact stored bit patterns at compile time instead of rounding a decimal
  // literal.
  constexpr float linear = std::bit_cast<float>(GELU_TANH_LINEAR_BITS);
  constexpr float cubic = std::bit_cast<float>(GELU_TANH_CUBIC_BITS);
  return tensor::gelu_tanh(x, linear, cubic);
}

Result<Tensor> gelu(const Tensor& x, GeluKind kind) {
  return kind == GeluKind::tanh ? gelu_tanh(x) : tensor::gelu_erf(x);
}

}  // namespace cortts

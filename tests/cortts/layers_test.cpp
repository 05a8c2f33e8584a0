/*
 * Checks the network building blocks against hand-computed references: Linear loading and its
 * matrix product, LayerNorm with its variance rule, and the two GELU forms. Weights come from a
 * seeded fake source whose tensors can be replaced with set or withheld with omit before a
 * WeightSource reads them. Each push adds a name prefix to the lookups, so nobias.bias is what a
 * missing bias is reported as.
 */
#include <gtest/gtest.h>

#include <bit>
#include <memory>
#include <cmath>
#include <vector>

#include "cortts/src/layers.h"
#include "tests/support/fake_weights.h"

namespace cortts {
namespace {

using tensor::test::fake;
using tensor::test::FakeWeights;
using tensor::test::random_tensor;

// Loading with 512 in and 1024 out expects a [1024, 512] weight, so the [512, 1024] tensor under
// flipped is refused by name. The nobias tensors lack only their bias, which load requires and
// load_no_bias accepts.
TEST(Linear, LoadChecksShapeAndBias) {
  auto w = fake(11);
  w->set("flipped.weight", random_tensor({512, 1024}, 1));
  w->omit("nobias.bias");
  WeightSource src(w);

  EXPECT_TRUE(Linear::load(src.push("good"), 512, 1024).has_value());

  auto flipped = Linear::load_no_bias(src.push("flipped"), 512, 1024);
  ASSERT_FALSE(flipped);
  EXPECT_NE(flipped.error().to_string().find("flipped.weight"), std::string::npos);
  EXPECT_NE(flipped.error().to_string().find("wrong shape"), std::string::npos);

  auto missing_bias = Linear::load(src.push("nobias"), 512, 1024);
  ASSERT_FALSE(missing_bias);
  EXPECT_EQ(missing_bias.error().to_string(), "cannot find tensor nobias.bias");
  auto no_bias = Linear::load_no_bias(src.push("nobias"), 512, 1024);
  ASSERT_TRUE(no_bias);
  EXPECT_FALSE(no_bias->bias.has_value());
}

TEST(Linear, ForwardKeepsLeadingDimsAndAddsBias) {
  Linear lin = Linear::load(WeightSource(fake(12)).push("l"), 5, 3).value();
  Tensor x = random_tensor({1, 7, 5}, 2);
  Tensor y = lin.forward(x).value();
  ASSERT_EQ(y.shape(), (tensor::Shape{1, 7, 3}));

  std::vector<float> xv = x.to_vec(), wv = lin.weight.f32().to_vec(), bv = lin.bias->to_vec(),
                     yv = y.to_vec();
  for (std::size_t r = 0; r < 7; ++r) {
    for (std::size_t o = 0; o < 3; ++o) {
      // Weights are laid out [out, in]: output o of row r is bias[o] plus the sum over i of x[r,i]
      // times w[o,i], accumulated here in double.
      double ref = bv[o];
      for (std::size_t i = 0; i < 5; ++i) ref += double(xv[r * 5 + i]) * wv[o * 5 + i];
      EXPECT_NEAR(yv[r * 3 + o], ref, 1e-5) << "row " << r << " out " << o;
    }
  }
  // A last dimension of 4 does not match the 5 inputs, so forward returns an error.
  EXPECT_FALSE(lin.forward(random_tensor({7, 4}, 3)));
}

TEST(LayerNorm, ConstantVectorGivesTheBias) {
  // Every row is constant, so each deviation from the mean is zero and the output equals the bias
  // exactly, whatever the weight. The 1e-5 epsilon keeps the divisor above zero.
  LayerNorm norm = LayerNorm::load(WeightSource(fake(13)).push("n"), 6, 1e-5f).value();
  Tensor x = Tensor::full({2, 6}, 3.25f).value();
  std::vector<float> y = norm.forward(x).value().to_vec();
  std::vector<float> bias = norm.bias->to_vec();
  for (std::size_t i = 0; i < y.size(); ++i) EXPECT_EQ(y[i], bias[i % 6]);
}

TEST(LayerNorm, NormalisesWithTheBiasedVariance) {
  Tensor weight = Tensor::full({4}, 2.0f).value();
  Tensor bias = Tensor::full({4}, 1.0f).value();
  LayerNorm norm = LayerNorm::make(weight, bias, 0.0f).value();
  EXPECT_EQ(norm.n, 4u);
  // mean 2.5, biased variance 1.25
  std::vector<float> y =
      norm.forward(Tensor::from_vec({1, 2, 3, 4}, {1, 4}).value()).value().to_vec();
  // Biased means the squared deviations 2.25, 0.25, 0.25 and 2.25 (sum 5) are divided by 4, not 3.
  // An epsilon of 0 works here because that variance is nonzero.
  const float sd = std::sqrt(1.25f);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(y[i], (i + 1 - 2.5f) / sd * 2.0f + 1.0f, 1e-6);
}

TEST(LayerNorm, MakeRefusesAWeightOfTwoDims) {
  auto norm = LayerNorm::make(Tensor::zeros({2, 3}).value(), std::nullopt, 1e-5f);
  ASSERT_FALSE(norm);
  EXPECT_NE(norm.error().to_string().find("unexpected number of dims"), std::string::npos);
}

// The step-by-step f32 computation with the model's constants.
float gelu_tanh_reference(float x) {
  const float a = std::bit_cast<float>(0x3FCC4229u);
  const float b = std::bit_cast<float>(0x3D92227Au);
  // The value is x · 1/(1 + exp(-x·(a + b·x²))), built one f32 step at a time, so its rounding
  // follows a fixed sequence that EXPECT_FLOAT_EQ checks gelu_tanh against.
  const float s = x * x;
  const float u = s * b + a;
  const float v = u * x;
  const float w = 1.0f / (1.0f + std::exp(-v));
  return w * x;
}

TEST(GeluTanh, UsesTheModelsConstantsAndOrder) {
  EXPECT_EQ(std::bit_cast<float>(GELU_TANH_LINEAR_BITS), 1.5957690f);
  EXPECT_EQ(std::bit_cast<float>(GELU_TANH_CUBIC_BITS), 0.071354821f);
  std::vector<float> xs = {0.0f, 1.0f, -1.0f, 0.5f, -3.0f, 2.75f, 12.0f, -12.0f};
  std::vector<float> y =
      gelu_tanh(Tensor::from_vec(xs, {2, 4}).value()).value().to_vec();
  for (std::size_t i = 0; i < xs.size(); ++i) {
    EXPECT_FLOAT_EQ(y[i], gelu_tanh_reference(xs[i])) << xs[i];
  }
  // x = 0 gives exactly 0. At ±12 the sigmoid has saturated, so the outputs are x and 0 within
  // 1e-5.
  EXPECT_EQ(y[0], 0.0f);
  EXPECT_NEAR(y[1], 0.8412f, 1e-4);                    // the exact form gives 0.8413
  EXPECT_NEAR(y[6], 12.0f, 1e-5);
  EXPECT_NEAR(y[7], 0.0f, 1e-5);
}

TEST(Gelu, SelectsTheFormByKind) {
  Tensor x = Tensor::from_vec({1.0f}, {1}).value();
  // At x = 1 the two forms differ by about 1.5e-4, far outside the 2e-6 tolerance, so a swapped
  // selection fails.
  EXPECT_NEAR(gelu(x, GeluKind::tanh).value().to_vec()[0], 0.841192f, 2e-6);
  EXPECT_NEAR(gelu(x, GeluKind::erf).value().to_vec()[0], 0.841345f, 2e-6);
}

}  // namespace
}  // namespace cortts

// The flow network against a naive double-precision reference, its weight
// names, and its edge cases.
#include "cortts/src/mlp/flow_net.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tensor/ops.h"
#include "tests/support/fake_weights.h"
#include "tests/support/shipped_models.h"

namespace cortts {
namespace {

using tensor::Shape;
using tensor::Tensor;
using tensor::WeightSource;
using tensor::test::FakeWeights;
using tavi_voice::test::shipped_languages;
using tavi_voice::test::shipped_model;

using Row = std::vector<double>;

// Fills only the fields the flow network and its reference read; every other FlowLMConfig field
// keeps its default.
FlowLMConfig flow_config(std::size_t flow_dim, std::size_t depth, std::size_t ldim,
                         std::size_t d_model, std::optional<std::size_t> z_dim, FlowType type,
                         RmsNormKind kind) {
  FlowLMConfig c;
  c.d_model = d_model;
  c.flow_dim = flow_dim;
  c.flow_depth = depth;
  c.ldim = ldim;
  c.z_dim = z_dim;
  c.flow_type = type;
  c.time_rms_norm = kind;
  return c;
}

// The reference reads the same fabricated weights by their checkpoint names.
class Reference {
 public:
  // Holds the weights by reference, so the FakeWeights must outlive this object; cond_dim_ is the
  // conditioning width, which the load test shows is z_dim when set (6 over d_model 10).
  Reference(const FakeWeights& weights, const FlowLMConfig& config)
      : w_(weights), c_(config), cond_dim_(flow_cond_dim(config)) {}

  // Runs one row in double precision, in this order: h = input_proj(x); c = cond_embed(cond) plus
  // the mean of the time embeddings; adaLN residual blocks over h; then the final modulated layer.
  Row forward(const Row& cond, const std::vector<double>& times, const Row& x) const {
    const std::size_t fd = c_.flow_dim;
    Row h = linear("flow_net.input_proj", x, c_.ldim, fd);
    Row c = linear("flow_net.cond_embed", cond, cond_dim_, fd);
    if (!times.empty()) {
      Row e(fd, 0.0);
      for (std::size_t i = 0; i < times.size(); ++i) {
        const Row ei = timestep("flow_net.time_embed." + std::to_string(i), times[i]);
        for (std::size_t k = 0; k < fd; ++k) e[k] += ei[k];
      }
      // The time embeddings are averaged, not summed: with two times, c gains (e0 + e1) / 2; with
      // none, c stays the bare cond embedding.
      for (std::size_t k = 0; k < fd; ++k) c[k] += e[k] / double(times.size());
    }
    // SiLU of the conditioning is taken once and feeds every block's modulation and the final
    // layer's.
    const Row sc = silu(c);
    for (std::size_t l = 0; l < c_.flow_depth; ++l) {
      const std::string p = "flow_net.res_blocks." + std::to_string(l);
      // The 3 * fd modulation row is read as shift [0, fd), scale [fd, 2fd) and gate [2fd, 3fd),
      // matching the indexing in the next lines.
      const Row m = linear(p + ".adaLN_modulation.1", sc, fd, 3 * fd);
      Row y = layer_norm(h, get(p + ".in_ln.weight", {fd}), get(p + ".in_ln.bias", {fd}));
      // Scale enters as 1 + scale, so an all-zero modulation leaves the normalised row unchanged.
      for (std::size_t k = 0; k < fd; ++k) y[k] = y[k] * (1.0 + m[fd + k]) + m[k];
      y = linear(p + ".mlp.2", silu(linear(p + ".mlp.0", y, fd, fd)), fd, fd);
      // Gated residual: a zero gate adds nothing, so the block passes h through untouched.
      for (std::size_t k = 0; k < fd; ++k) h[k] += m[2 * fd + k] * y[k];
    }
    // The final layer has only shift and scale, hence 2 * fd outputs and no gate.
    const Row m = linear("flow_net.final_layer.adaLN_modulation.1", sc, fd, 2 * fd);
    // The final norm has no learned parameters here: unit weight and zero bias.
    Row y = layer_norm(h, std::vector<float>(fd, 1.0f), std::vector<float>(fd, 0.0f));
    for (std::size_t k = 0; k < fd; ++k) y[k] = y[k] * (1.0 + m[fd + k]) + m[k];
    return linear("flow_net.final_layer.linear", y, fd, c_.ldim);
  }

 private:
  // Reads the named tensor at the expected shape and flattens it to floats.
  std::vector<float> get(const std::string& name, const Shape& shape) const {
    return w_.get(name, shape).value().to_vec();
  }
  // The weight is row-major [out, in], so y[o] = b[o] + sum over i of wt[o * in + i] * x[i]; with
  // in = 3, output 1 uses wt[3..5]. Sums run in double.
  Row linear(const std::string& p, const Row& x, std::size_t in, std::size_t out) const {
    const std::vector<float> wt = get(p + ".weight", {out, in});
    const std::vector<float> b = get(p + ".bias", {out});
    Row y(out);
    for (std::size_t o = 0; o < out; ++o) {
      double s = b[o];
      for (std::size_t i = 0; i < in; ++i) s += double(wt[o * in + i]) * x[i];
      y[o] = s;
    }
    return y;
  }
  // SiLU as v * sigmoid(v), written v / (1 + e^-v).
  static Row silu(Row x) {
    for (double& v : x) v = v / (1.0 + std::exp(-v));
    return x;
  }
  // Uses the population variance (divides by n) with epsilon 1e-6 inside the square root.
  static Row layer_norm(const Row& x, const std::vector<float>& w, const std::vector<float>& b) {
    double mean = 0, var = 0;
    for (double v : x) mean += v;
    mean /= double(x.size());
    for (double v : x) var += (v - mean) * (v - mean);
    var /= double(x.size());
    Row y(x.size());
    for (std::size_t k = 0; k < x.size(); ++k)
      y[k] = (x[k] - mean) / std::sqrt(var + 1e-6) * w[k] + b[k];
    return y;
  }
  // Sinusoidal embedding: 128 frequencies give 256 features, cosines first and sines second. The
  // features go through a two-layer MLP with SiLU, then an alpha-scaled norm whose kind decides
  // the denominator.
  Row timestep(const std::string& p, double t) const {
    const std::size_t fd = c_.flow_dim;
    const std::vector<float> freqs = get(p + ".freqs", {128});
    Row e(256);
    for (std::size_t k = 0; k < 128; ++k) {
      e[k] = std::cos(t * freqs[k]);
      e[128 + k] = std::sin(t * freqs[k]);
    }
    Row h = linear(p + ".mlp.2", silu(linear(p + ".mlp.0", e, 256, fd)), fd, fd);
    const std::vector<float> alpha = get(p + ".mlp.3.alpha", {fd});
    const double n = double(fd);
    double denom = 0;
    // rms uses the mean square over n. The other kind uses the variance about the mean over n - 1;
    // with fd = 8 it divides by 7. Neither kind centres h itself.
    if (c_.time_rms_norm == RmsNormKind::rms) {
      for (double v : h) denom += v * v;
      denom /= n;
    } else {
      double mean = 0;
      for (double v : h) mean += v;
      mean /= n;
      for (double v : h) denom += (v - mean) * (v - mean);
      denom /= n - 1;
    }
    // Epsilon here is 1e-5, unlike the 1e-6 in layer_norm.
    for (std::size_t k = 0; k < fd; ++k) h[k] = h[k] / std::sqrt(denom + 1e-5) * alpha[k];
    return h;
  }

  const FakeWeights& w_;
  FlowLMConfig c_;
  std::size_t cond_dim_;
};

// Concatenates the rows into a [rows, width] tensor. It needs at least one row, and every row must
// have the width of the first.
Tensor rows_tensor(const std::vector<Row>& rows) {
  std::vector<float> v;
  for (const Row& r : rows) v.insert(v.end(), r.begin(), r.end());
  return Tensor::from_vec(std::move(v), {rows.size(), rows.front().size()}).value();
}

// Widens a seeded random float tensor to double, so the network and the reference see
// bit-identical inputs.
Row random_row(std::size_t n, std::uint64_t seed) {
  const std::vector<float> v = tensor::test::random_tensor({n}, seed).to_vec();
  return Row(v.begin(), v.end());
}

// Largest difference relative to the largest reference magnitude.
double relative_error(const std::vector<float>& got, const Row& want) {
  // The magnitude floor of 1e-12 keeps an all-zero reference from dividing by zero.
  double err = 0, mag = 1e-12;
  for (std::size_t i = 0; i < want.size(); ++i) {
    err = std::max(err, std::abs(double(got[i]) - want[i]));
    mag = std::max(mag, std::abs(want[i]));
  }
  return err / mag;
}

// Timestep frequencies as a trained model has them, so the angles span many
// scales (fabricated uniform values would all be tiny).
void pin_frequencies(FakeWeights& weights, std::size_t n_time) {
  // f[k] = 10000^(-k / 128): k = 0 gives 1 and k = 64 gives 0.01. Names carry the "flow_lm."
  // prefix because the network reads through that push.
  std::vector<float> f(128);
  for (std::size_t k = 0; k < 128; ++k) f[k] = std::exp(-std::log(10000.0f) * float(k) / 128.0f);
  for (std::size_t i = 0; i < n_time; ++i)
    weights.set("flow_lm.flow_net.time_embed." + std::to_string(i) + ".freqs",
                Tensor::from_vec(f, {128}).value());
}

// The name labels the case in generated test names and in PrintTo output.
struct GeometryCase {
  const char* name;
  FlowLMConfig config;
};

// gtest prints a failing parameter with this instead of its raw bytes.
void PrintTo(const GeometryCase& c, std::ostream* os) { *os << c.name; }

// Two rows through the network and through the reference.
void expect_rows_match_reference(const FlowLMConfig& config) {
  auto weights = std::make_shared<FakeWeights>(11, 0.05f);
  // Time conditions per flow type; the load test shows two time_embed groups for lsd.
  const std::size_t n_time = flow_time_conditions(config.flow_type);
  pin_frequencies(*weights, n_time);
  const WeightSource root(weights);
  const FlowNet net = FlowNet::load(root.push("flow_lm"), config).value();
  ASSERT_EQ(net.n_time, n_time);
  ASSERT_EQ(net.time_embed.size(), n_time);
  ASSERT_EQ(net.res_blocks.size(), config.flow_depth);

  // The reference reads the names without the model's prefix.
  auto by_name = std::make_shared<FakeWeights>(0);
  // substr(8) strips the 8-character "flow_lm." prefix, because the reference builds names
  // starting at "flow_net.".
  for (const auto& t : weights->tensors()) by_name->set(t.name.substr(8), t.value);
  const Reference ref(*by_name, config);

  const std::size_t cond_dim = flow_cond_dim(config);
  const std::vector<Row> conds = {random_row(cond_dim, 1), random_row(cond_dim, 2)};
  const std::vector<Row> xs = {random_row(config.ldim, 3), random_row(config.ldim, 4)};
  // Per row, the decode-step times of an lsd sampler with N = 4, steps 0 and 2.
  const std::vector<std::vector<double>> row_times = {{0.0, 0.25}, {0.5, 0.75}};
  std::vector<Tensor> times;
  // One [2, 1] tensor per time condition, holding column i of row_times; with n_time = 1 only the
  // first time of each row is used.
  for (std::size_t i = 0; i < n_time; ++i) {
    times.push_back(Tensor::from_vec({float(row_times[0][i]), float(row_times[1][i])}, {2, 1}).value());
  }

  const Tensor out = net.forward(rows_tensor(conds), times, rows_tensor(xs)).value();
  ASSERT_EQ(out.shape(), (Shape{2, config.ldim}));
  const std::vector<float> got = out.to_vec();
  for (std::size_t b = 0; b < 2; ++b) {
    // The reference gets the same leading n_time times the network got for this row.
    std::vector<double> t(row_times[b].begin(), row_times[b].begin() + n_time);
    const Row want = ref.forward(conds[b], t, xs[b]);
    // Row b of the flattened [2, ldim] output is the ldim floats starting at b * ldim.
    const std::vector<float> row(got.begin() + b * config.ldim, got.begin() + (b + 1) * config.ldim);
    // The tolerance is relative to the largest reference magnitude, which allows for
    // float-versus-double rounding.
    EXPECT_LT(relative_error(row, want), 1e-4) << "batch row " << b;
  }
}

// Runs the reference comparison for the flow config of every shipped language model.
TEST(FlowNetGeometry, ShippedGeometriesMatchReferenceRowByRow) {
  for (const std::string& language : shipped_languages()) {
    SCOPED_TRACE(language);
    const auto shipped = shipped_model(language);
    ASSERT_TRUE(shipped.has_value()) << shipped.error().to_string();
    expect_rows_match_reference(shipped->flow_lm);
  }
}

class FlowNetGeometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(FlowNetGeometry, MatchesReferenceRowByRow) { expect_rows_match_reference(GetParam().config); }

// Two small geometries: flow_matching with two blocks and no z_dim, and lsd with depth 0 and z_dim
// 6, which leaves only the embeddings and the final layer.
INSTANTIATE_TEST_SUITE_P(
    Small, FlowNetGeometry,
    ::testing::Values(
        GeometryCase{"flow_matching_rms", flow_config(16, 2, 4, 8, std::nullopt,
                                                      FlowType::flow_matching, RmsNormKind::rms)},
        GeometryCase{"depth0_lsd", flow_config(16, 0, 4, 8, 6, FlowType::lsd,
                                               RmsNormKind::rms)}),
    [](const auto& info) { return std::string(info.param.name); });

// Load must request exactly these names and shapes, in this order. Time embeddings come first,
// then cond_embed, input_proj, the blocks, and the final linear before the final modulation. With
// flow_dim 8, block modulation is 3 * 8 = 24 wide, the final one 2 * 8 = 16, and ldim is 4.
TEST(FlowNetLoad, ReadsTheCheckpointNamesInOrder) {
  auto weights = std::make_shared<FakeWeights>(5);
  const FlowLMConfig config = flow_config(8, 2, 4, 10, 6, FlowType::lsd, RmsNormKind::rms_var);
  ASSERT_TRUE(FlowNet::load(WeightSource(weights).push("flow_lm"), config));

  std::vector<std::pair<std::string, Shape>> want;
  for (int i = 0; i < 2; ++i) {
    const std::string p = "flow_lm.flow_net.time_embed." + std::to_string(i);
    want.push_back({p + ".mlp.0.weight", {8, 256}});
    want.push_back({p + ".mlp.0.bias", {8}});
    want.push_back({p + ".mlp.2.weight", {8, 8}});
    want.push_back({p + ".mlp.2.bias", {8}});
    want.push_back({p + ".mlp.3.alpha", {8}});
    want.push_back({p + ".freqs", {128}});
  }
  want.push_back({"flow_lm.flow_net.cond_embed.weight", {8, 6}});  // z_dim wins over d_model
  want.push_back({"flow_lm.flow_net.cond_embed.bias", {8}});
  want.push_back({"flow_lm.flow_net.input_proj.weight", {8, 4}});
  want.push_back({"flow_lm.flow_net.input_proj.bias", {8}});
  for (int l = 0; l < 2; ++l) {
    const std::string p = "flow_lm.flow_net.res_blocks." + std::to_string(l);
    want.push_back({p + ".in_ln.weight", {8}});
    want.push_back({p + ".in_ln.bias", {8}});
    want.push_back({p + ".mlp.0.weight", {8, 8}});
    want.push_back({p + ".mlp.0.bias", {8}});
    want.push_back({p + ".mlp.2.weight", {8, 8}});
    want.push_back({p + ".mlp.2.bias", {8}});
    want.push_back({p + ".adaLN_modulation.1.weight", {24, 8}});
    want.push_back({p + ".adaLN_modulation.1.bias", {24}});
  }
  want.push_back({"flow_lm.flow_net.final_layer.linear.weight", {4, 8}});
  want.push_back({"flow_lm.flow_net.final_layer.linear.bias", {4}});
  want.push_back({"flow_lm.flow_net.final_layer.adaLN_modulation.1.weight", {16, 8}});
  want.push_back({"flow_lm.flow_net.final_layer.adaLN_modulation.1.bias", {16}});

  std::vector<std::pair<std::string, Shape>> got;
  for (const auto& t : weights->tensors()) got.push_back({t.name, t.value.shape()});
  EXPECT_EQ(got, want);
}

// The omitted bias is the second-to-last tensor of block 1, so a load that went on past it would
// ask for more names.
TEST(FlowNetLoad, FirstMissingTensorEndsTheLoad) {
  auto weights = std::make_shared<FakeWeights>(5);
  weights->omit("flow_lm.flow_net.res_blocks.1.mlp.2.bias");
  const FlowLMConfig config = flow_config(8, 2, 4, 10, std::nullopt, FlowType::drifting,
                                          RmsNormKind::rms_var);
  auto net = FlowNet::load(WeightSource(weights).push("flow_lm"), config);
  ASSERT_FALSE(net);
  EXPECT_EQ(net.error().to_string(), "cannot find tensor flow_lm.flow_net.res_blocks.1.mlp.2.bias");
  // Nothing after the failed read was asked for.
  EXPECT_EQ(weights->names().back(), "flow_lm.flow_net.res_blocks.1.mlp.2.weight");
}

TEST(FlowNetForward, ZeroModulationIsIdentityAndZeroGateSkipsTheBlock) {
  // adaLN weights and biases all zero: shift = scale = gate = 0, so every
  // residual block passes h through and the final layer is linear(norm(h)).
  auto weights = std::make_shared<FakeWeights>(9, 0.1f);
  // With pointwise and no times, the conditioning is the cond embedding alone, of width d_model 6.
  const FlowLMConfig config = flow_config(8, 3, 4, 6, std::nullopt, FlowType::pointwise,
                                          RmsNormKind::rms_var);
  for (int l = 0; l < 3; ++l) {
    const std::string p = "flow_lm.flow_net.res_blocks." + std::to_string(l) + ".adaLN_modulation.1";
    weights->set(p + ".weight", Tensor::zeros({24, 8}).value());
    weights->set(p + ".bias", Tensor::zeros({24}).value());
  }
  weights->set("flow_lm.flow_net.final_layer.adaLN_modulation.1.weight", Tensor::zeros({16, 8}).value());
  weights->set("flow_lm.flow_net.final_layer.adaLN_modulation.1.bias", Tensor::zeros({16}).value());
  const FlowNet net = FlowNet::load(WeightSource(weights).push("flow_lm"), config).value();

  const Tensor cond = tensor::test::random_tensor({1, 6}, 1);
  const Tensor x = tensor::test::random_tensor({1, 4}, 2);
  const Tensor out = net.forward(cond, {}, x).value();

  // The expectations are rebuilt from the network's own parts: each block must return h
  // bit-for-bit.
  const Tensor h = net.input_proj.forward(x).value();
  for (const FlowResBlock& block : net.res_blocks) {
    const Tensor sc = tensor::silu(net.cond_embed.forward(cond).value()).value();
    EXPECT_EQ(block.forward(h, sc).value().to_vec(), h.to_vec());
  }
  // Because every block is the identity, the output must be exactly final_linear(final_norm(h)).
  const Tensor normed = net.final_layer.final_norm.forward(h).value();
  EXPECT_EQ(out.to_vec(), net.final_layer.linear.forward(normed).value().to_vec());

  // The final norm has weight 1 and bias 0: each row comes out centred.
  double mean = 0;
  // A single row of flow_dim 8 elements, so the mean is the sum over 8.
  for (float v : normed.to_vec()) mean += v;
  EXPECT_NEAR(mean / 8.0, 0.0, 1e-6);
}

TEST(FlowNetForward, WithoutTimesTheConditioningIsTheCondEmbedding) {
  // A drifting net with depth 0: out = final_layer(input_proj(x), cond_embed(cond)).
  auto weights = std::make_shared<FakeWeights>(3, 0.2f);
  // Depth 0 means no residual blocks, so the output is the final layer applied directly to the
  // projected input.
  const FlowLMConfig config = flow_config(8, 0, 4, 6, std::nullopt, FlowType::drifting,
                                          RmsNormKind::rms);
  const FlowNet net = FlowNet::load(WeightSource(weights).push("flow_lm"), config).value();
  const Tensor cond = tensor::test::random_tensor({3, 6}, 1);
  const Tensor x = tensor::test::random_tensor({3, 4}, 2);
  const Tensor c = net.cond_embed.forward(cond).value();
  // Built from the same components in the same order, so exact equality is expected.
  const Tensor want =
      net.final_layer.forward(net.input_proj.forward(x).value(), tensor::silu(c).value()).value();
  EXPECT_EQ(net.forward(cond, {}, x).value().to_vec(), want.to_vec());
}

TEST(FlowNetForward, CondOfTheWrongWidthIsATensorError) {
  auto weights = std::make_shared<FakeWeights>(3);
  const FlowLMConfig config = flow_config(8, 1, 4, 6, std::nullopt, FlowType::drifting,
                                          RmsNormKind::rms);
  const FlowNet net = FlowNet::load(WeightSource(weights).push("flow_lm"), config).value();
  // z_dim is unset, so the cond width must be d_model 6; a width of 7 must fail instead of being
  // read.
  EXPECT_FALSE(net.forward(Tensor::zeros({1, 7}).value(), {}, Tensor::zeros({1, 4}).value()));
}

TEST(Modulate, ZeroShiftAndScaleReturnTheInput) {
  const Tensor x = tensor::test::random_tensor({2, 5}, 4);
  const Tensor zero = Tensor::zeros({2, 5}).value();
  // Zero shift and zero scale give x * (1 + 0) + 0, which is exactly x.
  EXPECT_EQ(modulate(x, zero, zero).value().to_vec(), x.to_vec());

  const Tensor shift = Tensor::full({1, 5}, 0.5f).value();
  const Tensor scale = Tensor::full({1, 5}, 1.0f).value();  // broadcast over the batch
  const std::vector<float> y = modulate(x, shift, scale).value().to_vec();
  const std::vector<float> xv = x.to_vec();
  // A scale of 1 makes the factor 1 + 1 = 2, so each element is x * 2 + 0.5; doubling is exact in
  // float, so exact equality holds.
  for (std::size_t i = 0; i < xv.size(); ++i) EXPECT_EQ(y[i], xv[i] * 2.0f + 0.5f);
}

TEST(RmsNorm, RmsVarScalesAConstantInputItself) {
  // Zero variance: the output is x * rsqrt(1e-5) * alpha, not zero.
  const Tensor alpha = Tensor::from_vec({1.0f, 2.0f, -1.0f, 0.5f}, {4}).value();
  const RmsNorm norm{alpha, RmsNormKind::rms_var};
  const std::vector<float> y = norm.forward(Tensor::full({2, 4}, 3.0f).value()).value().to_vec();
  // Constant 3 has zero variance, so the denominator is sqrt(0 + 1e-5) and every output is 3 /
  // sqrt(1e-5) times its alpha.
  const float factor = 3.0f / std::sqrt(1e-5f);
  const std::vector<float> a = alpha.to_vec();
  for (std::size_t i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(y[i], factor * a[i % 4]);
}

TEST(RmsNorm, BothKindsMatchTheirDefinitions) {
  const std::vector<float> xv = {1.0f, -2.0f, 3.5f, 0.25f, 4.0f, -1.0f};
  const Tensor x = Tensor::from_vec(xv, {1, 6}).value();
  const Tensor alpha = Tensor::from_vec({1, 1, 1, 2, 2, 2}, {6}).value();
  double sq = 0, mean = 0, var = 0;
  for (float v : xv) sq += double(v) * v, mean += v;
  mean /= 6;
  for (float v : xv) var += (v - mean) * (v - mean);
  const double rms_factor = 1.0 / std::sqrt(sq / 6 + 1e-5);
  // rms_var scales the uncentred x by this factor: the variance is about the mean, but the mean is
  // not subtracted from the output.
  const double var_factor = 1.0 / std::sqrt(var / 5 + 1e-5);  // unbiased: n - 1
  const std::vector<float> a = alpha.to_vec();

  const std::vector<float> y_rms = RmsNorm{alpha, RmsNormKind::rms}.forward(x).value().to_vec();
  const std::vector<float> y_var = RmsNorm{alpha, RmsNormKind::rms_var}.forward(x).value().to_vec();
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_NEAR(y_rms[i], xv[i] * rms_factor * a[i], 1e-5);
    EXPECT_NEAR(y_var[i], xv[i] * var_factor * a[i], 1e-5);
  }
}

}  // namespace
}  // namespace cortts

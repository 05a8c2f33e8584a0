/*
 * Tests for the latent sampling step, at two levels. `run_flow` is driven with a recording net
 * whose output is a plain function of its inputs, so the test can check each call's time tensors
 * and then redo the integration element by element. `sample_latent` is then run over a tiny
 * fake-weight flow LM and compared bit for bit with the same step rebuilt from the model's own
 * parts. A generator copy drawing the same noise confirms that the noise is the only thing drawn.
 * Error cases check when the generator has advanced and when it has not.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cortts/src/flow_lm/flow_lm.h"
#include "src/rng/sample_latent.h"
#include "tensor/ops.h"
#include "tests/support/fake_weights.h"

namespace tavi_voice::rng {
namespace {

using cortts::FlowLM;
using cortts::FlowType;
using tensor::Shape;
using tensor::Tensor;
using tensor::test::FakeWeights;

// Compares through bit patterns, so equality is exact and a NaN or a signed zero cannot pass or
// fail by float comparison.
std::vector<std::uint32_t> bits_of(const Tensor& t) {
  std::vector<std::uint32_t> bits;
  for (float v : t.to_vec()) bits.push_back(std::bit_cast<std::uint32_t>(v));
  return bits;
}

// Seed 42 by default, so every call gives a generator in the same state; tests rely on this to
// build twins.
SamplerRng make_rng(std::uint64_t seed = 42) { return SamplerRng::make(seed, 0.3f, std::nullopt).value(); }

// The noise sample_latent draws first from a generator in this state.
Tensor noise_of(SamplerRng rng, std::size_t batch, std::size_t ldim) {
  // The generator is taken by value, so the caller's copy is left where it was and can still be
  // passed to `sample_latent` to draw the same values. The values are laid out row by row: batch 2
  // and ldim 4 take 8 draws.
  std::vector<float> v(batch * ldim);
  for (float& x : v) x = rng.noise_value();
  return Tensor::from_vec(std::move(v), {batch, ldim}).value();
}

// ---- The flow alone, through a net that records its calls ----

struct Call {
  // One entry per time tensor passed, in order; an empty list means the net was called with no
  // time conditions.
  std::vector<std::vector<float>> times;  // each time tensor's values
  std::vector<float> x;
};

// out = 2x + 1 + sum of the times: every input shows in the result.
struct RecordingNet {
  // Filled in call order, so index k is the k-th step of the flow.
  std::vector<Call> calls;
  FlowNetPass pass() {
    // The lambda captures `this`, so the `RecordingNet` must outlive the pass it hands out.
    return [this](std::span<const Tensor> times, const Tensor& x) -> Result<Tensor> {
      Call call{{}, x.to_vec()};
      float t_sum = 0.0f;
      for (const Tensor& t : times) {
        // Each time tensor must have one row per batch row and a single column.
        EXPECT_EQ(t.shape(), (Shape{x.shape()[0], 1}));
        call.times.push_back(t.to_vec());
        // Only row 0 is summed; the caller checks that every row holds the same time.
        t_sum += t.to_vec()[0];
      }
      calls.push_back(std::move(call));
      // For example, x = 0.5 with times 0 and 1 gives 2 * 0.5 + 1 + 1 = 3, so a wrong or missing
      // time changes the result.
      return tensor::add_scalar(TRY(tensor::scale(x, 2.0f)), 1.0f + t_sum);
    };
  }
};

struct FlowCase {
  const char* name;
  FlowType type;
  std::size_t steps;
  // `{{}}` is one expected call with no times.
  std::vector<std::vector<float>> times;  // per expected call, the time values
};

class RunFlow : public testing::TestWithParam<FlowCase> {};

TEST_P(RunFlow, CallsTheNetWithTheStepTimesAndIntegrates) {
  const FlowCase& c = GetParam();
  const Tensor noise = tensor::test::random_tensor({2, 3}, 5);
  RecordingNet net;
  // Batch 2, so each expected time appears as a two-element tensor below.
  const Tensor out = run_flow(c.type, c.steps, noise, net.pass()).value();

  ASSERT_EQ(net.calls.size(), c.times.size());
  for (std::size_t k = 0; k < c.times.size(); ++k) {
    ASSERT_EQ(net.calls[k].times.size(), c.times[k].size()) << "call " << k;
    for (std::size_t i = 0; i < c.times[k].size(); ++i)
      EXPECT_EQ(net.calls[k].times[i], (std::vector<float>{c.times[k][i], c.times[k][i]}))
          << "call " << k << " time " << i;
  }

  // The same flow written out element by element, in f32 as the step does.
  std::vector<float> x = noise.to_vec();
  // For lsd_3, dt = 1/3. The second call gets times 1/3 and 2/3 and adds net_out / 3 to each
  // value.
  const float dt = 1.0f / static_cast<float>(c.steps);
  for (const std::vector<float>& times : c.times) {
    float t_sum = 0.0f;
    for (float t : times) t_sum += t;
    for (float& v : x) {
      const float net_out = 2.0f * v + (1.0f + t_sum);
      // Drifting replaces x with the net output, pointwise adds the output unscaled, and the other
      // types add output times dt. Multiplying before adding mirrors the step's f32 order, so
      // exact equality holds.
      if (c.type == FlowType::drifting) {
        v = net_out;
      } else if (c.type == FlowType::pointwise) {
        v = v + net_out;
      } else {
        const float scaled = net_out * dt;
        v = v + scaled;
      }
    }
  }
  EXPECT_EQ(out.shape(), noise.shape());
  EXPECT_EQ(out.to_vec(), x);
}

// lsd passes a start and end time per step, and flow_matching passes one time, k / steps. Drifting
// and pointwise make a single call with no times whatever the step count: five steps still expect
// one call.
INSTANTIATE_TEST_SUITE_P(
    Types, RunFlow,
    testing::Values(
        FlowCase{"lsd_1", FlowType::lsd, 1, {{0.0f, 1.0f}}},
        FlowCase{"lsd_3", FlowType::lsd, 3,
                 {{0.0f, 1.0f / 3.0f}, {1.0f / 3.0f, 2.0f / 3.0f}, {2.0f / 3.0f, 3.0f / 3.0f}}},
        FlowCase{"flow_matching_1", FlowType::flow_matching, 1, {{0.0f}}},
        FlowCase{"flow_matching_4", FlowType::flow_matching, 4, {{0.0f}, {0.25f}, {0.5f}, {0.75f}}},
        FlowCase{"drifting_1", FlowType::drifting, 1, {{}}},
        FlowCase{"drifting_5", FlowType::drifting, 5, {{}}},
        FlowCase{"pointwise_1", FlowType::pointwise, 1, {{}}},
        FlowCase{"pointwise_5", FlowType::pointwise, 5, {{}}}),
    [](const testing::TestParamInfo<FlowCase>& info) { return std::string(info.param.name); });

TEST(RunFlowErrors, TheFirstNetErrorEndsTheFlow) {
  int calls = 0;
  // Fails on every call, so a count above one would mean the flow went on after an error.
  const FlowNetPass failing = [&](std::span<const Tensor>, const Tensor&) -> Result<Tensor> {
    ++calls;
    return fail("net broke");
  };
  // Four lsd steps are requested; the count of 1 shows the error ends the flow at the first step.
  auto out = run_flow(FlowType::lsd, 4, tensor::test::random_tensor({1, 3}, 1), failing);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "net broke");
  EXPECT_EQ(calls, 1);
}

// ---- The whole step over a small flow LM ----

cortts::TTSConfig tiny(FlowType type, std::optional<std::size_t> z_dim) {
  // A model small enough to build from fake weights; ldim 4 sets the latent width and the noise
  // count per batch row.
  cortts::FlowLMConfig c;
  c.d_model = 8;
  c.num_heads = 2;
  c.num_layers = 1;
  c.dim_feedforward = 16;
  c.max_period = 10000.0f;
  c.n_bins = 10;
  c.lut_dim = 8;
  c.flow_dim = 6;
  c.flow_depth = 2;
  c.ldim = 4;
  c.flow_type = type;
  c.z_dim = z_dim;
  cortts::TTSConfig config;
  config.flow_lm = c;
  return config;
}

// Seeded fake weights, with these two names left out of the source; a scale of 0 gives all-zero
// weights.
std::shared_ptr<FakeWeights> weights(std::uint64_t seed, float scale = 0.5f) {
  auto w = std::make_shared<FakeWeights>(seed, scale);
  w->omit("conditioner.output_proj.weight");
  w->omit("conditioner.learnt_padding");
  return w;
}

FlowLM load(FlowType type, std::optional<std::size_t> z_dim, std::uint64_t seed = 3) {
  auto lm = FlowLM::load(tensor::WeightSource(weights(seed)), nullptr, tiny(type, z_dim), {});
  EXPECT_TRUE(lm) << lm.error().to_string();
  return std::move(lm).value();
}

struct StepCase {
  const char* name;
  FlowType type;
  std::optional<std::size_t> z_dim;
  std::size_t steps;
};

class SampleLatent : public testing::TestWithParam<StepCase> {};

// The step against its definition, written with the model's own parts.
TEST_P(SampleLatent, MatchesTheStepWrittenOut) {
  const StepCase& c = GetParam();
  const FlowLM lm = load(c.type, c.z_dim);
  constexpr std::size_t BATCH = 2;
  const Tensor hidden = tensor::test::random_tensor({BATCH, lm.d_model}, 9);
  SamplerRng rng = make_rng();
  const Tensor noise = noise_of(rng, BATCH, lm.ldim);

  const LatentSample got = sample_latent(lm, hidden, BATCH, c.steps, rng).value();

  // Conditioning goes through `z_proj` when the model has one, else it is the hidden state itself;
  // eos logits and the flow net both take it.
  const Tensor cond = lm.z_proj ? lm.z_proj->forward(hidden).value() : hidden;
  const Tensor eos = lm.out_eos.forward(cond).value();
  const Tensor x = run_flow(c.type, c.steps, noise, [&](std::span<const Tensor> t, const Tensor& in) {
                     return lm.flow_net.forward(cond, t, in);
                   }).value();
  EXPECT_EQ(got.eos_logits.shape(), (Shape{BATCH, 1}));
  EXPECT_EQ(bits_of(got.eos_logits), bits_of(eos));
  EXPECT_EQ(got.latent.shape(), (Shape{BATCH, 1, lm.ldim}));
  EXPECT_EQ(bits_of(got.latent), bits_of(x));
  // The noise is the only thing drawn.
  SamplerRng twin = make_rng();
  for (std::size_t i = 0; i < BATCH * lm.ldim; ++i) twin.noise_value();
  EXPECT_EQ(rng.word_index(), twin.word_index());
  EXPECT_EQ(rng.next_u64(), twin.next_u64());
}

INSTANTIATE_TEST_SUITE_P(
    Models, SampleLatent,
    testing::Values(StepCase{"lsd_z_proj", FlowType::lsd, 5, 2},
                    StepCase{"lsd_hidden", FlowType::lsd, std::nullopt, 1},
                    StepCase{"flow_matching", FlowType::flow_matching, std::nullopt, 3},
                    StepCase{"drifting_z_proj", FlowType::drifting, 5, 1},
                    StepCase{"pointwise", FlowType::pointwise, std::nullopt, 1}),
    [](const testing::TestParamInfo<StepCase>& info) { return std::string(info.param.name); });

TEST(SampleLatentSteps, LsdWithOneStepIsNoisePlusOneNetPassFromZeroToOne) {
  const FlowLM lm = load(FlowType::lsd, std::nullopt);
  const Tensor hidden = tensor::test::random_tensor({1, lm.d_model}, 4);
  SamplerRng rng = make_rng();
  const Tensor noise = noise_of(rng, 1, lm.ldim);
  const std::array<Tensor, 2> times = {Tensor::full({1, 1}, 0.0f).value(),
                                       Tensor::full({1, 1}, 1.0f).value()};
  const Tensor v = lm.flow_net.forward(hidden, times, noise).value();
  const Tensor expected = tensor::add(noise, tensor::scale(v, 1.0f).value()).value();
  EXPECT_EQ(bits_of(sample_latent(lm, hidden, 1, 1, rng).value().latent), bits_of(expected));
}

TEST(SampleLatentSteps, DriftingAndPointwiseIgnoreTheStepCount) {
  for (FlowType type : {FlowType::drifting, FlowType::pointwise}) {
    const FlowLM lm = load(type, 5);
    const Tensor hidden = tensor::test::random_tensor({1, lm.d_model}, 4);
    // Two generators in the same state, so any difference can only come from the step count of 1
    // against 8.
    SamplerRng a = make_rng(), b = make_rng();
    const Tensor one = sample_latent(lm, hidden, 1, 1, a).value().latent;
    const Tensor many = sample_latent(lm, hidden, 1, 8, b).value().latent;
    EXPECT_EQ(bits_of(one), bits_of(many)) << cortts::flow_type_name(type);
  }
}

TEST(SampleLatentSteps, PointwiseWithAZeroNetReturnsTheNoiseBitForBit) {
  FlowLM lm = load(FlowType::pointwise, std::nullopt);
  const cortts::TTSConfig config = tiny(FlowType::pointwise, std::nullopt);
  // Replaces the flow net with one built from zero-scaled weights. Pointwise adds the net output
  // to the noise, so the latent must equal the noise exactly.
  lm.flow_net = cortts::FlowNet::load(tensor::WeightSource(weights(8, 0.0f)), config.flow_lm).value();
  const Tensor hidden = tensor::test::random_tensor({3, lm.d_model}, 4);
  SamplerRng rng = make_rng();
  const Tensor noise = noise_of(rng, 3, lm.ldim);
  const Tensor latent = sample_latent(lm, hidden, 3, 1, rng).value().latent;
  EXPECT_EQ(latent.shape(), (Shape{3, 1, lm.ldim}));
  EXPECT_EQ(bits_of(latent), bits_of(noise));
}

TEST(SampleLatentErrors, AHiddenOfAnotherShapeFailsBeforeDrawing) {
  const FlowLM lm = load(FlowType::lsd, std::nullopt);
  // Batch 2 where 1 is passed, one width too many, and an extra dimension.
  const std::array<Shape, 3> shapes = {Shape{2, lm.d_model}, Shape{1, lm.d_model + 1},
                                       Shape{1, 1, lm.d_model}};
  for (const Shape& shape : shapes) {
    SamplerRng rng = make_rng();
    auto out = sample_latent(lm, Tensor::zeros(shape).value(), 1, 1, rng);
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().to_string().find("hidden state"), std::string::npos);
    // A fresh generator per shape. The index still at `REFILL_WORDS` after the call shows the
    // check fails before any noise is drawn.
    EXPECT_EQ(rng.word_index(), REFILL_WORDS);
  }
}

TEST(SampleLatentErrors, AFlowNetOfAnotherFlowTypeFailsAfterTheNoise) {
  FlowLM lm = load(FlowType::lsd, std::nullopt);
  // The net was loaded for lsd and still expects two time conditions, while drifting passes none.
  lm.flow_type = FlowType::drifting;  // the net still wants two times
  SamplerRng rng = make_rng();
  auto out = sample_latent(lm, tensor::test::random_tensor({1, lm.d_model}, 4), 1, 1, rng);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "the flow net takes 2 time conditions, got 0");
  EXPECT_EQ(rng.word_index(), 2 * lm.ldim);  // one u64 per noise value here
}

}  // namespace
}  // namespace tavi_voice::rng

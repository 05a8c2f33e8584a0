/*
 * Tests loading and running the flow language model on fake weights. Each test calls FlowLM::load
 * with a weight source, an optional tokenizer, a TTSConfig and named conditioner values. It then
 * checks the built modules, the order weights are read in, how the GELU kind is chosen, the
 * conditioner error messages, the fixed conditioning sum, and that backbone fills the transformer
 * caches the same way in one call or two. tiny keeps most models small; one slow test runs at each
 * shipped language's geometry.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cortts/src/flow_lm/flow_lm.h"
#include "tests/support/fake_weights.h"
#include "tests/support/shipped_models.h"

namespace cortts {
namespace {

using tensor::Shape;
using tensor::test::fake;
using tensor::test::FakeWeights;
using tensor::test::PatternWeights;
using tensor::test::random_tensor;
using tavi_voice::test::shipped_languages;
using tavi_voice::test::shipped_model;

// One id per byte of the text.
class FakeTokenizer final : public ConditionerTokenizer {
 public:
  // Casting through unsigned char maps bytes above 127 to ids 128 to 255 instead of sign-extending
  // them.
  tensor::Result<std::vector<std::uint32_t>> encode(std::string_view text) const override {
    std::vector<std::uint32_t> ids;
    for (char ch : text) ids.push_back(static_cast<unsigned char>(ch));
    return ids;
  }
  // Inverts encode for ids below 256; larger ids are truncated to a char.
  tensor::Result<std::string> decode(std::span<const std::uint32_t> ids) const override {
    std::string text;
    for (std::uint32_t id : ids) text.push_back(static_cast<char>(id));
    return text;
  }
};

// d_model 8 and ldim 4 set the widths the tests rely on: conditioning frames and the eos head's
// input are 8 wide, and latents are 4.
FlowLMConfig tiny() {
  FlowLMConfig c;
  c.d_model = 8;
  c.num_heads = 2;
  c.num_layers = 2;
  c.dim_feedforward = 16;
  c.max_period = 10000.0f;
  c.n_bins = 10;
  c.lut_dim = 8;
  c.flow_dim = 6;
  c.flow_depth = 1;
  c.ldim = 4;
  return c;
}

TTSConfig config_of(FlowLMConfig lm) {
  TTSConfig config;
  config.flow_lm = lm;
  return config;
}

// The text conditioner of a checkpoint without optional tensors.
std::shared_ptr<FakeWeights> plain_weights(std::uint64_t seed) {
  // Omitting both optional text-conditioner tensors makes load take its path without them; the
  // seed keeps the values repeatable.
  auto w = fake(seed);
  w->omit("conditioner.output_proj.weight");
  w->omit("conditioner.learnt_padding");
  return w;
}

// Loads at the shipped geometry, prompts with text, then runs one generation
// step the way the engine does.
TEST(FlowLMSlowTest, ShippedGeometriesLoadAndRun) {
  for (const std::string& language : shipped_languages()) {
    SCOPED_TRACE(language);
    const auto shipped = shipped_model(language);
    ASSERT_TRUE(shipped) << shipped.error().to_string();
    const FlowLMConfig& lm = shipped->flow_lm;
    auto w = std::make_shared<PatternWeights>();
    w->omit("conditioner.output_proj.weight");
    auto tok = std::make_shared<FakeTokenizer>();
    auto model = FlowLM::load(WeightSource(w), tok, config_of(lm), {});
    ASSERT_TRUE(model) << model.error().to_string();
    // The conditioner holds the same tokenizer object that was passed in, not a copy.
    EXPECT_EQ(model->conditioner.tokenizer.get(), tok.get());
    EXPECT_EQ(model->transformer.layers.size(), lm.num_layers);
    // With no gelu in the config and no model_id, the layers use tanh, per the rule tested in
    // GeluFollowsTheConfigThenTheModelId.
    EXPECT_EQ(model->transformer.layers[0].gelu, GeluKind::tanh);
    EXPECT_FALSE(model->fixed_conditioning.has_value());
    EXPECT_EQ(model->z_proj.has_value(), lm.z_dim.has_value());
    EXPECT_EQ(model->flow_type, lm.flow_type);

    const std::vector<std::uint32_t> ids = tok->encode("Hi.").value();
    auto caches = model->transformer.make_caches(1, 8).value();
    Tensor text = model->conditioner.forward(ids).value();
    ASSERT_TRUE(model->backbone(caches, text, Tensor::zeros({1, 0, lm.ldim}).value()));
    // The three byte ids of "Hi." fill three cache positions; the empty latent tensor adds none.
    EXPECT_EQ(caches.back().preallocated()->filled_len(), 3u);

    // The first generation step feeds bos_emb as a one-frame latent through input_linear, the
    // cached transformer and out_norm.
    Tensor bos = model->bos_emb.reshape({1, 1, lm.ldim}).value();
    Tensor in = model->input_linear.forward(bos).value();
    Tensor out = model->transformer.forward(in, caches).value();
    Tensor h = model->out_norm.forward(out).value().reshape({1, lm.d_model}).value();
    // When z_dim is set, z_proj reshapes h before the eos head and the flow net, so their input
    // width follows the config.
    if (model->z_proj) h = model->z_proj->forward(h).value();
    EXPECT_EQ(model->out_eos.forward(h).value().shape(), (Shape{1, 1}));
    std::vector<Tensor> times;
    // One [1, 1] time tensor per flow_net.n_time step, each holding its index.
    for (std::size_t i = 0; i < model->flow_net.n_time; ++i) {
      times.push_back(Tensor::full({1, 1}, float(i)).value());
    }
    Tensor latent = model->flow_net.forward(h, times, random_tensor({1, lm.ldim}, 1)).value();
    EXPECT_EQ(latent.shape(), (Shape{1, lm.ldim}));
  }
}

TEST(FlowLM, ReadsItsWeightsInOrder) {
  FlowLMConfig lm = tiny();
  lm.z_dim = 3;
  // z_dim 3 adds z_proj, whose width of 3 shows up in out_eos.weight below.
  auto w = plain_weights(32);
  (void)FlowLM::load(WeightSource(w), nullptr, config_of(lm), {}).value();
  // FakeWeights lists tensors in the order the loader read them. Keeping one name per flow_net and
  // transformer module, plus every other name, gives a short list that pins the read order.
  std::vector<std::string> names;
  for (const auto& nt : w->tensors()) {
    // Keep one name per module, and every top-level tensor.
    const std::string& n = nt.name;
    if (n.starts_with("flow_net.") && n != "flow_net.time_embed.0.mlp.0.weight") continue;
    if (n.starts_with("transformer.") && n != "transformer.layers.0.self_attn.in_proj.weight") {
      continue;
    }
    names.push_back(n);
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "conditioner.embed.weight", "flow_net.time_embed.0.mlp.0.weight",
                       "transformer.layers.0.self_attn.in_proj.weight", "emb_std", "emb_mean",
                       "bos_emb", "input_linear.weight", "out_norm.weight", "out_norm.bias",
                       "z_proj.weight", "out_eos.weight", "out_eos.bias"}));
  // The last two reads are out_eos: bias [1], and before it weight [1, 3], 3 being z_dim.
  EXPECT_EQ(w->tensors().back().value.shape(), (Shape{1}));
  EXPECT_EQ(w->tensors()[w->tensors().size() - 2].value.shape(), (Shape{1, 3}));

  auto no_z = plain_weights(33);
  auto model = FlowLM::load(WeightSource(no_z), nullptr, config_of(tiny()), {}).value();
  // Without z_proj the eos head reads the d_model 8 features directly.
  EXPECT_EQ(model.out_eos.weight.shape(), (Shape{1, 8}));
  for (const auto& nt : no_z->tensors()) EXPECT_NE(nt.name, "z_proj.weight");

  auto missing = plain_weights(34);
  missing->omit("bos_emb");
  auto refused = FlowLM::load(WeightSource(missing), nullptr, config_of(tiny()), {});
  ASSERT_FALSE(refused);
  // One missing required tensor ends the whole load, and the message names it.
  EXPECT_EQ(refused.error().to_string(), "cannot find tensor bos_emb");
}

TEST(FlowLM, GeluFollowsTheConfigThenTheModelId) {
  struct Case {
    std::optional<GeluKind> gelu;
    bool model_id;
    GeluKind expected;
  };
  // A gelu set in the config always wins. Otherwise a model_id selects erf, and no model_id
  // selects tanh.
  for (Case c : {Case{std::nullopt, false, GeluKind::tanh}, Case{std::nullopt, true, GeluKind::erf},
                 Case{GeluKind::tanh, true, GeluKind::tanh},
                 Case{GeluKind::erf, false, GeluKind::erf}}) {
    TTSConfig config = config_of(tiny());
    config.flow_lm.gelu = c.gelu;
    if (c.model_id) config.model_id = ModelId{"sig", 1};
    auto model = FlowLM::load(WeightSource(plain_weights(35)), nullptr, config, {}).value();
    for (const auto& layer : model.transformer.layers) EXPECT_EQ(layer.gelu, c.expected);
  }
}

ConditionerConfig lut(std::string name, std::string tokenizer,
                      std::optional<std::vector<std::string>> values) {
  // Builds a lut conditioner whose table rows are 8 wide, matching tiny's d_model, with the given
  // tokenizer and optional possible values.
  return ConditionerConfig{ConditionerConfig::Lut{std::move(name),
                                                  LutConditionerConfig{3, 8, std::move(tokenizer),
                                                                       std::move(values)}}};
}

ConditionerConfig continuous(std::string name, std::size_t dim = 8) {
  // dim defaults to 8, so without a projection a continuous conditioner adds straight into the
  // 8-wide model.
  return ConditionerConfig{
      ConditionerConfig::Continuous{std::move(name), ContinuousConditionerConfig{1.0f, dim, 10000.0f}}};
}

// Checkpoint weights where no named conditioner has a padding or projection.
std::shared_ptr<FakeWeights> conditioner_weights(const TTSConfig& config) {
  // For each configured name, omits the padding and projection under
  // condition_provider.conditioners, so a conditioner narrower than d_model has nothing to project
  // with.
  auto w = plain_weights(36);
  for (const auto& c : config.conditioners) {
    const std::string p = "condition_provider.conditioners." + c.name() + ".";
    w->omit(p + "learnt_padding");
    w->omit(p + "output_proj.weight");
  }
  return w;
}

TEST(FlowLM, ConditionerMessages) {
  using Values = std::map<std::string, std::string>;
  struct Case {
    const char* what;
    std::vector<ConditionerConfig> conditioners;
    std::optional<FuserConfig> fuser;
    Values values;
    const char* message;
  };
  const std::vector<std::string> one_two = {"1", "2"};
  // Each case loads tiny with one bad setup and pins the exact message. "what" labels the case
  // because two cases share the same no-such-conditioner wording.
  const Case cases[] = {
      {"not in the sum", {continuous("duration_delta")}, FuserConfig{{}}, {},
       "conditioner \"duration_delta\" is not in the fuser's sum, the only fusion supported"},
      {"other tokenizer", {lut("num_speakers", "sentencepiece", one_two)}, std::nullopt, {},
       "unsupported tokenizer \"sentencepiece\" for a lut conditioner"},
      {"no values", {lut("num_speakers", "noop", std::nullopt)}, std::nullopt, {},
       "a lut conditioner without possible_values is not supported"},
      {"unknown value name", {continuous("duration_delta")}, std::nullopt, Values{{"speed", "1"}},
       "no conditioner named \"speed\" in this checkpoint"},
      {"no conditioners, a value", {}, std::nullopt, Values{{"num_speakers", "1"}},
       "no conditioner named \"num_speakers\" in this checkpoint"},
      {"no default", {continuous("speed")}, std::nullopt, {},
       "conditioner \"speed\" has no default, a value has to be given for it"},
      {"not a value", {lut("num_speakers", "noop", one_two)}, std::nullopt,
       Values{{"num_speakers", "3"}},
       "\"3\" is not one of the conditioner's values [\"1\", \"2\"]"},
      {"not a number", {continuous("duration_delta")}, std::nullopt,
       Values{{"duration_delta", "fast"}}, "\"fast\" is not a number"},
      {"continuous without projection", {continuous("duration_delta", 4)}, std::nullopt, {},
       "conditioner of dim 4 has no output_proj to 8"},
  };
  for (const Case& c : cases) {
    TTSConfig config = config_of(tiny());
    config.conditioners = c.conditioners;
    config.fuser = c.fuser;
    auto model = FlowLM::load(WeightSource(conditioner_weights(config)), nullptr, config, c.values);
    ASSERT_FALSE(model) << c.what;
    EXPECT_EQ(model.error().to_string(), c.message) << c.what;
  }
}

TEST(FlowLM, FixedConditioningSumsTheNamedConditioners) {
  TTSConfig config = config_of(tiny());
  config.conditioners = {lut("num_speakers", "noop", std::vector<std::string>{"1", "2"}),
                         continuous("duration_delta")};
  auto w = conditioner_weights(config);
  auto model = FlowLM::load(WeightSource(w), nullptr, config, {}).value();
  ASSERT_TRUE(model.fixed_conditioning.has_value());
  // Both conditioners sum into one [1, 1, 8] vector.
  EXPECT_EQ(model.fixed_conditioning->shape(), (Shape{1, 1, 8}));

  std::vector<float> row0;
  // Reads the lut table's first row back from the weights the loader took.
  for (const auto& nt : w->tensors()) {
    if (nt.name == "condition_provider.conditioners.num_speakers.embed.weight") {
      std::vector<float> all = nt.value.to_vec();
      row0.assign(all.begin(), all.begin() + 8);
    }
  }
  ASSERT_EQ(row0.size(), 8u);
  // Default "1" is row 0; default "0.0" embeds as cosines of 0, then sines of 0.
  std::vector<float> got = model.fixed_conditioning->to_vec();
  // Row 0 of the table plus the continuous embedding of 0: 1 in the first four dims and 0 in the
  // last four.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(got[i], row0[i] + (i < 4 ? 1.0f : 0.0f));

  // Given values win over the defaults; "+0.5e0" is a number.
  auto given = FlowLM::load(WeightSource(conditioner_weights(config)), nullptr, config,
                            {{"num_speakers", "2"}, {"duration_delta", "+0.5e0"}})
                   .value();
  // Choosing "2" and 0.5 instead of the defaults must change the sum.
  EXPECT_NE(given.fixed_conditioning->to_vec(), got);

  // Without a fuser any name loads; a fuser naming both does too.
  config.fuser = FuserConfig{{"duration_delta", "num_speakers"}};
  // The fuser lists both names in an order other than the config's, and the load still succeeds.
  EXPECT_TRUE(FlowLM::load(WeightSource(conditioner_weights(config)), nullptr, config, {}));
}

TEST(FlowLM, BackboneInOneCallOrTwoLeavesTheSameCaches) {
  auto model = FlowLM::load(WeightSource(plain_weights(37)), nullptr, config_of(tiny()), {}).value();
  // Five conditioning frames 8 wide and three latent frames 4 wide.
  Tensor cond = random_tensor({1, 5, 8}, 1), latents = random_tensor({1, 3, 4}, 2);

  auto one = model.transformer.make_caches(1, 10).value();
  ASSERT_TRUE(model.backbone(one, cond, latents));
  auto two = model.transformer.make_caches(1, 10).value();
  // Feeding the conditioning and the latents in separate calls must leave the same keys and values
  // as one combined call.
  ASSERT_TRUE(model.backbone(two, cond, Tensor::zeros({1, 0, 4}).value()));
  EXPECT_EQ(two[0].preallocated()->filled_len(), 5u);
  ASSERT_TRUE(model.backbone(two, Tensor::zeros({1, 0, 8}).value(), latents));

  // Each layer's cache must hold 5 + 3 = 8 positions.
  for (std::size_t l = 0; l < one.size(); ++l) {
    const auto* a = one[l].preallocated();
    const auto* b = two[l].preallocated();
    EXPECT_EQ(a->filled_len(), 8u);
    EXPECT_EQ(b->filled_len(), 8u);
    std::vector<float> ak = a->k().to_vec(), bk = b->k().to_vec();
    std::vector<float> av = a->v().to_vec(), bv = b->v().to_vec();
    for (std::size_t i = 0; i < ak.size(); ++i) {
      ASSERT_NEAR(ak[i], bk[i], 1e-4) << "layer " << l;
      ASSERT_NEAR(av[i], bv[i], 1e-4) << "layer " << l;
    }
  }
  // Nothing at all leaves the caches as they were.
  ASSERT_TRUE(model.backbone(two, Tensor::zeros({1, 0, 8}).value(), Tensor::zeros({1, 0, 4}).value()));
  EXPECT_EQ(two[0].preallocated()->filled_len(), 8u);
}

}  // namespace
}  // namespace cortts

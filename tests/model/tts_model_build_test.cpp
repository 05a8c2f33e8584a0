// TTSModel::build over fabricated weights: the decoder's weight indices, the
// optional parts (upsampling, quantizer bias, speaker projection) and the
// prefix sinks with their order of reading and their checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "src/config/model_config.h"
#include "src/model/tts_model.h"
#include "tests/support/fake_model.h"
#include "tests/support/fake_weights.h"

namespace tavi_voice::model {
namespace {

using tensor::test::FakeWeights;

// A tokenizer that encodes any text to no ids and decodes any ids to an empty string, so the build
// has the tokenizer it requires without text mattering to these tests.
class NullTokenizer final : public cortts::ConditionerTokenizer {
 public:
  tensor::Result<std::vector<std::uint32_t>> encode(std::string_view) const override {
    return std::vector<std::uint32_t>{};
  }
  tensor::Result<std::string> decode(std::span<const std::uint32_t>) const override {
    return std::string();
  }
};

// Full names of the sink tensors; the sink tests compare them, in order, against the names the
// fake records as read.
const std::string kSpeakerSink = "flow_lm.condition_provider.conditioners.speaker_wavs.sink";
const std::string kSpeakerSinkDropped =
    "flow_lm.condition_provider.conditioners.speaker_wavs.sink_dropped";
const std::string kTranscriptSink = "flow_lm.conditioner.sink";

// Each test builds over `fake`, whose record of read names the checks inspect; tests swap in a new
// fake before a build so that earlier reads don't show up.
class BuildTest : public ::testing::Test {
 protected:
  // The arguments 1 and -4.0f come back as lsd_decode_steps and eos_threshold of the built
  // network, as the first test checks.
  BuildTest() {
    auto converted = config::tts_config_from_config(test::tiny_config(), 1, -4.0f);
    EXPECT_TRUE(converted) << converted.error().to_string();
    model_config = std::move(*converted);
  }

  // Wraps whatever `fake` holds at the moment of the call, so replacing `fake` first gives the
  // build a fresh record of reads; `model_config` changes made by a test carry into every later
  // build of that test.
  Result<TTSNetwork> build() {
    return TTSModel::build(tensor::WeightSource(fake), std::make_shared<NullTokenizer>(),
                           model_config, {});
  }

  // The decimal indices below "mimi.decoder.model." of every name read.
  std::set<int> decoder_indices() const {
    // std::stoi stops at the first non-digit, so "mimi.decoder.model.11.conv.weight" gives 11; the
    // set keeps one entry for the several tensors under one index.
    std::set<int> out;
    const std::string prefix = "mimi.decoder.model.";
    for (const std::string& name : fake->names()) {
      if (!name.starts_with(prefix)) continue;
      out.insert(std::stoi(name.substr(prefix.size())));
    }
    return out;
  }

  // True when any build over the current fake asked for `name`.
  bool was_read(const std::string& name) const {
    const auto names = fake->names();
    return std::ranges::find(names, name) != names.end();
  }

  cortts::TTSConfig model_config;
  std::shared_ptr<FakeWeights> fake =
      std::make_shared<FakeWeights>(7, test::FAKE_MODEL_SCALE);
};

// The tiny configuration's default form: one speaker_wavs sink with no dropped tensor, no
// transcript sink, an upsampling layer, a quantizer bias and a speaker projection.
TEST_F(BuildTest, TheTinyModelHasTheShippedForm) {
  auto network = build();
  ASSERT_TRUE(network) << network.error().to_string();
  EXPECT_EQ(network->lsd_decode_steps, 1u);
  EXPECT_EQ(network->eos_threshold, -4.0f);
  EXPECT_EQ(network->flow_lm.d_model, 16u);
  // insert_bos_before_voice: the speaker_wavs sink alone, without its dropped form.
  ASSERT_TRUE(network->speaker_wavs_sink);
  EXPECT_EQ(network->speaker_wavs_sink->sink.shape(), (tensor::Shape{1, 1, 16}));
  EXPECT_FALSE(network->speaker_wavs_sink->sink_dropped);
  EXPECT_FALSE(network->transcript_in_segment_sink);
  EXPECT_FALSE(was_read(kSpeakerSinkDropped));
  EXPECT_TRUE(network->mimi_decoder.upsample);
  EXPECT_TRUE(network->mimi_decoder.quantizer_output_proj.bias);
  EXPECT_TRUE(was_read("flow_lm.speaker_proj_weight"));
}

// Each block takes residual_layers + 2 indices: an index with no weights, the transposed conv,
// then one index per residual unit. With one layer the conv sits at 0, blocks at 2..3, 5..6 and
// 8..9, and the final conv at 11; the weightless indices 1, 4, 7 and 10 never appear.
TEST_F(BuildTest, DecoderStagesSitAtTheirWeightIndices) {
  struct Case {
    std::size_t residual_layers;
    std::set<int> indices;
  };
  for (const Case& c : {Case{1, {0, 2, 3, 5, 6, 8, 9, 11}},
                        Case{2, {0, 2, 3, 4, 6, 7, 8, 10, 11, 12, 14}}}) {
    SCOPED_TRACE(c.residual_layers);
    // A new fake per case, so decoder_indices sees only this case's reads.
    fake = std::make_shared<FakeWeights>(7, test::FAKE_MODEL_SCALE);
    model_config.mimi.n_residual_layers = c.residual_layers;
    auto network = build();
    ASSERT_TRUE(network) << network.error().to_string();
    EXPECT_EQ(decoder_indices(), c.indices);
    const cortts::SEANetDecoder& seanet = network->mimi_decoder.seanet;
    ASSERT_EQ(seanet.blocks.size(), 3u);
    for (const cortts::SEANetDecoderBlock& block : seanet.blocks) {
      EXPECT_EQ(block.residual_units.size(), c.residual_layers);
    }
  }
  // n_filters 2 and three stages: 8 -> 16, then 16 -> 8 -> 4 -> 2, then 2 -> 1.
  EXPECT_TRUE(fake->get("mimi.decoder.model.0.conv.weight", {16, 8, 3}));
  EXPECT_TRUE(fake->get("mimi.decoder.model.2.convtr.weight", {16, 8, 12}));
  EXPECT_TRUE(fake->get("mimi.decoder.model.14.conv.weight", {1, 2, 3}));
}

TEST_F(BuildTest, NoUpsamplingWhenTheRatesAgree) {
  // 12.5 frames per second times a hop of 6 * 5 * 4 = 120 samples.
  model_config.mimi.sample_rate = 1500;
  auto network = build();
  ASSERT_TRUE(network) << network.error().to_string();
  // 1500 / 120 gives 12.5, the frame rate, so the decoder carries no upsample layer.
  EXPECT_FALSE(network->mimi_decoder.upsample);
  for (const std::string& name : fake->names()) EXPECT_FALSE(name.starts_with("mimi.upsample")) << name;
}

// Leaving out the bias still builds; the weight is read as a kernel of width one, 4 channels in
// and 8 out.
TEST_F(BuildTest, TheQuantizerBiasIsOptional) {
  fake->omit("mimi.quantizer.output_proj.bias");
  auto network = build();
  ASSERT_TRUE(network) << network.error().to_string();
  EXPECT_FALSE(network->mimi_decoder.quantizer_output_proj.bias);
  EXPECT_EQ(network->mimi_decoder.quantizer_output_proj.weight.shape(), (tensor::Shape{8, 4, 1}));
}

TEST_F(BuildTest, TheSpeakerProjectionIsCheckedWhenStored) {
  // With the projection absent the build succeeds; the shape rule applies only to a stored tensor.
  fake->omit("flow_lm.speaker_proj_weight");
  EXPECT_TRUE(build());

  // [d_model, inner_dim] is right; the codec's dimension is not when inner_dim is set.
  fake = std::make_shared<FakeWeights>(7, test::FAKE_MODEL_SCALE);
  // [16, 8] is the right width only when the tiny codec's dimension is used, not the inner_dim of
  // 4.
  fake->set("flow_lm.speaker_proj_weight", tensor::test::iota({16, 8}));
  auto network = build();
  ASSERT_FALSE(network);
  EXPECT_EQ(network.error().to_string(),
            "tensor 'flow_lm.speaker_proj_weight' has wrong shape; expected [16, 4], got [16, 8]");

  // Without inner_dim the width is the codec's dimension; a speaker codec
  // section, when present, decides instead of the decoder's.
  fake = std::make_shared<FakeWeights>(7, test::FAKE_MODEL_SCALE);
  fake->set("flow_lm.speaker_proj_weight", tensor::test::iota({16, 8}));
  // With inner_dim cleared, [16, 8] passes, so the expected width falls back to the decoder's
  // dimension of 8.
  model_config.mimi.inner_dim.reset();
  EXPECT_TRUE(build());
  // A speaker codec section copied from the decoder's but with dimension 5 makes the expected
  // width 5, turning the same [16, 8] tensor into an error.
  model_config.speaker_mimi = cortts::SpeakerMimiConfig{"mimi", model_config.mimi};
  model_config.speaker_mimi->mimi.dimension = 5;
  fake = std::make_shared<FakeWeights>(7, test::FAKE_MODEL_SCALE);
  fake->set("flow_lm.speaker_proj_weight", tensor::test::iota({16, 8}));
  network = build();
  ASSERT_FALSE(network);
  EXPECT_EQ(network.error().to_string(),
            "tensor 'flow_lm.speaker_proj_weight' has wrong shape; expected [16, 5], got [16, 8]");
}

// One prefix-sink scenario: the configured sinks, the flag, tensors removed from the fake, and
// what the build must read, return and hold.
struct SinkCase {
  const char* name;
  std::map<std::string, bool> sinks;  // name -> dropped_token
  bool cfg_null_audio_empty = true;
  std::vector<std::string> omitted{};
  std::string error{};                // empty: the build succeeds
  std::vector<std::string> read{};    // sink tensors read, in order
  // Which sinks, and which dropped tensors, the built network must hold; compared only when the
  // build succeeds.
  bool speaker = false, speaker_dropped = false, transcript = false, transcript_dropped = false;
};

// std::map iterates keys in byte order, so "speaker_wavs" comes before "transcript_in_segment"
// whatever the listing order, and "Speaker_wavs" (capital S) before both; "zzz" comes after. The
// cases show that a missing tensor fails before the flag check, that an unknown name stops the
// reading where it is met, and that the flag is looked at only when some sink is configured.
TEST_F(BuildTest, PrefixSinksAreReadInNameOrderBeforeTheirCheck) {
  const std::string needs_cfg = "a checkpoint with prefix_sinks needs cfg_null_audio_empty: true";
  const std::vector<SinkCase> cases = {
      {.name = "none, the flag not looked at", .sinks = {}, .cfg_null_audio_empty = false},
      {.name = "speaker_wavs", .sinks = {{"speaker_wavs", false}}, .read = {kSpeakerSink},
       .speaker = true},
      {.name = "speaker_wavs dropped",
       .sinks = {{"speaker_wavs", true}},
       .read = {kSpeakerSink, kSpeakerSinkDropped},
       .speaker = true,
       .speaker_dropped = true},
      {.name = "both",
       .sinks = {{"transcript_in_segment", true}, {"speaker_wavs", false}},
       .read = {kSpeakerSink, kTranscriptSink, "flow_lm.conditioner.sink_dropped"},
       .speaker = true,
       .transcript = true,
       .transcript_dropped = true},
      {.name = "flag false: every sink read first",
       .sinks = {{"transcript_in_segment", false}, {"speaker_wavs", false}},
       .cfg_null_audio_empty = false,
       .error = needs_cfg,
       .read = {kSpeakerSink, kTranscriptSink}},
      {.name = "flag false and a missing sink: the missing tensor first",
       .sinks = {{"speaker_wavs", false}},
       .cfg_null_audio_empty = false,
       .omitted = {kSpeakerSink},
       .error = "cannot find tensor " + kSpeakerSink},
      {.name = "a missing dropped sink",
       .sinks = {{"speaker_wavs", true}},
       .omitted = {kSpeakerSinkDropped},
       .error = "cannot find tensor " + kSpeakerSinkDropped,
       .read = {kSpeakerSink}},
      {.name = "unknown after a supported one",
       .sinks = {{"speaker_wavs", false}, {"zzz", false}},
       .error = "unsupported prefix sink zzz",
       .read = {kSpeakerSink}},
      {.name = "unknown before a supported one",
       .sinks = {{"Speaker_wavs", false}, {"speaker_wavs", false}},
       .error = "unsupported prefix sink Speaker_wavs"},
  };
  for (const SinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    fake = std::make_shared<FakeWeights>(7, test::FAKE_MODEL_SCALE);
    for (const std::string& name : c.omitted) fake->omit(name);
    // `model_config` is shared by all cases, so the sinks of the previous case must go.
    model_config.prefix_sinks.clear();
    // operator[] creates the entry, so a listed name becomes a configured sink even when its
    // dropped_token is false.
    for (const auto& [name, dropped] : c.sinks) model_config.prefix_sinks[name].dropped_token = dropped;
    model_config.cfg_null_audio_empty = c.cfg_null_audio_empty;

    auto network = build();
    // Filtering the reads by suffix keeps their order; a lookup that found nothing leaves no name,
    // as the case with the omitted speaker sink expects an empty list.
    std::vector<std::string> read;
    for (const std::string& name : fake->names()) {
      if (name.ends_with(".sink") || name.ends_with(".sink_dropped")) read.push_back(name);
    }
    EXPECT_EQ(read, c.read);
    // The read order is checked before this, for failing cases as well.
    if (!c.error.empty()) {
      ASSERT_FALSE(network);
      EXPECT_EQ(network.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(network) << network.error().to_string();
    EXPECT_EQ(network->speaker_wavs_sink.has_value(), c.speaker);
    EXPECT_EQ(network->transcript_in_segment_sink.has_value(), c.transcript);
    if (c.speaker) {
      EXPECT_EQ(network->speaker_wavs_sink->sink_dropped.has_value(), c.speaker_dropped);
    }
    if (c.transcript) {
      EXPECT_EQ(network->transcript_in_segment_sink->sink_dropped.has_value(), c.transcript_dropped);
    }
  }
}

// The build's error is the tensor lookup's own message, with nothing added.
TEST_F(BuildTest, AFailureOfTheFlowLMComesBackUnchanged) {
  fake->omit("flow_lm.emb_std");
  auto network = build();
  ASSERT_FALSE(network);
  EXPECT_EQ(network.error().to_string(), "cannot find tensor flow_lm.emb_std");
}

}  // namespace
}  // namespace tavi_voice::model

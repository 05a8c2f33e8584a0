// TTSModel::load over written weight files: plain paths and the hub, the
// Mimi file, flow-LM checkpoints, generation settings and the seed, and the
// release of every file mapping.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/model/sampler_seed.h"
#include "src/model/tts_model.h"
#include "src/model/weight_files.h"
#include "tests/support/capture_logger.h"
#include "tests/support/fake_model.h"
#include "tests/support/fake_weights.h"
#include "tests/support/hub_sandbox.h"

namespace tavi_voice::model {
namespace {

using tensor::test::NamedTensor;
using tensor::test::write_safetensors;

// Whether the process maps the file at `path` (matched by device and inode,
// so a hub cache's links are followed).
bool is_mapped(const std::string& path) {
  // A file that cannot be stat-ed, such as one that does not exist, counts as unmapped.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Linux-only: each line of /proc/self/maps has the fields address range, permissions, offset,
  // device as hex "major:minor", and inode.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, dev;
    unsigned long long inode = 0;
    fields >> range >> perms >> offset >> dev >> inode;
    // Inode first, then the device, because the same inode number can occur on another device.
    if (inode != st.st_ino) continue;
    unsigned major = 0, minor = 0;
    if (std::sscanf(dev.c_str(), "%x:%x", &major, &minor) != 2) continue;
    if (major == ::major(st.st_dev) && minor == ::minor(st.st_dev)) return true;
  }
  return false;
}

std::vector<float> values_of(const tensor::Tensor& t) { return t.to_vec(); }

// On a miss the test is marked failed and the first tensor is returned, so `tensors` must not be
// empty.
const NamedTensor& find(const std::vector<NamedTensor>& tensors, const std::string& name) {
  for (const NamedTensor& t : tensors) {
    if (t.name == name) return t;
  }
  ADD_FAILURE() << "no tensor " << name;
  return tensors.front();
}

class LoadTest : public ::testing::Test {
 protected:
  LoadTest() {
    // With no seed variable set, loads use DEFAULT_SEED, as TheSeedComesFromTheEnvironment relies
    // on.
    env.unset(SEED_VARIABLE);
    checkpoint = test::fake_checkpoint(config, 7);
  }

  // Writes `tensors` to a file of the test's folder and returns its path.
  std::string write(const std::string& name, const std::vector<NamedTensor>& tensors) {
    // Failure to write is recorded but the path is returned anyway.
    const std::string path = dir.file(name);
    EXPECT_TRUE(write_safetensors(path, tensors));
    return path;
  }

  // Every load in these tests claims the "tiny" language origin.
  Result<TTSModel> load(config::Config c, const GenerationParams& params = {}) {
    return TTSModel::load(std::move(c), config::ModelOrigin{config::ModelOrigin::Language{"tiny"}},
                          params);
  }

  test::ScopedEnv env;
  test::TempDir dir;
  config::Config config = test::tiny_config();
  std::vector<NamedTensor> checkpoint;
};

TEST_F(LoadTest, AWholeCheckpointByPlainPath) {
  // The checkpoint has the published layout: the upsampling layer nested once more.
  bool nested = false;
  for (const NamedTensor& t : checkpoint) {
    EXPECT_NE(t.name, "mimi.upsample.convtr.weight");
    nested = nested || t.name == "mimi.upsample.convtr.convtr.weight";
  }
  EXPECT_TRUE(nested);
  config.weights_path = write("w.safetensors", checkpoint);
  config.replace_characters = {{"\u2019", "'"}, {"\u2013", ""}};
  config.remove_semicolons = true;
  config.capitalize_first_letter = false;
  {
    // The detector sees a mapping while an index holds one.
    auto index = index_weight_files({*config.weights_path}, NameRules{});
    ASSERT_TRUE(index);
    EXPECT_TRUE(is_mapped(*config.weights_path));
  }
  EXPECT_FALSE(is_mapped(*config.weights_path));
  auto model = load(config);
  ASSERT_TRUE(model) << model.error().to_string();

  // Once load has returned, the model keeps no mapping of the weight file.
  EXPECT_FALSE(is_mapped(*config.weights_path));
  EXPECT_EQ(model->origin, (config::ModelOrigin{config::ModelOrigin::Language{"tiny"}}));
  EXPECT_EQ(model->config, config);
  EXPECT_EQ(model->sample_rate(), 24000u);
  EXPECT_EQ(model->frame_rate(), 12.5);
  EXPECT_EQ(model->num_layers, 2u);
  EXPECT_EQ(model->num_kv_heads, 2u);
  EXPECT_EQ(model->head_dim, 8u);
  EXPECT_TRUE(model->voice_cloning_weights);
  EXPECT_TRUE(model->mimi_encoder);
  ASSERT_TRUE(model->tokenizer);
  // One reference in the model, one in the flow LM's text conditioner.
  EXPECT_EQ(model->tokenizer.use_count(), 2);
  auto ids = model->tokenizer->encode("Hello.");
  ASSERT_TRUE(ids);
  EXPECT_EQ(model->tokenizer->decode(*ids).value_or(""), "Hello.");
  ASSERT_TRUE(model->rng);
  EXPECT_EQ(model->network.lsd_decode_steps, 1u);
  EXPECT_EQ(model->network.eos_threshold, -4.0f);
  ASSERT_TRUE(model->network.speaker_wavs_sink);
  EXPECT_EQ(values_of(model->network.speaker_wavs_sink->sink),
            values_of(find(checkpoint, "flow_lm.condition_provider.conditioners.speaker_wavs.sink").value));
  EXPECT_EQ(model->text_settings.replace_characters.size(), 2u);
  EXPECT_EQ(model->text_settings.replace_characters.translate_char(U'\u2019'), "'");
  EXPECT_EQ(model->text_settings.replace_characters.translate_char(U'\u2013'), "");
  EXPECT_TRUE(model->text_settings.remove_semicolons);
  EXPECT_FALSE(model->text_settings.capitalize_first_letter);
  // Neither is set above, so these are the configuration's defaults reaching the text settings.
  EXPECT_TRUE(model->text_settings.append_terminal_punctuation);
  EXPECT_FALSE(model->text_settings.pad_with_spaces_for_short_inputs);
}

TEST_F(LoadTest, TheTokenizerLoadsBeforeTheWeightsAreRead) {
  // The weight file does not exist: the tokenizer's failure comes first.
  config.weights_path = dir.file("absent.safetensors");
  // The tokenizer's vocabulary has 4000 entries, so 3999 bins is a mismatch that fails while
  // loading it.
  config.flow_lm.lookup_table.n_bins = 3999;
  test::CaptureLogger logs;
  auto model = load(config);
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().to_string(),
            "sentencepiece tokenizer has vocab size=4000 but nbins=3999 was specified");
  std::vector<std::string> lines;
  for (const test::LogRecord& r : logs.records()) lines.push_back(r.target + " " + r.message);
  // The weight path is announced before the tokenizer is loaded, yet the absent file causes no
  // error, so the file is not opened before the tokenizer succeeds.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "tavi_voice::model Loading TTSModel weights from " + *config.weights_path,
                       "tavi_voice::tokenizer Loading sentencepiece tokenizer from " +
                           config.flow_lm.lookup_table.tokenizer_path}));
}

TEST_F(LoadTest, WithoutTheEncoderTheModelHasNone) {
  // Dropping either the speaker projection or the encoder's first conv leaves a model that loads
  // but has no encoder.
  for (const char* missing : {"flow_lm.speaker_proj_weight", "mimi.encoder.model.0.conv.weight"}) {
    SCOPED_TRACE(missing);
    std::vector<NamedTensor> tensors;
    for (const NamedTensor& t : checkpoint) {
      if (t.name != missing) tensors.push_back(t);
    }
    // Each pass overwrites the same file with its own tensor list.
    config.weights_path = write("w.safetensors", tensors);
    auto model = load(config);
    ASSERT_TRUE(model) << model.error().to_string();
    EXPECT_FALSE(model->mimi_encoder);
  }
}

TEST_F(LoadTest, HubWeightsAndTheFallback) {
  test::HubSandbox box;
  // Both hub files carry the same bytes, so only the choice of file, not its content, differs
  // between the loads.
  std::ifstream in(write("w.safetensors", checkpoint), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  box.hub.add_hub_file("o/r", "main", "w.safetensors", bytes);
  box.hub.add_hub_file("o/r", "main", "v.safetensors", bytes);

  config.weights_path = "hf://o/r/w.safetensors";
  config.weights_path_without_voice_cloning = "hf://o/r/v.safetensors";
  auto model = load(config);
  ASSERT_TRUE(model) << model.error().to_string();
  EXPECT_TRUE(model->voice_cloning_weights);

  // The main file cannot be downloaded, so the load falls back to v.safetensors and the model
  // lacks the voice cloning weights; no log message names the fallback file.
  config.weights_path = "hf://o/r/gone.safetensors";
  test::CaptureLogger logs;
  model = load(config);
  ASSERT_TRUE(model) << model.error().to_string();
  EXPECT_FALSE(model->voice_cloning_weights);
  for (const test::LogRecord& r : logs.records()) {
    EXPECT_EQ(r.message.find("v.safetensors"), std::string::npos) << r.message;
  }

  // Without a fallback the download failure itself is the load's error.
  config.weights_path_without_voice_cloning.reset();
  model = load(config);
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().message(), "cannot download hf://o/r/gone.safetensors");
}

TEST_F(LoadTest, AMissingLocalFileFailsWhenMapped) {
  // A plain path resolves without looking at the disk: no fallback.
  config.weights_path = dir.file("absent.safetensors");
  config.weights_path_without_voice_cloning = write("v.safetensors", checkpoint);
  auto model = load(config);
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().message(),
            "cannot load the weights in [\"" + *config.weights_path + "\"]");
  // The open failure sits one step below the outer message in the error chain.
  EXPECT_EQ(model.error().chain().at(1), "cannot open " + *config.weights_path);
}

TEST_F(LoadTest, TheMimiTensorsComeOnlyFromTheMimiFile) {
  std::vector<NamedTensor> whole, mimi;
  for (const NamedTensor& t : checkpoint) {
    if (t.name.starts_with("mimi.")) {
      // The whole checkpoint's copies are unusable; the Mimi file's differ.
      whole.push_back({t.name, tensor::test::iota({1})});
      mimi.push_back({t.name, tensor::test::random_tensor(t.value.shape(), 11, 0.05f)});
    } else {
      whole.push_back(t);
    }
  }
  // A mimi.* name found only in the whole checkpoint still does not stop the load; that file's
  // mimi.* tensors are set aside entirely.
  whole.push_back({"mimi.not_in_the_mimi_file", tensor::test::iota({3})});
  config.weights_path = write("w.safetensors", whole);
  config.mimi.weights_path = write("m.safetensors", mimi);
  auto model = load(config);
  ASSERT_TRUE(model) << model.error().to_string();
  EXPECT_EQ(values_of(model->network.mimi_decoder.quantizer_output_proj.weight),
            values_of(find(mimi, "mimi.quantizer.output_proj.weight").value));
  EXPECT_FALSE(is_mapped(*config.weights_path));
  EXPECT_FALSE(is_mapped(*config.mimi.weights_path));

  // A Mimi file with no mimi.* tensor at all is refused.
  const std::string no_mimi = write("no_mimi.safetensors", {{"other", tensor::test::iota({1})}});
  config.mimi.weights_path = no_mimi;
  model = load(config);
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().to_string(),
            no_mimi + " has no mimi.* tensors: only Mimi weights as a TTSModel holds them are "
                      "supported by this binary");
}

// A safetensors file of F32 tensors and one I64 tensor of one element.
bool write_with_i64(const std::string& path, const std::vector<NamedTensor>& tensors,
                    const std::string& i64_name) {
  // F32 values are laid end to end in `data`, each entry's data_offsets giving its byte range, and
  // the I64 tensor takes the final 8 bytes, each set to 1. For tensors of 3 and 2 floats the
  // ranges are [0, 12], [12, 20], then [20, 28] for the I64 one.
  nlohmann::json header = nlohmann::json::object();
  std::vector<std::byte> data;
  for (const NamedTensor& t : tensors) {
    const std::vector<float> values = t.value.to_vec();
    const std::size_t start = data.size();
    data.resize(start + values.size() * sizeof(float));
    std::memcpy(data.data() + start, values.data(), values.size() * sizeof(float));
    header[t.name] = {{"dtype", "F32"}, {"shape", t.value.shape()}, {"data_offsets", {start, data.size()}}};
  }
  header[i64_name] = {{"dtype", "I64"}, {"shape", {1}}, {"data_offsets", {data.size(), data.size() + 8}}};
  data.resize(data.size() + 8, std::byte{1});
  return tensor::test::write_file(path, tensor::test::safetensors_bytes(header.dump(), data));
}

// The checkpoint's flow-LM tensors under the names a flow-LM training stores.
std::vector<NamedTensor> as_flow_lm_checkpoint(const std::vector<NamedTensor>& checkpoint) {
  // Keeps only flow_lm.* tensors and drops that prefix. Three names are replaced whole, matched on
  // the full original name; then "flow_net." becomes "flow." and ".self_attn.in_proj.weight"
  // becomes ".self_attn.in_proj_weight". For example "flow_lm.flow_net.x" comes out as "flow.x".
  std::vector<NamedTensor> out;
  const std::vector<std::pair<std::string, std::string>> renamed = {
      {"flow_lm.condition_provider.conditioners.speaker_wavs.sink", "fuser.padding_value"},
      {"flow_lm.speaker_proj_weight",
       "condition_provider.conditioners.speaker_wavs.output_proj.weight"},
      {"flow_lm.conditioner.embed.weight",
       "condition_provider.conditioners.transcript_in_segment.embed.weight"},
  };
  for (const NamedTensor& t : checkpoint) {
    if (!t.name.starts_with("flow_lm.")) continue;
    std::string name = t.name.substr(std::string("flow_lm.").size());
    for (const auto& [from, to] : renamed) {
      if (t.name == from) name = to;
    }
    if (name.starts_with("flow_net.")) name = "flow." + name.substr(std::string("flow_net.").size());
    if (const auto at = name.find(".self_attn.in_proj.weight"); at != std::string::npos) {
      name.replace(at, std::string(".self_attn.in_proj.weight").size(), ".self_attn.in_proj_weight");
    }
    out.push_back({name, t.value});
  }
  return out;
}

TEST_F(LoadTest, AFlowLMCheckpointWithItsMimiFile) {
  std::vector<NamedTensor> flow_lm = as_flow_lm_checkpoint(checkpoint);
  std::vector<NamedTensor> mimi;
  for (const NamedTensor& t : checkpoint) {
    if (t.name.starts_with("mimi.")) mimi.push_back(t);
  }
  // Tensors that are left out, whatever their shapes.
  flow_lm.push_back({"num_ema_updates", tensor::test::iota({7})});
  flow_lm.push_back({"condition_provider.conditioners.speaker_wavs.learnt_padding", tensor::test::iota({5})});
  flow_lm.push_back({"flow.w_s_t.weight", tensor::test::iota({5})});
  config.flow_lm.weights_path = write("f.safetensors", flow_lm);
  // The Mimi file also holds an I64 "emb_std": kept, it would replace the
  // flow LM's (a later file wins) and fail the build.
  config.mimi.weights_path = dir.file("m.safetensors");
  ASSERT_TRUE(write_with_i64(*config.mimi.weights_path, mimi, "emb_std"));
  auto model = load(config);
  ASSERT_TRUE(model) << model.error().to_string();
  ASSERT_TRUE(model->network.speaker_wavs_sink);
  // The sink comes from the renamed "fuser.padding_value".
  EXPECT_EQ(values_of(model->network.speaker_wavs_sink->sink),
            values_of(find(flow_lm, "fuser.padding_value").value));
  EXPECT_TRUE(model->mimi_encoder);
  EXPECT_TRUE(model->voice_cloning_weights);

  // A whole checkpoint named as a flow-LM checkpoint is refused.
  config.flow_lm.weights_path = write("whole.safetensors", checkpoint);
  model = load(config);
  ASSERT_FALSE(model);
  EXPECT_TRUE(model.error().to_string().starts_with(*config.flow_lm.weights_path +
                                                    " is not a flow LM checkpoint: it has a tensor "))
      << model.error().to_string();
}

TEST_F(LoadTest, DecodeStepsPerFlowType) {
  struct Case {
    config::FlowType flow;
    bool loads_with_zero;
  };
  // Zero decode steps are refused for lsd and flow_matching, but accepted for drifting and
  // pointwise, which keep lsd_decode_steps at 1.
  for (const Case& c : {Case{config::FlowType::lsd, false}, Case{config::FlowType::flow_matching, false},
                        Case{config::FlowType::drifting, true}, Case{config::FlowType::pointwise, true}}) {
    SCOPED_TRACE(config::flow_type_name(c.flow));
    config::Config per_flow = config;
    per_flow.flow_lm.flow.type = c.flow;
    // The checkpoint is generated from the per-flow configuration and rewritten to the same path
    // each pass.
    per_flow.weights_path = write("w.safetensors", test::fake_checkpoint(per_flow, 7));
    auto model = load(per_flow, {.decode_steps = 0});
    if (!c.loads_with_zero) {
      ASSERT_FALSE(model);
      EXPECT_EQ(model.error().to_string(), "the number of sampler decode steps must be positive");
      model = load(per_flow, {.decode_steps = 3});
      ASSERT_TRUE(model) << model.error().to_string();
      EXPECT_EQ(model->network.lsd_decode_steps, 3u);
    } else {
      ASSERT_TRUE(model) << model.error().to_string();
      EXPECT_EQ(model->network.lsd_decode_steps, 1u);
    }
  }
}

TEST_F(LoadTest, GenerationSettingsReachTheModel) {
  config.weights_path = write("w.safetensors", checkpoint);
  // Without an eos threshold in the parameters the configuration's default applies; a given one
  // replaces it.
  config.default_eos_threshold = -2.5f;
  auto model = load(config);
  ASSERT_TRUE(model) << model.error().to_string();
  EXPECT_EQ(model->network.eos_threshold, -2.5f);
  model = load(config, {.eos_threshold = 1.5f});
  ASSERT_TRUE(model) << model.error().to_string();
  EXPECT_EQ(model->network.eos_threshold, 1.5f);
}

TEST_F(LoadTest, TheSeedComesFromTheEnvironment) {
  config.weights_path = write("w.safetensors", checkpoint);
  const GenerationParams params{.temperature = 0.5f, .noise_clamp = 2.0f};
  auto first = load(config, params);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->rng->generator.key(), rng::key_from_seed(DEFAULT_SEED));
  // The noise's standard deviation is the square root of the temperature, so 0.5 gives about
  // 0.707.
  EXPECT_EQ(first->rng->generator.std_dev(), std::sqrt(0.5f));
  EXPECT_EQ(first->rng->generator.noise_clamp(), 2.0f);

  // "+007" is read as the seed 7.
  env.set(SEED_VARIABLE, "+007");
  auto second = load(config, params);
  auto third = load(config, params);
  ASSERT_TRUE(second && third);
  EXPECT_EQ(second->rng->generator.key(), rng::key_from_seed(7));
  // Same seed, temperature and clamp: the same noise, draw for draw.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(second->rng->generator.noise_value(), third->rng->generator.noise_value());
  }

  // No temperature given: the configuration's default.
  env.set(SEED_VARIABLE, "-7");
  auto fourth = load(config);
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->rng->generator.key(), rng::key_from_seed(DEFAULT_SEED));
  EXPECT_EQ(fourth->rng->generator.std_dev(), std::sqrt(config.default_temperature));
  // No clamp given leaves the noise unclamped.
  EXPECT_EQ(fourth->rng->generator.noise_clamp(), std::nullopt);
}

TEST_F(LoadTest, AnInfiniteTemperatureFailsAfterTheBuild) {
  const GenerationParams hot{.temperature = std::numeric_limits<float>::infinity()};
  config.weights_path = write("w.safetensors", checkpoint);
  auto model = load(config, hot);
  ASSERT_FALSE(model);
  // The non-finite temperature fails when the sampler is made after the build, and the weight file
  // is still released.
  EXPECT_EQ(model.error().to_string(), "variation parameter is non-finite in (log)normal distribution");
  EXPECT_FALSE(is_mapped(*config.weights_path));

  // With a tensor missing, the build fails first.
  std::vector<NamedTensor> partial;
  for (const NamedTensor& t : checkpoint) {
    if (t.name != "flow_lm.emb_mean") partial.push_back(t);
  }
  config.weights_path = write("partial.safetensors", partial);
  model = load(config, hot);
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().to_string(), "cannot find tensor flow_lm.emb_mean");
  EXPECT_FALSE(is_mapped(*config.weights_path));

  // The default temperature of the configuration is used when none is given.
  config.weights_path = write("w.safetensors", checkpoint);
  // An infinite default in the configuration fails in the same way when no temperature is passed.
  config.default_temperature = std::numeric_limits<float>::infinity();
  model = load(config);
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().to_string(), "variation parameter is non-finite in (log)normal distribution");
}

}  // namespace
}  // namespace tavi_voice::model

namespace tavi_voice::model {
namespace {

// The test helper's model equals a load of the helper's checkpoint.
TEST(FakeModelTest, TheHelpersModelIsTheLoadOfItsCheckpoint) {
  test::ScopedEnv env;
  env.unset(SEED_VARIABLE);
  test::TempDir dir;
  config::Config config = test::tiny_config();
  const config::ModelOrigin origin{config::ModelOrigin::Language{"tiny"}};
  // The helper and the written checkpoint share the seed 5, so their tensors are expected to agree
  // value for value.
  TTSModel built = test::build_fake_model(config, origin, 5);

  // `config` is changed only after the helper has built, which is why built.config still equals an
  // untouched tiny configuration.
  config.weights_path = dir.file("w.safetensors");
  ASSERT_TRUE(write_safetensors(*config.weights_path, test::fake_checkpoint(config, 5)));
  auto loaded = TTSModel::load(config, origin, {});
  ASSERT_TRUE(loaded) << loaded.error().to_string();

  EXPECT_EQ(built.config, test::tiny_config());
  EXPECT_EQ(built.origin, origin);
  EXPECT_EQ(built.text_settings, loaded->text_settings);
  EXPECT_EQ(built.num_layers, loaded->num_layers);
  EXPECT_EQ(built.head_dim, loaded->head_dim);
  EXPECT_TRUE(built.mimi_encoder);
  EXPECT_EQ(built.network.flow_lm.bos_emb.to_vec(), loaded->network.flow_lm.bos_emb.to_vec());
  EXPECT_EQ(built.network.mimi_decoder.quantizer_output_proj.weight.to_vec(),
            loaded->network.mimi_decoder.quantizer_output_proj.weight.to_vec());
  EXPECT_EQ(built.network.speaker_wavs_sink->sink.to_vec(),
            loaded->network.speaker_wavs_sink->sink.to_vec());
}

}  // namespace
}  // namespace tavi_voice::model

#include "tests/support/standin_model.h"

#include <bit>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "cortts/src/conditioners/conditioner_tokenizer.h"
#include "src/config/language_configs.h"
#include "src/download/asset_path.h"
#include "src/model/tts_model.h"
#include "src/model/voice_catalog.h"
#include "src/model/voice_state_file.h"
#include "src/model/weight_files.h"
#include "tests/support/fake_model.h"
#include "tests/support/fake_weights.h"
#include "tests/support/standin_tokenizer.h"
#include "tests/support/voice_files.h"

namespace tavi_voice::test {

namespace {

namespace fs = std::filesystem;

using tensor::test::FakeWeights;
using tensor::test::NamedTensor;

// The text conditioner keeps its tokenizer, but nothing calls it while the
// network is assembled.
class UnusedTokenizer final : public cortts::ConditionerTokenizer {
 public:
  tensor::Result<std::vector<std::uint32_t>> encode(std::string_view) const override {
    return fail("the stand-in's weights are made without a tokenizer");
  }
  tensor::Result<std::string> decode(std::span<const std::uint32_t>) const override {
    return fail("the stand-in's weights are made without a tokenizer");
  }
};

// A stable hash of a name, so that each voice and layer has its own values
// whatever the build.
std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

Result<void> make_parent(const fs::path& file) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return failf("cannot create {}: {}", file.parent_path().string(), ec.message());
  return {};
}

Result<void> write_bytes(const fs::path& file, const std::vector<std::byte>& bytes) {
  TRY(make_parent(file));
  if (!tensor::test::write_file(file.string(), bytes))
    return failf("cannot write {}", file.string());
  return {};
}

// Every tensor the network reads, fabricated, named as the loader indexes them.
Result<std::vector<NamedTensor>> standin_weights(const config::Config& config,
                                                 std::uint64_t seed) {
  const cortts::TTSConfig model_config = TRY(model::model_config_with(config, {}));
  auto fake = fake_model_weights(seed);
  // The projection of voice prompts belongs to the weights with voice cloning.
  fake->omit("flow_lm.speaker_proj_weight");
  fake->set("flow_lm.out_eos.bias", TRY(tensor::Tensor::from_vec({STANDIN_EOS_BIAS}, {1})));
  {
    // The network itself is not needed: only what it read. It goes at the
    // end of this scope, before the weights are written.
    auto network = model::TTSModel::build(tensor::WeightSource(fake),
                                          std::make_shared<UnusedTokenizer>(), model_config, {});
    if (!network)
      return fail(std::move(network.error()).context("assembling the stand-in network"));
  }
  std::vector<NamedTensor> tensors = fake->tensors();

  // The file must load back as it was read: a name that indexing renames or
  // leaves out would be missing then, and voice-cloning tensors would give
  // the model an encoder.
  const model::NameRules rules{model::WeightsKind::Checkpoint, nullptr};
  bool eos_bias = false;
  bool published_upsample = false;
  for (const NamedTensor& t : tensors) {
    const std::optional<std::string> indexed = model::index_name(t.name, rules);
    if (indexed != t.name)
      return failf("the stand-in would store {}, which indexing renames or leaves out", t.name);
    if (t.name.starts_with("mimi.encoder.") || t.name == "flow_lm.speaker_proj_weight")
      return failf("the stand-in without voice cloning would store {}", t.name);
    eos_bias = eos_bias || t.name == "flow_lm.out_eos.bias";
    published_upsample = published_upsample || t.name == "mimi.upsample.convtr.convtr.weight";
  }
  // The service then reads the decoder's upsampling under its published name.
  if (!published_upsample)
    return fail("the stand-in would not store mimi.upsample.convtr.convtr.weight");
  if (!eos_bias)
    return fail("the network no longer reads flow_lm.out_eos.bias: the stand-in cannot end speech");
  return tensors;
}

// Little-endian bytes of `values` stored as F32 or F16.
std::vector<std::byte> encode_values(const std::vector<float>& values, tensor::DType dtype) {
  std::vector<std::byte> out;
  out.reserve(values.size() * tensor::dtype_size(dtype));
  for (float v : values) {
    const bool half = dtype == tensor::DType::F16;
    const std::uint32_t bits =
        half ? tensor::test::f32_to_f16(v) : std::bit_cast<std::uint32_t>(v);
    for (int i = 0; i < (half ? 2 : 4); ++i) out.push_back(std::byte((bits >> (8 * i)) & 0xff));
  }
  return out;
}

// The voice file: every layer's cache [2, 1, T, H, D] of seeded values of
// about the size the network's own key and value projections give, all T
// positions filled.
std::vector<std::byte> voice_bytes(std::string_view name, const model::VoiceGeometry& geometry,
                                   std::uint64_t seed, tensor::DType dtype) {
  const std::size_t t = STANDIN_VOICE_POSITIONS;
  std::vector<RawEntry> entries;
  for (std::size_t layer = 0; layer < geometry.layers; ++layer) {
    const std::string prefix = model::voice_layer_prefix(layer);
    const tensor::Shape shape{2, 1, t, geometry.kv_heads, geometry.head_dim};
    const tensor::Tensor cache = tensor::test::random_tensor(
        shape, seed ^ fnv1a(fmt::format("{}/{}", name, prefix)), 0.5f);
    entries.push_back({prefix + "/cache", std::string(tensor::dtype_name(dtype)), shape,
                       encode_values(cache.to_vec(), dtype)});
    entries.push_back(voice_offset_entry(layer, static_cast<std::int64_t>(t)));
  }
  return safetensors_file_bytes(entries);
}

}  // namespace

Result<fs::path> standin_hub_file(const fs::path& root, std::string_view asset_path) {
  if (download::classify_asset_path(asset_path) != download::AssetKind::Hub)
    return failf("{} is not a hub path: a stand-in serves only hub files", asset_path);
  const download::HfPath hf = TRY(download::parse_hf_path(asset_path.substr(5)));
  const std::string revision = hf.revision.value_or("main");
  fs::path relative = fs::path(hf.repo_id) / "resolve" / revision / hf.file;
  for (const fs::path& part : relative) {
    if (part.empty() || part == "." || part == ".." || part.has_root_path())
      return failf("{} would leave the stand-in's folder", asset_path);
  }
  // An empty segment ("a//b") leaves no empty element when iterated; count them.
  const std::string text = fmt::format("{}/{}/{}", hf.repo_id, revision, hf.file);
  if (text.find("//") != std::string::npos || text.ends_with('/'))
    return failf("{} has an empty path segment", asset_path);
  return root / relative;
}

Result<std::vector<StandinFile>> write_standin_model(std::string_view language,
                                                     const fs::path& root, std::uint64_t seed,
                                                     bool f16) {
  config::SelectedConfig selected = TRY(config::Config::for_language(language));
  config::use_weights_without_voice_cloning(selected.config);
  const config::Config& config = selected.config;
  if (config.flow_lm.weights_path || config.mimi.weights_path)
    return failf("{} names separate flow LM or Mimi weights, which a stand-in does not make",
                 language);
  if (!config.weights_path) return failf("{} names no weights", language);
  const tensor::DType dtype = f16 ? tensor::DType::F16 : tensor::DType::F32;

  std::vector<StandinFile> written;
  {
    const std::string& asset = *config.weights_path;
    const fs::path file = TRY(standin_hub_file(root, asset));
    const std::vector<NamedTensor> tensors = TRY(standin_weights(config, seed));
    TRY(make_parent(file));
    if (!tensor::test::write_safetensors(file.string(), tensors, dtype))
      return failf("cannot write {}", file.string());
    written.push_back({asset, file});
  }
  {
    const config::LookupTable& lut = config.flow_lm.lookup_table;
    const fs::path file = TRY(standin_hub_file(root, lut.tokenizer_path));
    TRY(write_standin_tokenizer(lut, file));
    written.push_back({lut.tokenizer_path, file});
  }
  const config::FlowLMTransformerConfig& transformer = config.flow_lm.transformer;
  if (transformer.num_heads == 0)
    return failf("{} has a flow LM without attention heads", language);
  const model::VoiceGeometry geometry{
      .layers = transformer.num_layers,
      .kv_heads = transformer.num_kv_heads.value_or(transformer.num_heads),
      .head_dim = transformer.attn_dim.value_or(transformer.d_model) / transformer.num_heads,
  };
  for (std::string_view name : model::PREDEFINED_VOICES) {
    const std::string asset = model::predefined_voice_asset_path(language, name);
    const fs::path file = TRY(standin_hub_file(root, asset));
    TRY(write_bytes(file, voice_bytes(name, geometry, seed, dtype)));
    written.push_back({asset, file});
  }
  return written;
}

}  // namespace tavi_voice::test

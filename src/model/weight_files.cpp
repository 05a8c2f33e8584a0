/*
 * Chooses which weight files a config loads and maps their stored tensor names to the names the
 * model expects. choose_weight_files resolves the config's paths into a WeightFiles.
 * mimi_tensor_names and check_flow_lm_checkpoint inspect file headers. index_weight_files builds a
 * WeightIndex over WeightFiles::paths() and calls index_name for each stored name. index_name
 * remaps whole-checkpoint names directly and uses flow_lm_name to lift a bare flow-LM checkpoint's
 * names into whole-checkpoint names.
 */
#include "src/model/weight_files.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "common/log.h"
#include "common/quoted.h"
#include "cortts/src/weight_names.h"
#include "src/download/asset_path.h"
#include "src/model/safetensors_file.h"

namespace tavi_voice::model {

namespace {

constexpr std::string_view kTarget = "tavi_voice::model";

Result<std::string> resolve(const std::string& asset) {
  return TRY(download::resolve_asset_path(asset)).string();
}

// Every non-overlapping occurrence of `from`, scanning from the left.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  // Scanning resumes after each replacement, so matches never overlap: replacing "aa" in "aaa"
  // hits once and keeps the last "a".
  for (std::size_t hit; (hit = text.find(from, at)) != std::string_view::npos; at = hit + from.size()) {
    out.append(text.substr(at, hit - at));
    out.append(to);
  }
  out.append(text.substr(at));
  return out;
}

// The training code stored a few flow-LM tensors under names of its own.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kFlowLMRenames = {{
    {"fuser.padding_value", "bos_before_voice"},
    {"condition_provider.conditioners.speaker_wavs.output_proj.weight", "speaker_proj_weight"},
    {"condition_provider.conditioners.transcript_in_segment.embed.weight",
     "conditioner.embed.weight"},
}};

// Training state and padding rows that no loader reads.
constexpr std::array<std::string_view, 3> kFlowLMDropped = {
    "num_ema_updates",
    "condition_provider.conditioners.speaker_wavs.learnt_padding",
    "condition_provider.conditioners.transcript_in_segment.learnt_padding",
};

// remap_weight_name, then the begin-of-voice embedding becomes the
// speaker_wavs prefix sink.
std::optional<std::string> remap(std::string_view name) {
  std::optional<std::string> out = cortts::remap_weight_name(name);
  // The match is applied to the output of remap_weight_name. A flow-LM checkpoint's padding value
  // reaches this point through its rename to bos_before_voice.
  if (out && *out == "flow_lm.bos_before_voice") {
    *out = "flow_lm.condition_provider.conditioners.speaker_wavs.sink";
  }
  return out;
}

// A flow-LM checkpoint's own name, made a whole checkpoint's name.
std::optional<std::string> flow_lm_name(std::string_view stored) {
  // This prefix and the dropped names are filtered out before renaming, so a rename can never
  // bring a dropped name back.
  if (stored.starts_with("flow.w_s_t.")) return std::nullopt;
  for (std::string_view dropped : kFlowLMDropped)
    if (stored == dropped) return std::nullopt;
  std::string name(stored);
  for (const auto& [from, to] : kFlowLMRenames) {
    if (stored == from) {
      name = to;
      break;
    }
  }
  // Example: "transformer.layers.0.self_attn.in_proj_weight" becomes
  // "transformer.layers.0.self_attn.in_proj.weight", and then "flow_lm." is prefixed before remap.
  name = replace_all(name, ".self_attn.in_proj_weight", ".self_attn.in_proj.weight");
  return remap("flow_lm." + name);
}

}  // namespace

std::vector<std::string> WeightFiles::paths() const {
  // The main file always comes first, followed by the Mimi file when there is one.
  std::vector<std::string> out{main};
  if (mimi) out.push_back(*mimi);
  return out;
}

Result<WeightFiles> choose_weight_files(const config::Config& config) {
  const std::optional<std::string>& m = config.mimi.weights_path;
  const std::optional<std::string>& w = config.weights_path;
  const std::optional<std::string>& v = config.weights_path_without_voice_cloning;
  const std::optional<std::string>& f = config.flow_lm.weights_path;
  // Mimi weights alone cannot make a model, so they are refused before any path is resolved.
  if (m && !w && !f) {
    return fail("If you specify mimi.weights_path you should specify flow_lm.weights_path or weights_path");
  }
  WeightFiles files;
  if (m) {
    log::info(kTarget, "Loading Mimi weights from {}", *m);
    files.mimi = TRY(resolve(*m));
  }
  if (w) {
    log::info(kTarget, "Loading TTSModel weights from {}", *w);
    // A failing main path is not fatal when a path without voice cloning exists. In that case the
    // fallback is resolved instead, voice_cloning_weights is cleared, and the first error is only
    // logged at debug level. Once weights_path is given, flow_lm.weights_path is never read.
    Result<std::string> main = resolve(*w);
    if (!main) {
      if (!v) return fail(std::move(main).error());
      log::debug(kTarget, "falling back to the weights without voice cloning: {}", main.error());
      main = resolve(*v);
      if (!main) return fail(std::move(main).error());
      files.voice_cloning_weights = false;
    }
    files.main = std::move(*main);
    return files;
  }
  // Without weights_path, the flow-LM checkpoint needs a separate Mimi file, because
  // check_flow_lm_checkpoint refuses any file that holds mimi.* tensors.
  if (!f) return fail("No weights_path specified for the TTSModel, the model would be uninitialized");
  if (!m) return fail("flow_lm.weights_path needs mimi.weights_path, for the Mimi weights");
  log::info(kTarget, "Loading FlowLM weights from {}", *f);
  files.main = TRY(resolve(*f));
  files.kind = WeightsKind::FlowLMCheckpoint;
  return files;
}

Result<std::set<std::string>> mimi_tensor_names(const std::string& mimi_path) {
  const SafetensorsFile file = TRY(SafetensorsFile::open(mimi_path, kWeightFileRules));
  std::set<std::string> names;
  for (const auto& [name, entry] : file.entries()) {
    // Only the prefix is tested here; index_name later uses the set to limit which mimi.* names it
    // accepts.
    if (name.starts_with("mimi.")) names.insert(name);
  }
  if (names.empty()) {
    return failf("{} has no mimi.* tensors: only Mimi weights as a TTSModel holds them are "
                 "supported by this binary",
                 mimi_path);
  }
  return names;
}

Result<void> check_flow_lm_checkpoint(const std::string& path) {
  const SafetensorsFile file = TRY(SafetensorsFile::open(path, kWeightFileRules));
  for (const auto& [name, entry] : file.entries()) {
    // Any whole-checkpoint prefix means the file belongs in weights_path; the first such name
    // found is reported.
    if (name.starts_with("flow_lm.") || name.starts_with("mimi.")) {
      return failf("{} is not a flow LM checkpoint: it has a tensor {}, use it as the config's "
                   "weights_path",
                   path, name);
    }
  }
  return {};
}

std::optional<std::string> index_name(std::string_view stored, const NameRules& rules) {
  if (stored.starts_with("mimi.")) {
    // With a mimi_names set, a mimi.* name outside it is left out; without a set, every mimi.*
    // name is remapped.
    if (rules.mimi_names && !rules.mimi_names->contains(std::string(stored))) return std::nullopt;
    return remap(stored);
  }
  // The other names in a whole checkpoint are remapped as stored. For any other kind they are
  // treated as bare flow-LM names.
  if (rules.kind == WeightsKind::Checkpoint) return remap(stored);
  return flow_lm_name(stored);
}

Result<tensor::WeightIndex> index_weight_files(const std::vector<std::string>& paths,
                                               const NameRules& rules) {
  auto index = tensor::WeightIndex::from_files(
      paths, [&](std::string_view stored) { return index_name(stored, rules); });
  if (!index) {
    // The list of files is added as context, so the error says which files were being indexed.
    return fail(std::move(index).error().context(
        fmt::format("cannot load the weights in {}", quote_list(paths))));
  }
  return std::move(*index);
}

}  // namespace tavi_voice::model

/*
 * Renames checkpoint tensor names to the names loaders read. A name that contains any skipped
 * family substring yields nothing; otherwise every rule's substring replacement runs over the
 * whole name, in table order.
 */
#include "cortts/src/weight_names.h"

#include <array>
#include <utility>

namespace cortts {

namespace {

// Tensor families that no loader reads.
constexpr std::array<std::string_view, 3> kRemapSkipped = {
    "flow.w_s_t",
    "quantizer.vq",
    "quantizer.logvar_proj",
};

// Rules apply top to bottom, each to the previous result; e.g.
// "flow_lm.backbone.layers.0.norm1.weight" becomes "flow_lm.transformer.layers.0.norm1.weight".
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kRemapRules = {{
    {"flow_lm.condition_provider.conditioners.speaker_wavs.output_proj.weight",
     "flow_lm.speaker_proj_weight"},
    {"flow_lm.condition_provider.conditioners.transcript_in_segment.", "flow_lm.conditioner."},
    {"flow_lm.backbone.", "flow_lm.transformer."},
    {"flow_lm.flow.", "flow_lm.flow_net."},
    {"mimi.model.", "mimi."},
}};

// Every non-overlapping occurrence of `from`, scanning from the left.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    std::size_t hit = text.find(from, at);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(at, hit - at));
    out.append(to);
    // Resuming after the match keeps replacements from overlapping and from rescanning inserted
    // text.
    at = hit + from.size();
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

// The skip test runs on the raw name, before any rule renames it.
std::optional<std::string> remap_weight_name(std::string_view name) {
  for (std::string_view skipped : kRemapSkipped)
    if (name.find(skipped) != std::string_view::npos) return std::nullopt;
  std::string out(name);
  for (const auto& [from, to] : kRemapRules) out = replace_all(out, from, to);
  return out;
}

}  // namespace cortts

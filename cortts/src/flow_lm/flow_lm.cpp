/*
 * Builds the flow language model from the configuration and weights, and feeds conditioning and
 * latents through its transformer. Loading first reads the text conditioner. It then turns the
 * configuration's named conditioners (lookup tables or continuous values) into one summed
 * embedding, using the given values or built-in defaults. Last it reads the flow network, the
 * transformer and the projection weights. The named conditioners exist only while loading;
 * backbone later runs against the caller's attention caches.
 */
#include "cortts/src/flow_lm/flow_lm.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <system_error>
#include <variant>

#include "cortts/src/conditioners/continuous_conditioner.h"
#include "common/quoted.h"

namespace cortts {

using tavi_voice::fail;
using tavi_voice::failf;
using tavi_voice::quote;
using tavi_voice::quote_list;

namespace {

// A named conditioner while the model loads; only their summed embedding stays.
struct NamedLut {
  std::string name;
  // Order matters: a value's position in this list is its row id in the table.
  std::vector<std::string> possible_values;
  LutConditioner conditioner;
};
struct NamedContinuous {
  std::string name;
  ContinuousConditioner conditioner;
};
using NamedConditioner = std::variant<NamedLut, NamedContinuous>;

const std::string& name_of(const NamedConditioner& c) {
  return std::visit([](const auto& n) -> const std::string& { return n.name; }, c);
}

// Decimal text with an optional sign (exponents, inf and nan as the platform
// reads them) as the nearest f32; none for anything else.
std::optional<float> parse_f32(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    // from_chars takes no leading '+', so one is stripped here; a second sign after it, as in
    // "+-1" or "++1", is refused.
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) return std::nullopt;
  }
  if (digits.empty()) return std::nullopt;
  const char* end = digits.data() + digits.size();
  float value = 0.0f;
  auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  // Trailing text fails here, since "1.5x" stops before 'x'; text with no number at all leaves ptr
  // at the start and fails too.
  if (ptr != end) return std::nullopt;
  // from_chars reports an out-of-range value without a usable result, so the text is read again by
  // strtod as a double and narrowed to f32.
  if (ec == std::errc::result_out_of_range) {
    // Beyond the f32 range: the C parser rounds it to an infinity or a zero.
    return static_cast<float>(std::strtod(std::string(digits).c_str(), nullptr));
  }
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

Result<std::vector<NamedConditioner>> load_named_conditioners(const WeightSource& source,
                                                              const TTSConfig& config) {
  const FlowLMConfig& lm = config.flow_lm;
  const WeightSource all = source.push("condition_provider").push("conditioners");
  std::vector<NamedConditioner> out;
  for (const ConditionerConfig& entry : config.conditioners) {
    const std::string& name = entry.name();
    // With a fuser, every conditioner must be among the names it sums; without a fuser, no check
    // is made.
    if (config.fuser && std::ranges::find(config.fuser->sum, name) == config.fuser->sum.end()) {
      return failf("conditioner {} is not in the fuser's sum, the only fusion supported",
                   quote(name));
    }
    const WeightSource src = all.push(name);
    if (const auto* lut = std::get_if<ConditionerConfig::Lut>(&entry.variant)) {
      if (lut->lut.tokenizer != "noop") {
        return failf("unsupported tokenizer {} for a lut conditioner", quote(lut->lut.tokenizer));
      }
      if (!lut->lut.possible_values) {
        return fail("a lut conditioner without possible_values is not supported");
      }
      // Lookup conditioners get no tokenizer and no rank, and project to d_model like the text
      // conditioner.
      LutConditioner c = TRY(LutConditioner::load(src, lut->lut.n_bins, nullptr, lut->lut.dim,
                                                  std::nullopt, lm.d_model));
      out.push_back(NamedLut{name, *lut->lut.possible_values, std::move(c)});
    } else {
      const auto& cont = std::get<ConditionerConfig::Continuous>(entry.variant);
      ContinuousConditioner c = TRY(ContinuousConditioner::load(src, cont.continuous, lm.d_model));
      out.push_back(NamedContinuous{name, std::move(c)});
    }
  }
  return out;
}

Result<Tensor> embed_value(const NamedConditioner& named, const std::string& value) {
  if (const auto* lut = std::get_if<NamedLut>(&named)) {
    const auto& values = lut->possible_values;
    auto it = std::ranges::find(values, value);
    if (it == values.end()) {
      return failf("{} is not one of the conditioner's values {}", quote(value),
                   quote_list(values));
    }
    // The position in possible_values is the table row: with values {"1", "2"}, "2" selects row 1.
    const std::size_t index = static_cast<std::size_t>(it - values.begin());
    // An index no u32 holds is past any table this checkpoint can have.
    const std::uint32_t id = index > std::numeric_limits<std::uint32_t>::max()
                                 ? std::numeric_limits<std::uint32_t>::max()
                                 : static_cast<std::uint32_t>(index);
    return lut->conditioner.forward(std::span(&id, 1));
  }
  const auto& cont = std::get<NamedContinuous>(named);
  // Continuous values go through parse_f32, so "+0.5" and "1e-3" are accepted but "0.5s" is
  // refused.
  std::optional<float> number = parse_f32(value);
  if (!number) return failf("{} is not a number", quote(value));
  return cont.conditioner.forward(*number);
}

Result<std::optional<Tensor>> sum_fixed_conditioning(
    const std::vector<NamedConditioner>& conditioners,
    const std::map<std::string, std::string>& values) {
  // Every given name is checked first, so an unknown key fails before any embedding is computed.
  for (const auto& [key, value] : values) {
    bool known = std::ranges::any_of(conditioners,
                                     [&](const auto& c) { return name_of(c) == key; });
    if (!known) return failf("no conditioner named {} in this checkpoint", quote(key));
  }
  std::optional<Tensor> sum;
  for (const NamedConditioner& c : conditioners) {
    const std::string& name = name_of(c);
    std::string value;
    // A given value wins; otherwise the default list is searched, e.g. num_speakers falls back to
    // "1".
    if (auto it = values.find(name); it != values.end()) {
      value = it->second;
    } else {
      auto def = std::ranges::find(CONDITIONER_DEFAULTS, std::string_view(name),
                                   &std::pair<std::string_view, std::string_view>::first);
      if (def == CONDITIONER_DEFAULTS.end()) {
        return failf("conditioner {} has no default, a value has to be given for it",
                     quote(name));
      }
      value = std::string(def->second);
    }
    Tensor embedding = TRY(embed_value(c, value));
    // Embeddings add in configuration order; with no conditioners the loop never runs and the
    // result stays empty.
    sum = sum ? TRY(tensor::add(*sum, embedding)) : std::move(embedding);
  }
  return sum;
}

}  // namespace

Result<FlowLM> FlowLM::load(const WeightSource& source,
                            std::shared_ptr<const ConditionerTokenizer> tokenizer,
                            const TTSConfig& config,
                            const std::map<std::string, std::string>& values) {
  const FlowLMConfig& lm = config.flow_lm;
  // The end-of-speech head reads z_dim features when the output is projected, else d_model.
  const std::size_t cond_dim = lm.z_dim.value_or(lm.d_model);
  FlowLM out;
  out.conditioner = TRY(LutConditioner::load(source.push("conditioner"), lm.n_bins,
                                             std::move(tokenizer), lm.lut_dim, lm.lut_rank,
                                             lm.d_model));
  {
    std::vector<NamedConditioner> named = TRY(load_named_conditioners(source, config));
    // Loading stops here when a value is unknown, unparseable or missing without a default, before
    // the flow network or any later weight is read.
    out.fixed_conditioning = TRY(sum_fixed_conditioning(named, values));
  }
  out.flow_net = TRY(FlowNet::load(source, lm));
  out.transformer =
      TRY(StreamingTransformer::load(source.push("transformer"), TransformerParams::flow_lm(lm)));
  // The configured GELU form wins; otherwise a configuration with a model_id uses the erf form and
  // one without uses tanh.
  out.transformer.set_gelu(lm.gelu.value_or(config.model_id ? GeluKind::erf : GeluKind::tanh));
  out.emb_std = TRY(source.get("emb_std", {lm.ldim}));
  out.emb_mean = TRY(source.get("emb_mean", {lm.ldim}));
  out.bos_emb = TRY(source.get("bos_emb", {lm.ldim}));
  out.input_linear = TRY(Linear::load_no_bias(source.push("input_linear"), lm.ldim, lm.d_model));
  out.out_norm = TRY(LayerNorm::load(source.push("out_norm"), lm.d_model, OUT_NORM_EPS));
  // z_proj exists only when z_dim is configured, matching the input width chosen for out_eos
  // above.
  if (lm.z_dim) {
    out.z_proj = TRY(Linear::load_no_bias(source.push("z_proj"), lm.d_model, *lm.z_dim));
  }
  out.out_eos = TRY(Linear::load(source.push("out_eos"), cond_dim, 1));
  out.d_model = lm.d_model;
  out.ldim = lm.ldim;
  out.flow_type = lm.flow_type;
  return out;
}

Result<void> FlowLM::backbone(std::vector<LayerKvCache>& caches, const Tensor& cond,
                              const Tensor& latents) const {
  Tensor x = TRY(input_linear.forward(latents));
  // Concatenating along dimension 1 puts the conditioning positions before the latent positions,
  // so the caches receive them in that order.
  Tensor y = TRY(tensor::cat(std::array{cond, x}, 1));
  TRY(transformer.forward(y, caches));
  return {};
}

}  // namespace cortts

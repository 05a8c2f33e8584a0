// FlowLM: the flow language model. A causal transformer over conditioning
// embeddings (text, voice) and latent frames; the engine's generation step
// runs it one latent frame at a time and turns the last output, through the
// flow network, into the next frame and an end-of-speech logit.
//
// FlowLM::load assembles it from the model configuration and the weights
// under the caller's prefix ("flow_lm"), evaluating the configuration's named
// conditioners once into fixed_conditioning. FlowLM::backbone prompts it: the
// conditioning, then the projected latents, through the transformer, which
// extends the caller's caches.
//
// Ownership: a FlowLM owns its parts and never changes after loading; the
// attention caches (one LayerKvCache per transformer layer) belong to the
// caller. Thread-safety: share a loaded model freely; one cache list serves
// one call at a time.
//
//   FlowLM lm = TRY(FlowLM::load(weights.push("flow_lm"), tokenizer, config, {}));
//   auto caches = TRY(lm.transformer.make_caches(1, capacity));
//   TRY(lm.backbone(caches, TRY(lm.conditioner.forward(ids)), empty_latents));
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cortts/src/config/flow_type.h"
#include "cortts/src/config/tts_config.h"
#include "cortts/src/conditioners/conditioner_tokenizer.h"
#include "cortts/src/conditioners/lut_conditioner.h"
#include "cortts/src/mlp/flow_net.h"
#include "cortts/src/layers.h"
#include "cortts/src/transformer/kv_cache.h"
#include "cortts/src/transformer/streaming_transformer.h"

namespace cortts {

// The value a named conditioner takes when none is given.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3>
    CONDITIONER_DEFAULTS = {{{"duration_delta", "0.0"}, {"padding_bonus", "0.0"},
                             {"num_speakers", "1"}}};

// Epsilon of the output norm the engine applies to each step's output.
inline constexpr float OUT_NORM_EPS = 1e-5f;

struct FlowLM {
  LutConditioner conditioner;  // conditioner.*: token ids -> [1, n, d_model]
  FlowNet flow_net;            // flow_net.*
  StreamingTransformer transformer;  // transformer.layers.{i}.*, grouped attention
  Tensor emb_std;   // emb_std [ldim]
  Tensor emb_mean;  // emb_mean [ldim]
  Tensor bos_emb;   // bos_emb [ldim]: the first generation step's input
  Linear input_linear;  // input_linear.weight [d_model, ldim]
  LayerNorm out_norm;   // out_norm.weight, out_norm.bias [d_model], epsilon 1e-5
  Linear out_eos;       // out_eos.weight [1, cond_dim], out_eos.bias [1]
  // Sum of the named conditioners' embeddings, [1, 1, d_model]; none without
  // conditioners.
  std::optional<Tensor> fixed_conditioning;
  std::optional<Linear> z_proj;  // z_proj.weight [z_dim, d_model], when z_dim is given
  std::size_t d_model = 0;
  std::size_t ldim = 0;
  FlowType flow_type = FlowType::lsd;

  // Reads the flow LM's weights below `source`; `values` names conditioner
  // values by conditioner name (model loading passes none, so named
  // conditioners take their defaults). The tokenizer goes to the text
  // conditioner.
  static Result<FlowLM> load(const WeightSource& source,
                             std::shared_ptr<const ConditionerTokenizer> tokenizer,
                             const TTSConfig& config,
                             const std::map<std::string, std::string>& values);

  // Runs cond [1, t_c, d_model] followed by input_linear(latents [1, t_l,
  // ldim]) through the transformer: every cache grows by t_c + t_l positions.
  // The output is not needed and is dropped.
  Result<void> backbone(std::vector<LayerKvCache>& caches, const Tensor& cond,
                        const Tensor& latents) const;
};

}  // namespace cortts

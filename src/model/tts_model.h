// The loaded text-to-speech model: everything a synthesis reads, made once at
// start-up by TTSModel::load from a language configuration.
//
// TTSModel::load picks and fetches the weight files, loads the tokenizer,
// derives the model configuration with the generation settings, maps and
// indexes the weights under the model's tensor names, assembles the network
// (TTSModel::build), builds the optional Mimi encoder, releases every mapping,
// and creates the text settings and the seeded sampling generator.
//
// Ownership: a TTSModel owns all it holds; the tokenizer is shared with the
// flow language model's text conditioner. Nothing in it refers to a weight
// file once load has returned. It is move-only and never changes after load,
// except the sampling generator, which only the holder of `rng->mutex` may
// advance.
// Thread-safety: every member may be read from any thread without locks; the
// generation loop locks `rng->mutex` around each generation step and touches
// `rng->generator` only while it holds it.
//
//   TTSModel model = TRY(TTSModel::load(std::move(config), std::move(origin), GenerationParams{}));
//   std::lock_guard lock(model.rng->mutex);
//   auto s = TRY(rng::sample_latent(model.network.flow_lm, hidden, 1, model.network.lsd_decode_steps, model.rng->generator));
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "cortts/src/conditioners/conditioner_tokenizer.h"
#include "cortts/src/config/tts_config.h"
#include "cortts/src/mimi/encoder.h"
#include "src/config/config.h"
#include "src/config/language_configs.h"
#include "src/model/sampler_seed.h"
#include "src/model/synthesis_types.h"
#include "src/model/tts_network.h"
#include "src/model/voice_state_file.h"
#include "src/rng/sampler_rng.h"
#include "src/text/text_prompt.h"
#include "src/tokenizer/text_tokenizer.h"
#include "tensor/weight_source.h"

namespace tavi_voice::model {

class ChunkScope;          // chunk_scope.h
class LatentReceiver;      // latent_channel.h
struct GenerationOutcome;  // generation_loop.h

// Generation settings chosen by the caller of load; read during load only.
struct GenerationParams {
  // Sampling temperature; none: the configuration's default_temperature.
  std::optional<float> temperature{};
  // Bound on the magnitude of each noise value; none: unbounded.
  std::optional<float> noise_clamp{};
  // End-of-speech logit threshold; none: the configuration's default_eos_threshold.
  std::optional<float> eos_threshold{};
  // Flow decode steps per frame for the lsd and flow_matching flows; must be
  // positive there. The other flows take one step whatever this says.
  std::size_t decode_steps = 1;
};

// The sampling generator and the mutex that guards it, kept apart from the
// rest of the model so that the model stays movable.
struct LockedSamplerRng {
  explicit LockedSamplerRng(rng::SamplerRng g) : generator(std::move(g)) {}
  std::mutex mutex;
  rng::SamplerRng generator;
};

// The model configuration of `config` with the generation settings folded
// in: the decode steps (the caller's count for the lsd and flow_matching
// flows, where 0 fails with "the number of sampler decode steps must be
// positive"; 1 for the others) and the EOS threshold (the caller's, else the
// configuration's default).
Result<cortts::TTSConfig> model_config_with(const config::Config& config,
                                            const GenerationParams& params);

struct TTSModel {
  // Where the configuration came from; its language names the predefined
  // voices' hub folder.
  config::ModelOrigin origin;
  // The audio-to-latent codec side, for voices cloned from audio prompts;
  // present only when the weights hold the encoder and the speaker projection.
  std::optional<cortts::MimiEncoder> mimi_encoder;
  // The translate table and the four text-preparation flags.
  text::TextPromptSettings text_settings;
  // Never null in a loaded model.
  std::unique_ptr<LockedSamplerRng> rng;
  // The whole configuration: mimi.sample_rate (the PCM rate), mimi.frame_rate
  // and model_recommended_frames_after_eos are read from it.
  config::Config config;
  // Flow LM, Mimi decoder, prefix sinks, decode steps, EOS threshold.
  TTSNetwork network;
  // The same tokenizer that the flow LM's text conditioner holds.
  std::shared_ptr<const tokenizer::TextTokenizer> tokenizer;
  // Geometry of the flow LM's attention, which voice-state files must match:
  // transformer layers, key/value heads, width of one head.
  std::size_t num_layers = 0;
  std::size_t num_kv_heads = 0;
  std::size_t head_dim = 0;
  // False only when load fell back to weights_path_without_voice_cloning
  // because weights_path could not be fetched. Cloning from audio also needs
  // mimi_encoder.
  bool voice_cloning_weights = true;

  // The output rate of the PCM, in Hz (24000 in the shipped configurations).
  std::uint64_t sample_rate() const { return config.mimi.sample_rate; }
  // Latent frames per second (12.5 in the shipped configurations).
  double frame_rate() const { return config.mimi.frame_rate; }
  // What a voice-state file must match: layers, key/value heads, head width.
  VoiceGeometry voice_geometry() const { return {num_layers, num_kv_heads, head_dim}; }
  // Whether voices can be cloned from audio prompts: the voice-cloning
  // weights were loaded and they hold the Mimi encoder.
  bool can_clone_voices() const { return voice_cloning_weights && mimi_encoder.has_value(); }

  // Loads the model that `config` describes. The seed of the sampling
  // generator comes from CORVEL_TTS_SEED: an optional "+" and decimal digits
  // up to 18446744073709551615; anything else, or no variable, gives
  // DEFAULT_SEED. `config` and `origin` end in the model.
  static Result<TTSModel> load(config::Config config, config::ModelOrigin origin,
                               const GenerationParams& params);

  // Assembles the network from `weights` (empty prefix): the flow LM under
  // "flow_lm" (`tokenizer` goes to its text conditioner; `values` are the
  // named conditioners' values, none for their defaults), the Mimi decoder,
  // a shape check of flow_lm.speaker_proj_weight when stored, and the prefix
  // sinks in byte order of their names. Nothing built survives a failure.
  static Result<TTSNetwork> build(const tensor::WeightSource& weights,
                                  std::shared_ptr<const cortts::ConditionerTokenizer> tokenizer,
                                  const cortts::TTSConfig& model_config,
                                  const std::map<std::string, std::string>& values);

  // What load does once the weights are indexed: the build (with an empty
  // value map), the encoder when the weights hold
  // "mimi.encoder.model.0.conv.weight" and "flow_lm.speaker_proj_weight",
  // the geometry, the text settings and the sampling generator (seeded from
  // CORVEL_TTS_SEED). `weights` is released before the geometry is taken, on
  // success and failure alike. Tests build models over fabricated weights
  // with it.
  static Result<TTSModel> assemble(config::Config config, config::ModelOrigin origin,
                                   std::shared_ptr<const tokenizer::TextTokenizer> tokenizer,
                                   const cortts::TTSConfig& model_config,
                                   tensor::WeightSource weights, const GenerationParams& params,
                                   bool voice_cloning_weights);

  // Speaks `text` with `voice`: prepares and chunks the text, then per chunk
  // prompts the flow LM and runs the generation loop with its decoder
  // thread, which calls `callback` with each block of samples. Success when
  // every chunk is done or `cancel` was found set; else the first error.
  // Returns only after every thread it started has ended. See synthesis.h.
  Result<void> synthesize(const VoiceState& voice, std::string_view text, const CancelFlag& cancel,
                          const AudioCallback& callback) const;

  // The generation loop of one prompted chunk: starts the decoder worker on
  // `receiver` in `scope`, then steps until the end of speech, the frame
  // limit, cancellation or a failed send; sends End and joins the worker on
  // every normal way out. See generation_loop.h.
  GenerationOutcome generate(std::vector<cortts::LayerKvCache>& caches,
                             std::uint64_t max_generation_frames, std::uint64_t frames_after_eos,
                             const CancelFlag& cancel, const AudioCallback& callback,
                             LatentReceiver receiver, ChunkScope& scope) const;
};

}  // namespace tavi_voice::model

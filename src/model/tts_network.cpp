// TTSModel::build: the network part of the model from named weights.
#include <string>
#include <string_view>
#include <utility>

#include "src/model/tts_model.h"

namespace tavi_voice::model {

namespace {

// The speaker projection maps the speaker codec's latents into the flow LM's
// width. Only its shape is checked here: the audio-prompt path uses the copy
// that the Mimi encoder loads.
Result<void> check_speaker_projection(const tensor::WeightSource& weights,
                                      const cortts::TTSConfig& model_config) {
  static constexpr std::string_view name = "flow_lm.speaker_proj_weight";
  if (!weights.contains(name)) return {};
  const cortts::MimiConfig& codec =
      model_config.speaker_mimi ? model_config.speaker_mimi->mimi : model_config.mimi;
  const std::size_t width = codec.inner_dim.value_or(codec.dimension);
  TRY(weights.get(name, {model_config.flow_lm.d_model, width}));
  return {};
}

// Reads the sinks of `model_config.prefix_sinks` in byte order of their names
// into `network`; every sink tensor is read before cfg_null_audio_empty is
// looked at.
Result<void> read_prefix_sinks(const tensor::WeightSource& weights,
                               const cortts::TTSConfig& model_config, TTSNetwork& network) {
  const tensor::Shape shape{1, 1, model_config.flow_lm.d_model};
  for (const auto& [name, settings] : model_config.prefix_sinks) {
    std::string prefix;
    std::optional<PrefixSink>* slot = nullptr;
    if (name == "speaker_wavs") {
      prefix = "flow_lm.condition_provider.conditioners.speaker_wavs";
      slot = &network.speaker_wavs_sink;
    } else if (name == "transcript_in_segment") {
      prefix = "flow_lm.conditioner";
      slot = &network.transcript_in_segment_sink;
    } else {
      return failf("unsupported prefix sink {}", name);
    }
    PrefixSink sink{TRY(weights.get(prefix + ".sink", shape)), std::nullopt};
    if (settings.dropped_token) sink.sink_dropped = TRY(weights.get(prefix + ".sink_dropped", shape));
    *slot = std::move(sink);
  }
  if (!model_config.prefix_sinks.empty() && !model_config.cfg_null_audio_empty) {
    return fail("a checkpoint with prefix_sinks needs cfg_null_audio_empty: true");
  }
  return {};
}

}  // namespace

Result<TTSNetwork> TTSModel::build(const tensor::WeightSource& weights,
                                   std::shared_ptr<const cortts::ConditionerTokenizer> tokenizer,
                                   const cortts::TTSConfig& model_config,
                                   const std::map<std::string, std::string>& values) {
  TTSNetwork network;
  network.flow_lm = TRY(cortts::FlowLM::load(weights.push("flow_lm"), std::move(tokenizer),
                                             model_config, values));
  // The SEANet decoder, the quantizer output projection, the decoder
  // transformer with the resolved GELU form, and the upsampling.
  network.mimi_decoder = TRY(cortts::MimiDecoder::load(weights, model_config));
  TRY(check_speaker_projection(weights, model_config));
  TRY(read_prefix_sinks(weights, model_config, network));
  network.lsd_decode_steps = model_config.lsd_decode_steps;
  network.eos_threshold = model_config.eos_threshold;
  return network;
}

}  // namespace tavi_voice::model

// The network part of a loaded model: the flow language model, the decoder
// side of the Mimi codec, the optional prefix sinks and the two generation
// settings that the model configuration carries. TTSModel::build
// (src/model/tts_model.h) assembles it from named weights.
//
// Ownership: a TTSNetwork owns every tensor it holds (f32 copies; nothing
// refers to a weight file) and never changes once built. Streaming state
// (attention caches, convolution states) belongs to the caller's per-chunk
// and per-voice records, never to the network.
// Thread-safety: read it from any number of threads at once without locks;
// during a synthesis the generation loop reads `flow_lm` while the decoder
// thread reads `flow_lm`'s de-normalisation vectors and `mimi_decoder`.
//
//   TTSNetwork net = TRY(TTSModel::build(weights, conditioner_tokenizer, model_config, {}));
//   auto caches = TRY(net.flow_lm.transformer.make_caches(1, capacity));
//   if (net.speaker_wavs_sink) prefix = net.speaker_wavs_sink->sink;   // [1, 1, d_model]
#pragma once

#include <cstdint>
#include <optional>

#include "cortts/src/flow_lm/flow_lm.h"
#include "cortts/src/mimi/decoder.h"
#include "tensor/tensor.h"

namespace tavi_voice::model {

// A learnt conditioning position put in front of a prompt's conditioning.
struct PrefixSink {
  // <prefix>.sink [1, 1, d_model]
  tensor::Tensor sink;
  // <prefix>.sink_dropped [1, 1, d_model]; only when the sink's settings say
  // dropped_token. Stands in for `sink` in front of a prompt with no tokens.
  std::optional<tensor::Tensor> sink_dropped;
};

struct TTSNetwork {
  // flow_lm.*: text conditioner, transformer, flow network, end-of-speech head.
  cortts::FlowLM flow_lm;
  // mimi.decoder.*, mimi.decoder_transformer.*, mimi.quantizer.output_proj.*,
  // mimi.upsample.* (when the codec resamples): latent frames to PCM.
  cortts::MimiDecoder mimi_decoder;
  // flow_lm.condition_provider.conditioners.speaker_wavs.sink[_dropped]:
  // in front of an audio prompt's conditioning.
  std::optional<PrefixSink> speaker_wavs_sink;
  // flow_lm.conditioner.sink[_dropped]: in front of a chunk's text conditioning.
  std::optional<PrefixSink> transcript_in_segment_sink;
  // Flow decode steps per latent frame (1 for drifting and pointwise flows).
  std::uint64_t lsd_decode_steps = 0;
  // A step's end-of-speech logit above this ends the speech.
  float eos_threshold = 0.0f;
};

}  // namespace tavi_voice::model

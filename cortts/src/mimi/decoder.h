// The Mimi decoder: latent frames to audio, in streaming form.
//
// A decoding stream upsamples the latent frames to the SEANet rate (when the
// codec resamples), runs them through the decoder transformer and the SEANet
// decoder (a first convolution, one transposed-convolution stage per ratio
// with its residual units, a last convolution), and yields sample_rate /
// frame_rate samples per frame (1920 with the shipped configurations).
// The quantizer output projection is loaded with the decoder and applied by
// the caller to the latents before each step.
//
// Ownership: a loaded MimiDecoder never changes and is shared read-only by
// every stream. Each stream owns its MimiDecoderState, made fresh (silence)
// for the stream and advanced in place by every step (its buffers and tails
// are written where they lie, so a state is move-only and never shared);
// after a failed step the stream is abandoned.
// Thread-safety: any number of streams at once, each state on one thread.
//
//   MimiDecoder dec = TRY(MimiDecoder::load(root, model_config));
//   MimiDecoderState st = TRY(MimiDecoderState::make(dec, 1));
//   Tensor audio = TRY(dec.step(latents, st));   // [1, dimension, n] -> [1, 1, n * 1920]
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "cortts/src/config/tts_config.h"
#include "cortts/src/conv/conv.h"
#include "cortts/src/conv/seanet.h"
#include "cortts/src/transformer/kv_cache.h"
#include "cortts/src/transformer/projected_transformer.h"

namespace cortts {

// One upsampling stage: the strided transposed convolution, then its
// residual units.
struct SEANetDecoderBlock {
  ConvTranspose1d convtr;                      // mimi.decoder.model.{k}.convtr.*
  std::vector<SEANetResBlock> residual_units;  // mimi.decoder.model.{k+1..}.block.{1,3}.*
};

struct SEANetDecoder {
  Conv1d input_conv;                       // mimi.decoder.model.0.conv.*
  std::vector<SEANetDecoderBlock> blocks;  // one per ratio, in configured order
  Conv1d output_conv;                      // mimi.decoder.model.{last}.conv.*
};

// The 1x1 convolution from the latent width to the codec width.
struct QuantizerOutputProj {
  Tensor weight;               // mimi.quantizer.output_proj.weight [out_dim, latent_dim, 1]
  std::optional<Tensor> bias;  // mimi.quantizer.output_proj.bias [out_dim], when stored
};

struct MimiDecoderState;

class MimiDecoder {
 public:
  SEANetDecoder seanet;
  ProjectedTransformer transformer;             // mimi.decoder_transformer.*
  QuantizerOutputProj quantizer_output_proj;
  std::optional<ConvTranspose1d> upsample;      // mimi.upsample.convtr.weight, when resampling

  // Reads, under "mimi" whatever speaker_mimi says, in this order: the SEANet
  // decoder, the quantizer output projection, the decoder transformer (whose
  // layers then get the resolved GELU form) and the depthwise upsampling.
  static Result<MimiDecoder> load(const WeightSource& source, const TTSConfig& model_config);

  // x [batch, dimension, n] -> audio [batch, channels, n * factor * hop]
  // (n * hop without resampling); advances `state`.
  Result<Tensor> step(const Tensor& x, MimiDecoderState& state) const;
};

struct MimiDecoderBlockState {
  Tensor tail;                                         // [batch, out_channels, kernel - stride]
  std::vector<std::vector<StreamingConvState>> units;  // two states per residual unit
};

// The streaming state of one decoding stream.
struct MimiDecoderState {
  StreamingConvState model0;                 // seanet.input_conv
  std::vector<MimiDecoderBlockState> blocks;
  StreamingConvState last;                   // seanet.output_conv
  std::vector<LayerKvCache> caches;          // one windowed cache per transformer layer
  std::optional<Tensor> upsample_tail;       // when the decoder upsamples

  // Silence: zero histories and tails, first flags set, empty caches.
  static Result<MimiDecoderState> make(const MimiDecoder& decoder, std::size_t batch);
};

}  // namespace cortts

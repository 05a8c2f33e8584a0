// The Mimi encoder: a whole audio prompt to latent frames, for voice cloning.
//
// The mirror of the decoder: a SEANet encoder (a first convolution, one stage
// per ratio in reverse order, each its residual units then a strided
// convolution, a last convolution), the encoder transformer and, when the
// codec resamples, a downsampling convolution from the SEANet rate to the
// latent frame rate. One latent frame per frame_size samples (1920 with the
// shipped configurations). The speaker projection, a bias-free linear layer,
// carries the latents into the flow language model's width; the engine
// applies it.
//
// Ownership: a loaded MimiEncoder never changes and is shared read-only.
// A MimiEncoderState belongs to one encoding pass and lives only for it.
// Thread-safety: any number of passes at once, each with its own state.
//
//   MimiEncoder enc = TRY(MimiEncoder::load(root, model_config));
//   Tensor latents = TRY(enc.encode(audio));             // [1, 1, n] -> [1, 32, ceil(n / 1920)]
//   Tensor voice = TRY(enc.speaker_proj.forward(TRY(TRY(latents.transpose(1, 2)).contiguous())));
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "cortts/src/config/tts_config.h"
#include "cortts/src/conv/conv.h"
#include "cortts/src/conv/seanet.h"
#include "cortts/src/layers.h"
#include "cortts/src/transformer/kv_cache.h"
#include "cortts/src/transformer/projected_transformer.h"

namespace cortts {

// One downsampling stage: residual units, then (after an ELU) the strided
// convolution.
struct SEANetEncoderBlock {
  std::vector<SEANetResBlock> units;  // <P>.encoder.model.{k..}.block.{1,3}.*
  Conv1d conv;                        // <P>.encoder.model.{k+1}.conv.* [2m, m, 2r], stride r
};

struct SEANetEncoder {
  Conv1d model0;                          // <P>.encoder.model.0.conv.*
  std::vector<SEANetEncoderBlock> blocks; // one per ratio, in reverse order
  Conv1d last;                            // <P>.encoder.model.{last}.conv.*
};

struct MimiEncoderState;

class MimiEncoder {
 public:
  Linear speaker_proj;                     // flow_lm.speaker_proj_weight [flow_lm d_model, latent_dim]
  SEANetEncoder seanet;
  ProjectedTransformer encoder_transformer;  // <P>.encoder_transformer.*
  std::optional<Conv1d> downsample;        // <P>.downsample.conv.weight, when resampling
  std::size_t frame_size = 0;              // audio samples per latent frame

  // The codec is speaker_mimi's (with its prefix P) when the model has one,
  // else the model's mimi section under "mimi". Reads, in this order: the
  // SEANet encoder, the encoder transformer (whose layers then get the
  // resolved GELU form), the downsampling layer and the speaker projection
  // "flow_lm.speaker_proj_weight" at the root of `source`.
  static Result<MimiEncoder> load(const WeightSource& source, const TTSConfig& model_config);

  // The width of a latent frame: the downsampling layer's output channels.
  std::size_t latent_dim() const;

  // One pass over a whole prompt, audio [batch, channels, n], from a fresh
  // state: the prompt is extended with zeros to a whole number of frames, and
  // the result is [batch, latent_dim, ceil(n / frame_size)] (no frames for
  // an empty prompt).
  Result<Tensor> encode(const Tensor& audio) const;

  // The two halves of a pass. step: the SEANet encoder and the encoder
  // transformer over one chunk [batch, channels, T] (T a multiple of the
  // SEANet hop), advancing `state`: [batch, dimension, T / hop]; successive
  // chunks continue one stream. downsample_latents: the downsampling layer
  // (when there is one) over all that the steps gave, one-shot, its history
  // filled with copies of the first frame.
  Result<Tensor> step(const Tensor& audio, MimiEncoderState& state) const;
  Result<Tensor> downsample_latents(const Tensor& h) const;
};

struct MimiEncoderBlockState {
  std::vector<std::vector<StreamingConvState>> units;  // two states per residual unit
  StreamingConvState conv;                             // the strided convolution
};

// The state of one encoding pass.
struct MimiEncoderState {
  StreamingConvState model0;
  std::vector<MimiEncoderBlockState> blocks;
  StreamingConvState last;
  std::vector<LayerKvCache> caches;  // one windowed cache per encoder-transformer layer

  // Fresh: zero histories with first flags set, empty caches.
  static Result<MimiEncoderState> make(const MimiEncoder& encoder, std::size_t batch);
  // The per-stage part of a fresh state.
  static Result<std::vector<MimiEncoderBlockState>> make_blocks(
      std::span<const SEANetEncoderBlock> blocks, std::size_t batch);
};

}  // namespace cortts

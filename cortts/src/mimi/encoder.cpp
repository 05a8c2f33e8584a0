/*
 * Turns a whole audio prompt into latent frames. `load` picks the codec: the speaker codec when
 * the model has one, else the model's own. It then reads a SEANet convolution stack, the encoder
 * transformer, an optional downsampling convolution and the speaker projection weight. `encode`
 * pads the audio to whole frames, builds a fresh `MimiEncoderState` from this encoder, runs `step`
 * once over the whole prompt and finishes with `downsample_latents`. The state's per-stage and
 * per-unit entries are made from `seanet`, so a state is only meaningful with the encoder that
 * made it.
 */
#include "cortts/src/mimi/encoder.h"

#include <cmath>
#include <limits>
#include <string>

#include "common/saturating.h"
#include "cortts/src/mimi/codec_settings.h"
#include "tensor/ops.h"

namespace cortts {

namespace {

using tavi_voice::fail;
using tavi_voice::failf;

constexpr const char* kSpeakerProjName = "flow_lm.speaker_proj_weight";

// a * b, or an error when a codec width overflows.
Result<std::size_t> checked_mul(std::size_t a, std::size_t b, const char* what) {
  std::size_t r = 0;
  // `__builtin_mul_overflow` stores the wrapped product in `r` and returns true on overflow, so
  // `r` is only returned when the product fits.
  if (__builtin_mul_overflow(a, b, &r)) {
    return failf("the codec's {} overflows ({} * {})", what, a, b);
  }
  return r;
}

// sample_rate / frame_rate rounded half away from zero, saturating.
std::size_t samples_per_frame(const MimiConfig& codec) {
  // For example, sample_rate 24000 and frame_rate 12.5 give exactly 1920. A non-finite or
  // out-of-range quotient is clamped by `saturating_size` rather than cast directly.
  return tavi_voice::saturating_size(std::round(double(codec.sample_rate) / codec.frame_rate));
}

Result<SEANetEncoder> load_seanet(const WeightSource& enc, const MimiConfig& codec) {
  // Weights sit under `model.{k}`, with k counting every layer in order, ELUs included. With two
  // residual layers and ratios {8, 5}, the first convolution is 0. Stage r=5 has units 1 and 2,
  // its ELU at 3 and its conv at 4. Stage r=8 has units 5 and 6, its ELU at 7 and its conv at 8.
  // The final ELU is 9 and the last conv is 10.
  auto module = [&enc](std::size_t k) { return enc.push("model").push(std::to_string(k)); };
  SEANetEncoder seanet;
  seanet.model0 = TRY(Conv1d::load(module(0), {.in_channels = codec.channels,
                                               .out_channels = codec.n_filters,
                                               .kernel_size = codec.kernel_size}));
  // `m` is the channel multiplier: 1 for the first stage, doubled after each, so widths go
  // n_filters, 2·n_filters, 4·n_filters and so on.
  std::size_t k = 1, m = 1;
  for (auto r = codec.ratios.rbegin(); r != codec.ratios.rend(); ++r) {
    const std::size_t width = TRY(checked_mul(m, codec.n_filters, "SEANet width"));
    SEANetEncoderBlock block;
    std::size_t dilation = 1;
    for (std::size_t i = 0; i < codec.n_residual_layers; ++i) {
      block.units.push_back(TRY(SEANetResBlock::load(
          module(k), width, {codec.residual_kernel_size, 1}, {dilation, 1}, codec.compress)));
      ++k;
      // Dilation grows geometrically within a stage: base 2 with three units gives 1, 2, 4. It is
      // not advanced after the last unit, so no unused product can overflow.
      if (i + 1 < codec.n_residual_layers) {
        dilation = TRY(checked_mul(dilation, codec.dilation_base, "residual dilation"));
      }
    }
    // Index k is the ELU before the strided convolution.
    const std::size_t out = TRY(checked_mul(width, 2, "SEANet width"));
    // Each downsampling conv has kernel 2r and stride r and doubles the channels.
    const std::size_t kernel = TRY(checked_mul(*r, 2, "downsampling kernel"));
    block.conv = TRY(Conv1d::load(
        module(k + 1), {.in_channels = width, .out_channels = out, .kernel_size = kernel, .stride = *r}));
    seanet.blocks.push_back(std::move(block));
    // Skips the ELU index as well as the conv index, so the next stage's units start after both.
    k += 2;
    m = TRY(checked_mul(m, 2, "SEANet width"));
  }
  // Index k is the final ELU.
  const std::size_t width = TRY(checked_mul(m, codec.n_filters, "SEANet width"));
  seanet.last = TRY(Conv1d::load(module(k + 1), {.in_channels = width,
                                                 .out_channels = codec.dimension,
                                                 .kernel_size = codec.last_kernel_size}));
  return seanet;
}

}  // namespace

Result<MimiEncoder> MimiEncoder::load(const WeightSource& source, const TTSConfig& model_config) {
  // Chooses the speaker codec's config and weight prefix when present; otherwise the model's mimi
  // section under "mimi".
  const bool speaker = model_config.speaker_mimi.has_value();
  const MimiConfig codec =
      resolve_config_defaults(model_config, speaker ? model_config.speaker_mimi->mimi : model_config.mimi);
  const std::string prefix = speaker ? model_config.speaker_mimi->prefix : "mimi";
  const WeightSource codec_source = source.push(prefix);

  MimiEncoder encoder;
  encoder.seanet = TRY(load_seanet(codec_source.push("encoder"), codec));

  encoder.encoder_transformer = TRY(ProjectedTransformer::load(
      codec_source.push("encoder_transformer"), ProjectedTransformerParams::codec(codec)));
  // Any GELU kind other than erf is applied as the tanh form.
  encoder.encoder_transformer.transformer.set_gelu(codec.gelu == GeluKind::erf ? GeluKind::erf
                                                                               : GeluKind::tanh);

  // Without an inner_dim the latents keep the SEANet/transformer width `dimension`.
  const std::size_t latent_dim = codec.inner_dim.value_or(codec.dimension);
  const CodecGeometry geometry = codec_geometry(codec);
  if (geometry.resamples) {
    std::size_t groups = 1;
    // Channel-wise downsampling uses one group per channel, which is only possible when input and
    // output widths are equal.
    if (codec.downsample_channel_wise) {
      if (latent_dim != codec.dimension) {
        return failf("a channel-wise downsampling keeps its {} channels", codec.dimension);
      }
      groups = codec.dimension;
    }
    // Kernel 2·factor with stride factor, replicate padding and no bias. Each output frame covers
    // `factor` transformer frames.
    const std::size_t kernel = TRY(checked_mul(geometry.factor, 2, "downsampling kernel"));
    encoder.downsample = TRY(Conv1d::load(codec_source.push("downsample"),
                                          {.in_channels = codec.dimension,
                                           .out_channels = latent_dim,
                                           .kernel_size = kernel,
                                           .stride = geometry.factor,
                                           .groups = groups,
                                           .pad_mode = PadMode::Replicate,
                                           .with_bias = false}));
  } else if (latent_dim != codec.dimension) {
    return fail("a Mimi inner_dim needs a downsampling, which this frame rate does not have");
  }

  encoder.frame_size = samples_per_frame(codec);

  // The projection is looked up at the root of `source`, not under the codec prefix; `full_name`
  // gives the complete key that `contains` expects.
  if (!source.contains(source.full_name(kSpeakerProjName))) {
    return failf(
        "checkpoint has a speaker encoder under `{}` but no speaker projection (`{}`), which voice "
        "cloning needs. A GGUF written by an older `quantize --no-mimi-encoder` dropped it: "
        "regenerate the GGUF from the safetensors checkpoint.",
        prefix, kSpeakerProjName);
  }
  // This shape fixes `latent_dim()`, which later reads the second dimension back from the loaded
  // weight.
  encoder.speaker_proj.weight = TRY(source.push("flow_lm").get_weight(
      "speaker_proj_weight", {model_config.flow_lm.d_model, latent_dim}));
  return encoder;
}

std::size_t MimiEncoder::latent_dim() const { return speaker_proj.weight.shape()[1]; }

Result<MimiEncoderState> MimiEncoderState::make(const MimiEncoder& encoder, std::size_t batch) {
  MimiEncoderState state;
  state.model0 = TRY(StreamingConvState::new_for_conv(encoder.seanet.model0, batch));
  state.blocks = TRY(make_blocks(encoder.seanet.blocks, batch));
  state.last = TRY(StreamingConvState::new_for_conv(encoder.seanet.last, batch));
  // Windowed caches do not use the capacity.
  state.caches = TRY(encoder.encoder_transformer.transformer.make_caches(batch, 8192));
  return state;
}

Result<std::vector<MimiEncoderBlockState>> MimiEncoderState::make_blocks(
    std::span<const SEANetEncoderBlock> blocks, std::size_t batch) {
  std::vector<MimiEncoderBlockState> states;
  states.reserve(blocks.size());
  for (const SEANetEncoderBlock& block : blocks) {
    MimiEncoderBlockState state;
    for (const SEANetResBlock& unit : block.units) state.units.push_back(TRY(unit.new_states(batch)));
    state.conv = TRY(StreamingConvState::new_for_conv(block.conv, batch));
    states.push_back(std::move(state));
  }
  return states;
}

Result<Tensor> MimiEncoder::step(const Tensor& audio, MimiEncoderState& state) const {
  Tensor h = TRY(seanet.model0.step(audio, state.model0));
  // Walks only the stages both the encoder and the state have; a state from `make` on this encoder
  // has one per stage and one per unit.
  const std::size_t n_blocks = std::min(seanet.blocks.size(), state.blocks.size());
  for (std::size_t b = 0; b < n_blocks; ++b) {
    const SEANetEncoderBlock& block = seanet.blocks[b];
    MimiEncoderBlockState& block_state = state.blocks[b];
    const std::size_t n_units = std::min(block.units.size(), block_state.units.size());
    for (std::size_t u = 0; u < n_units; ++u) h = TRY(block.units[u].step(h, block_state.units[u]));
    // This ELU matches the skipped ELU index between a stage's units and its strided conv at load
    // time.
    h = TRY(tensor::elu(h));
    h = TRY(block.conv.step(h, block_state.conv));
  }
  h = TRY(tensor::elu(h));
  h = TRY(seanet.last.step(h, state.last));

  std::vector<Tensor> outputs = TRY(encoder_transformer.forward(h, state.caches));
  tavi_voice::ensure(!outputs.empty(), "the encoder transformer gave no output");
  // Only the transformer's first output is used as the encoder result.
  return std::move(outputs.front());
}

Result<Tensor> MimiEncoder::downsample_latents(const Tensor& h) const {
  // With no downsampling layer the transformer output is already at the latent rate and width.
  if (!downsample) return h;
  // An empty prompt has no first frame to replicate; it has no frames either.
  if (TRY(h.dim(2)) == 0) return Tensor::zeros({TRY(h.dim(0)), latent_dim(), 0});
  return downsample->forward_fresh(h);
}

Result<Tensor> MimiEncoder::encode(const Tensor& audio) const {
  // Guards the division and modulo below.
  if (frame_size == 0) return fail("the codec's frame size is 0 samples");
  // Extend the prompt with zeros to a whole number of frames.
  const std::size_t n = TRY(audio.dim(2));
  // Ceiling division. With n = 4000 and frame_size 1920, the result is 2 frames remainder 160, so
  // 3 frames. The target is then 5760 and 1760 zero samples are appended.
  const std::size_t frames = n / frame_size + (n % frame_size != 0 ? 1 : 0);
  const std::size_t target = TRY(checked_mul(frames, frame_size, "padded prompt length"));
  Tensor x = audio;
  if (target > n) {
    Shape pad_shape = audio.shape();
    pad_shape[2] = target - n;
    const Tensor zeros = TRY(Tensor::zeros(std::move(pad_shape)));
    const Tensor parts[] = {audio, zeros};
    x = TRY(tensor::cat(parts, 2));
  }

  // The state's batch comes from the padded audio, matching the tensor that `step` receives.
  MimiEncoderState state = TRY(MimiEncoderState::make(*this, TRY(x.dim(0))));
  const Tensor h = TRY(step(x, state));
  return downsample_latents(h);
}

}  // namespace cortts

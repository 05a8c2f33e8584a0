/*
 * Loads the Mimi decoder from the codec configuration and runs it one chunk of latent frames at a
 * time. load builds the SEANet decoder stage by stage from the ratios, then the quantizer
 * projection and the decoder transformer. When the rates differ it also builds a depthwise
 * upsampling. MimiDecoderState::make creates one state per streaming part, and step walks those
 * parts in order, pairing each part with its state.
 */
#include "cortts/src/mimi/decoder.h"

#include <algorithm>
#include <string>

#include "cortts/src/mimi/codec_settings.h"
#include "tensor/ops.h"

namespace cortts {

namespace {

// Sizes derived from the configuration must fit in 64 bits; a product that
// does not is refused rather than wrapped into a plausible shape.
Result<std::size_t> checked_mul(std::size_t a, std::size_t b) {
  std::size_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) {
    return tavi_voice::failf("the Mimi decoder's sizes overflow: {} * {}", a, b);
  }
  return r;
}

Result<SEANetDecoder> load_seanet(const WeightSource& model, const MimiConfig& c) {
  const std::size_t stages = c.ratios.size();
  // The shift below needs stages under 64 for a 64-bit size, so larger counts are refused before
  // shifting.
  if (stages >= 64) {
    return tavi_voice::failf("the Mimi decoder's sizes overflow: {} ratios", stages);
  }
  // Each stage halves the width, so the first convolution starts at n_filters * 2^stages:
  // n_filters 64 with 4 ratios gives 1024 channels.
  std::size_t width = TRY(checked_mul(c.n_filters, std::size_t{1} << stages));
  SEANetDecoder seanet;
  seanet.input_conv = TRY(Conv1d::load(
      model.push("0"),
      {.in_channels = c.dimension, .out_channels = width, .kernel_size = c.kernel_size}));
  // Weight indices follow the module list: with ratios {8, 5} and one residual layer, the
  // convolution is at 0, transposed convolutions at 2 and 5, units at 3 and 6, the final ELU at 7
  // and the last convolution at 8.
  std::size_t k = 1;  // index k holds an ELU, k + 1 the stage's transposed convolution
  seanet.blocks.reserve(stages);
  for (std::size_t ratio : c.ratios) {
    SEANetDecoderBlock block;
    // Each stage's transposed convolution halves the channels and upsamples by its ratio, with a
    // kernel twice the ratio.
    block.convtr = TRY(ConvTranspose1d::load(model.push(std::to_string(k + 1)),
                                             {.in_channels = width,
                                              .out_channels = width / 2,
                                              .kernel_size = TRY(checked_mul(ratio, 2)),
                                              .stride = ratio}));
    k += 2;
    std::size_t dilation = 1;
    block.residual_units.reserve(c.n_residual_layers);
    for (std::size_t i = 0; i < c.n_residual_layers; ++i) {
      // Dilation grows geometrically: dilation_base 2 with three residual layers gives 1, 2, 4.
      if (i > 0) dilation = TRY(checked_mul(dilation, c.dilation_base));
      block.residual_units.push_back(
          TRY(SEANetResBlock::load(model.push(std::to_string(k)), width / 2,
                                   {c.residual_kernel_size, 1}, {dilation, 1}, c.compress)));
      k += 1;
    }
    seanet.blocks.push_back(std::move(block));
    // After all stages the width is back to n_filters, which is the last convolution's input
    // width.
    width /= 2;
  }
  seanet.output_conv = TRY(Conv1d::load(model.push(std::to_string(k + 1)),
                                        {.in_channels = c.n_filters,
                                         .out_channels = c.channels,
                                         .kernel_size = c.last_kernel_size}));
  return seanet;
}

}  // namespace

Result<MimiDecoder> MimiDecoder::load(const WeightSource& source, const TTSConfig& model_config) {
  const MimiConfig c = resolve_config_defaults(model_config, model_config.mimi);
  const WeightSource mimi = source.push("mimi");
  MimiDecoder decoder;
  decoder.seanet = TRY(load_seanet(mimi.push("decoder").push("model"), c));

  const WeightSource proj = mimi.push("quantizer").push("output_proj");
  decoder.quantizer_output_proj.weight =
      TRY(proj.get("weight", {c.quantizer_output_dimension, c.quantizer_dimension, 1}));
  // The projection's bias is optional and is read only when the checkpoint stores it.
  if (source.contains(proj.full_name("bias"))) {
    decoder.quantizer_output_proj.bias = TRY(proj.get("bias", {c.quantizer_output_dimension}));
  }

  decoder.transformer = TRY(ProjectedTransformer::load(mimi.push("decoder_transformer"),
                                                       ProjectedTransformerParams::codec(c)));
  decoder.transformer.transformer.set_gelu(*c.gelu);

  const CodecGeometry geometry = codec_geometry(c);
  if (geometry.resamples) {
    // Checkpoints name the depthwise upsampling's weight either
    // mimi.upsample.convtr.weight or, nesting the layer once more,
    // mimi.upsample.convtr.convtr.weight. When neither is stored, the missing
    // tensor is reported under the first name.
    WeightSource upsample = mimi.push("upsample");
    const WeightSource nested = upsample.push("convtr");
    // The plain name wins when present; the nested prefix is used only when it alone holds the
    // weight.
    if (!source.contains(upsample.push("convtr").full_name("weight")) &&
        source.contains(nested.push("convtr").full_name("weight"))) {
      upsample = nested;
    }
    // Depthwise: one group per channel, no bias, stride factor and kernel 2 * factor, so factor 16
    // gives kernel 32.
    decoder.upsample = TRY(ConvTranspose1d::load(
        upsample, {.in_channels = c.dimension,
                   .out_channels = c.dimension,
                   .kernel_size = TRY(checked_mul(geometry.factor, 2)),
                   .stride = geometry.factor,
                   .groups = c.dimension,
                   .with_bias = false}));
  }
  return decoder;
}

Result<MimiDecoderState> MimiDecoderState::make(const MimiDecoder& decoder, std::size_t batch) {
  MimiDecoderState state;
  // A tail exists only when the decoder upsamples, and step checks for it before upsampling.
  if (decoder.upsample) state.upsample_tail = TRY(decoder.upsample->new_tail(batch));
  state.model0 = TRY(StreamingConvState::new_for_conv(decoder.seanet.input_conv, batch));
  state.blocks.reserve(decoder.seanet.blocks.size());
  for (const SEANetDecoderBlock& block : decoder.seanet.blocks) {
    MimiDecoderBlockState block_state;
    block_state.tail = TRY(block.convtr.new_tail(batch));
    block_state.units.reserve(block.residual_units.size());
    for (const SEANetResBlock& unit : block.residual_units) {
      block_state.units.push_back(TRY(unit.new_states(batch)));
    }
    state.blocks.push_back(std::move(block_state));
  }
  state.last = TRY(StreamingConvState::new_for_conv(decoder.seanet.output_conv, batch));
  state.caches = TRY(decoder.transformer.transformer.make_caches(batch, 0));
  return state;
}

Result<Tensor> MimiDecoder::step(const Tensor& x, MimiDecoderState& state) const {
  Tensor h = x;
  // Without upsampling, the latents go straight to the transformer.
  if (upsample && state.upsample_tail) h = TRY(upsample->step(h, *state.upsample_tail));
  std::vector<Tensor> outputs = TRY(transformer.forward(h, state.caches));
  tavi_voice::ensure(!outputs.empty(), "the decoder transformer gave no output");
  // Only the transformer's first output feeds the SEANet decoder.
  Tensor y = TRY(seanet.input_conv.step(outputs.front(), state.model0));
  // Only as many blocks and units as both the decoder and the state hold are run, so the state
  // must come from make for this decoder.
  const std::size_t blocks = std::min(seanet.blocks.size(), state.blocks.size());
  for (std::size_t b = 0; b < blocks; ++b) {
    const SEANetDecoderBlock& block = seanet.blocks[b];
    MimiDecoderBlockState& block_state = state.blocks[b];
    // Each stage applies an ELU before its transposed convolution, matching the ELU slots between
    // the indexed modules.
    y = TRY(tensor::elu(y, 1.0f));
    y = TRY(block.convtr.step(y, block_state.tail));
    const std::size_t units = std::min(block.residual_units.size(), block_state.units.size());
    for (std::size_t j = 0; j < units; ++j) {
      y = TRY(block.residual_units[j].step(y, block_state.units[j]));
    }
  }
  y = TRY(tensor::elu(y, 1.0f));
  return seanet.output_conv.step(y, state.last);
}

}  // namespace cortts

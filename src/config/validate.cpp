// The checks a configuration passes before the model loads: a codec that the
// network can run (mono, constant padding, a decoder matching the encoder's
// strides, transformers that keep the SEANet width) and a translate table
// whose keys are single characters.
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/quoted.h"
#include "common/utf8.h"
#include "src/config/config.h"

namespace tavi_voice::config {

namespace {

constexpr std::string_view kMonoOnly = "only mono Mimi models are supported";

// The transformer keeps the SEANet width: `dimension` in, exactly [dimension] out.
bool maps_to_itself(const MimiTransformerConfig& transformer, std::uint64_t dimension) {
  return transformer.input_dimension == dimension && transformer.output_dimensions.size() == 1 &&
         transformer.output_dimensions[0] == dimension;
}

}  // namespace

Result<void> Config::validate(const Config& config) {
  const MimiConfig& mimi = config.mimi;
  const SEANetConfig& decoder_seanet = mimi.decoder_seanet ? *mimi.decoder_seanet : mimi.seanet;
  const MimiTransformerConfig& decoder_transformer =
      mimi.decoder_transformer ? *mimi.decoder_transformer : mimi.transformer;
  const std::uint64_t decoder_dimension = decoder_seanet.dimension;

  if (mimi.outer_dim && *mimi.outer_dim != decoder_dimension) {
    return fail("mimi.outer_dim different from the decoder's seanet dimension is not supported");
  }
  if (mimi.seanet.pad_mode != "constant") {
    return failf("mimi.seanet.pad_mode {} is not supported", quote(mimi.seanet.pad_mode));
  }
  if (mimi.seanet.channels != 1) return fail(std::string(kMonoOnly));
  if (mimi.decoder_seanet) {
    if (mimi.decoder_seanet->pad_mode != "constant") {
      return failf("mimi.decoder_seanet.pad_mode {} is not supported",
                   quote(mimi.decoder_seanet->pad_mode));
    }
    if (mimi.decoder_seanet->channels != 1) return fail(std::string(kMonoOnly));
    if (mimi.decoder_seanet->ratios != mimi.seanet.ratios) {
      return fail("mimi.decoder_seanet.ratios must be those of mimi.seanet");
    }
  }
  if (!maps_to_itself(mimi.transformer, mimi.seanet.dimension)) {
    return fail("mimi.transformer must map its seanet dimension to itself");
  }
  // Named decoder_transformer even when the encoder's transformer serves the decoder.
  if (!maps_to_itself(decoder_transformer, decoder_dimension)) {
    return fail("mimi.decoder_transformer must map its seanet dimension to itself");
  }
  if (mimi.channels != 1) return fail(std::string(kMonoOnly));
  for (const auto& [key, replacement] : config.replace_characters) {
    // Malformed bytes never count as a character.
    if (!utf8::single_char(key)) {
      return failf("string keys in translate table must be of length 1, got {}", quote(key));
    }
  }
  return {};
}

}  // namespace tavi_voice::config

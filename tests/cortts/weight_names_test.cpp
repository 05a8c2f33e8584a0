/*
 * Checks remap_weight_name against a table of checkpoint tensor names, and checks that
 * promote_io_error and convert_model_error carry a TensorError's kind and context over to
 * ModelError and back. The table covers names that are rewritten, names that pass through
 * unchanged and names that map to nullopt.
 */
#include <gtest/gtest.h>

#include "cortts/src/model_error.h"
#include "cortts/src/weight_names.h"

namespace cortts {
namespace {

TEST(RemapWeightName, Table) {
  struct Case {
    const char* name;
    std::optional<std::string> want;
  };
  // Rows with nullopt expect no name at all. The last rows trace the rewriting:
  // "mimi.mimi.model.model." becomes "mimi.mimi.model." because its one "mimi.model." shrinks to
  // "mimi.", and the "mimi.model." this creates is not matched again.
  const Case cases[] = {
      {"mimi.model.decoder.model.0.conv.weight", "mimi.decoder.model.0.conv.weight"},
      {"flow_lm.flow.time_embed.0.freqs", "flow_lm.flow_net.time_embed.0.freqs"},
      {"flow_lm.flow_net.input_proj.weight", "flow_lm.flow_net.input_proj.weight"},
      {"flow_lm.condition_provider.conditioners.transcript_in_segment.embed.weight",
       "flow_lm.conditioner.embed.weight"},
      {"flow_lm.condition_provider.conditioners.speaker_wavs.output_proj.weight",
       "flow_lm.speaker_proj_weight"},
      {"flow_lm.condition_provider.conditioners.speaker_wavs.learnt_padding",
       "flow_lm.condition_provider.conditioners.speaker_wavs.learnt_padding"},
      {"flow_lm.backbone.layers.0.norm1.weight", "flow_lm.transformer.layers.0.norm1.weight"},
      {"mimi.quantizer.output_proj.weight", "mimi.quantizer.output_proj.weight"},
      {"mimi.quantizer.vq.layers.0._codebook.embedding_sum", std::nullopt},
      {"mimi.model.quantizer.logvar_proj.weight", std::nullopt},
      {"flow_lm.flow.w_s_t.weight", std::nullopt},
      {"x.flow.w_s_t", std::nullopt},
      // Substrings anywhere, every occurrence, later rules on earlier output.
      {"a.mimi.model.b.mimi.model.c", "a.mimi.b.mimi.c"},
      {"prefix.flow_lm.backbone.x", "prefix.flow_lm.transformer.x"},
      {"mimi.mimi.model.model.", "mimi.mimi.model."},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(remap_weight_name(c.name), c.want) << c.name;
}

// An error carrying an ErrorKind is promoted as Kind::Io. display() reads "context: cause" from a
// single chain entry, and converting back restores both the ErrorKind and the text. An error
// without an ErrorKind is promoted as Kind::Tensor and converts back equal to the original.
TEST(ModelError, IoCausesArePromotedWithTheirKind) {
  tensor::TensorError io("No such file or directory (os error 2)", tavi_voice::ErrorKind::NotFound);
  io.context("cannot open /w/model.safetensors");
  ModelError m = promote_io_error(io);
  EXPECT_EQ(m.kind, ModelError::Kind::Io);
  EXPECT_EQ(m.display(), "cannot open /w/model.safetensors: No such file or directory (os error 2)");
  EXPECT_EQ(m.error.chain().size(), 1u);
  tensor::TensorError back = convert_model_error(m);
  EXPECT_EQ(back.kind(), tavi_voice::ErrorKind::NotFound);
  EXPECT_EQ(back.to_string(), m.display());

  tensor::TensorError plain("cannot find tensor flow_lm.speaker_proj_weight");
  plain.context("loading");
  ModelError t = promote_io_error(plain);
  EXPECT_EQ(t.kind, ModelError::Kind::Tensor);
  EXPECT_EQ(convert_model_error(t), plain);
}

}  // namespace
}  // namespace cortts

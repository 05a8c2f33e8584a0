// The model configurations of the embedded languages, written out field by
// field: the network geometry is all the benchmarks need, and they must not
// depend on the configuration documents being readable.
#include "bench/languages.h"

namespace corvel_bench {
namespace {

cortts::MimiConfig codec(std::size_t dimension, std::size_t n_filters, std::size_t kernel_size,
                         std::size_t num_heads, std::size_t num_layers, std::size_t context,
                         std::size_t dim_feedforward) {
  cortts::MimiConfig m;
  m.channels = 1;
  m.sample_rate = 24000;
  m.frame_rate = 12.5;
  m.dimension = dimension;
  m.quantizer_dimension = 32;
  m.quantizer_output_dimension = dimension;
  m.n_filters = n_filters;
  m.n_residual_layers = 1;
  m.ratios = {6, 5, 4};
  m.kernel_size = kernel_size;
  m.last_kernel_size = 3;
  m.residual_kernel_size = 3;
  m.dilation_base = 2;
  m.compress = 2;
  m.transformer_d_model = dimension;
  m.transformer_num_heads = num_heads;
  m.transformer_num_layers = num_layers;
  m.transformer_layer_scale = 0.01;
  m.transformer_context = context;
  m.transformer_max_period = 10000.0f;
  m.transformer_dim_feedforward = dim_feedforward;
  m.downsample_channel_wise = false;
  m.inner_dim = 32;
  return m;
}

cortts::TTSConfig english_18m() {
  cortts::TTSConfig c;
  auto& f = c.flow_lm;
  f.d_model = 512;
  f.num_heads = 8;
  f.num_layers = 8;
  f.dim_feedforward = 512;  // d_model x hidden_scale 1
  f.max_period = 10000.0f;
  f.n_bins = 4000;
  f.lut_dim = 512;
  f.flow_dim = 192;
  f.flow_depth = 4;
  f.ldim = 32;
  f.time_rms_norm = cortts::RmsNormKind::rms_var;
  f.flow_type = cortts::FlowType::drifting;
  f.z_dim = 64;
  // The decoder sections: the codec transformer's context is the document's 50 minus 1.
  c.mimi = codec(128, 32, 3, 4, 12, 49, 384);
  c.lsd_decode_steps = 1;
  c.eos_threshold = -1.0f;
  c.cfg_null_audio_empty = true;
  c.prefix_sinks["speaker_wavs"] = cortts::PrefixSinkConfig{false};
  return c;
}

cortts::TTSConfig english() {
  cortts::TTSConfig c;
  auto& f = c.flow_lm;
  f.d_model = 1024;
  f.num_heads = 16;
  f.num_layers = 6;
  f.dim_feedforward = 4096;  // d_model x hidden_scale 4
  f.max_period = 10000.0f;
  f.n_bins = 4000;
  f.lut_dim = 1024;
  f.flow_dim = 512;
  f.flow_depth = 6;
  f.ldim = 32;
  f.time_rms_norm = cortts::RmsNormKind::rms_var;
  f.flow_type = cortts::FlowType::lsd;
  c.mimi = codec(512, 64, 7, 8, 2, 249, 2048);
  c.lsd_decode_steps = 1;
  c.eos_threshold = -4.0f;
  c.cfg_null_audio_empty = true;
  c.prefix_sinks["speaker_wavs"] = cortts::PrefixSinkConfig{false};
  return c;
}

}  // namespace

std::vector<BenchLanguage> embedded_languages() {
  return {{"english_18m_2026-10", english_18m()}, {"english", english()}};
}

}  // namespace corvel_bench

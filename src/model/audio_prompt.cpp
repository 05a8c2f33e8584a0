/*
 * load_audio_prompt turns an audio file into a voice. It resolves the file, decodes, resamples and
 * trims it, then encodes and projects it into conditioning frames. It then runs the flow LM
 * backbone over that conditioning with no latents, so that fresh per-layer KV caches hold the
 * prompt. model_voice_sources packages the model's origin and geometry for voice loading and, only
 * when the model can clone voices, a loader closure that calls load_audio_prompt with the stored
 * resolver. voice_state_megabytes serves only the size shown in the log.
 */
#include "src/model/audio_prompt.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "common/log.h"
#include "cortts/src/audio/resample.h"
#include "src/audio/audio_file.h"
#include "src/audio/silence_trim.h"
#include "tensor/tensor.h"

namespace tavi_voice::model {
namespace {

constexpr std::string_view kTarget = "tavi_voice::model";

std::uint64_t whole_ms_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

Result<VoiceState> load_audio_prompt(const TTSModel& model, const AssetResolver& resolve,
                                     std::string_view text) {
  ensure(model.can_clone_voices(), "audio prompts need the voice-cloning weights and the encoder");
  const cortts::MimiEncoder& encoder = *model.mimi_encoder;
  const cortts::FlowLM& flow_lm = model.network.flow_lm;

  const std::filesystem::path local = TRY(resolve(text));
  audio::DecodedAudio decoded = TRY(audio::decode_audio_file(local));
  const std::uint64_t rate = model.sample_rate();
  // The resampler takes a 32-bit target rate; the check keeps the uint32_t cast below from
  // truncating a larger rate.
  if (rate > std::numeric_limits<std::uint32_t>::max()) {
    return failf("the model's sample rate {} Hz is beyond what the resampler takes", rate);
  }
  std::vector<float> samples = TRY(cortts::resample_pcm(std::move(decoded.samples),
                                                        decoded.sample_rate, std::uint32_t(rate)));
  // Trimming runs after resampling, so it works on samples at the rate it is given.
  samples = audio::trim_trailing_silence(std::move(samples), rate);

  const auto t0 = std::chrono::steady_clock::now();
  const std::size_t n = samples.size();
  const tensor::Tensor audio = TRY(tensor::Tensor::from_vec(std::move(samples), {1, 1, n}));
  const tensor::Tensor latents = TRY(encoder.encode(audio));                   // [1, C, T]
  // The encoder's latents are channels-first, [1, C, T]. The projection maps C to d_model, so
  // frames are moved to [1, T, C] and made contiguous first.
  const tensor::Tensor frames = TRY(TRY(latents.transpose(1, 2)).contiguous());  // [1, T, C]
  tensor::Tensor conditioning = TRY(encoder.speaker_proj.forward(frames));     // [1, T, d_model]
  log::info(kTarget, "Encoding audio prompt took {} ms", whole_ms_since(t0));

  const auto t1 = std::chrono::steady_clock::now();
  const std::size_t t = conditioning.shape()[1];
  const std::optional<PrefixSink>& sink = model.network.speaker_wavs_sink;
  // Exactly the positions the prompt fills: its frames and the sink.
  const std::size_t capacity = sink ? t + 1 : t;
  VoiceState caches;
  caches.reserve(flow_lm.transformer.layers.size());
  for (const auto& layer : flow_lm.transformer.layers) {
    caches.push_back(TRY(cortts::LayerKvCache::new_for_layer(layer, 1, capacity)));
  }
  if (sink) {
    // A prompt without frames takes the sink's stand-in for an empty prompt.
    const tensor::Tensor& prefix =
        t == 0 && sink->sink_dropped ? *sink->sink_dropped : sink->sink;
    conditioning = TRY(tensor::cat({prefix, conditioning}, 1));
  }
  // The latent input has zero frames, so only the conditioning passes through the backbone and
  // into the caches.
  const tensor::Tensor no_latents = TRY(tensor::Tensor::zeros({1, 0, flow_lm.ldim}));
  TRY(flow_lm.backbone(caches, conditioning, no_latents));
  log::info(kTarget, "Prompting audio took {} ms", whole_ms_since(t1));

  // With no layers there is no cache to read, and the size logs as 0. The first layer's fill
  // stands for all the layers, since every layer took the same input.
  const cortts::LayerKvCache::Preallocated* first =
      caches.empty() ? nullptr : caches.front().preallocated();
  log::info(kTarget, "Size of the model state for audio prompt: {} MB",
            voice_state_megabytes(model.num_layers, first ? first->filled_len() : 0,
                                  model.num_kv_heads, model.head_dim));
  return caches;
}

std::uint64_t voice_state_megabytes(std::uint64_t layers, std::uint64_t filled,
                                    std::uint64_t kv_heads, std::uint64_t head_dim) {
  // Example: 6 layers, 100 positions, 16 heads of width 64 give 6*100*16*64*8 = 4,915,200 bytes,
  // which logs as 4 MB.
  return layers * filled * kv_heads * head_dim * 8 / 1000000;
}

VoiceSources model_voice_sources(const TTSModel& model, AssetResolver resolve) {
  VoiceSources sources{.origin = model.origin,
                       .geometry = model.voice_geometry(),
                       .voice_cloning = model.can_clone_voices(),
                       .resolve = std::move(resolve)};
  if (sources.voice_cloning) {
    // The lambda keeps its own copy of the resolver, made by the init-capture, and holds the model
    // only by reference.
    sources.audio_prompt = [&model, resolve = sources.resolve](std::string_view text) {
      return load_audio_prompt(model, resolve, text);
    };
  }
  return sources;
}

}  // namespace tavi_voice::model

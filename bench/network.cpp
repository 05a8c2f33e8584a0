// Items 1 and 2: the network's own generation step and frame decode, built
// with the network's loaders from fabricated weights at each language's
// geometry: the seeded weights rounded to F16, held as f32 or as F16, so
// that both forms compute on the same values.
#include <cmath>
#include <map>
#include <optional>
#include <memory>
#include <span>

#include "bench/harness.h"
#include "bench/product_plan.h"
#include "cortts/src/flow_lm/flow_lm.h"
#include "cortts/src/mimi/decoder.h"
#include "src/model/generation_step.h"
#include "src/rng/sample_latent.h"
#include "tensor/ops.h"
#include "tests/support/fake_weights.h"

namespace corvel_bench {
namespace {

using cortts::FlowLM;
using cortts::LayerKvCache;
using cortts::MimiDecoder;
using cortts::MimiDecoderState;
using tensor::Result;
using tensor::Tensor;

// Fabricated weights: uniform in [-WEIGHT_SCALE, WEIGHT_SCALE], small enough
// that activations stay finite and normal through every layer.
constexpr std::uint64_t WEIGHT_SEED = 2026;
constexpr float WEIGHT_SCALE = 0.05f;
// The sampler as the service runs it: the default seed, the embedded
// configurations' default temperature, no noise clamp.
constexpr std::uint64_t SAMPLER_SEED = 42;
constexpr float SAMPLER_TEMPERATURE = 0.3f;
// Frames decoded before timing: fills the decoder transformer's window.
constexpr int DECODE_WARMUP_FRAMES = 24;

// The fabricated weights in the form asked for.
std::shared_ptr<const tensor::WeightProvider> bench_weights(Weights weights) {
  auto fake = std::make_shared<tensor::test::FakeWeights>(WEIGHT_SEED, WEIGHT_SCALE);
  fake->store_as(tensor::DType::F16);
  if (weights == Weights::f16) return fake;
  return std::make_shared<tensor::test::WidenedWeights>(std::move(fake));
}

// Timings of NaN or infinite values would not be those of real speech.
Result<void> check_finite(const char* what, const Tensor& t) {
  for (float v : t.to_vec())
    if (!std::isfinite(v)) return tavi_voice::failf("{} is not finite with these weights", what);
  return {};
}

// The text conditioner keeps a tokenizer; a benchmark never tokenizes.
class NoTokenizer final : public cortts::ConditionerTokenizer {
 public:
  Result<std::vector<std::uint32_t>> encode(std::string_view) const override {
    return tavi_voice::fail("the benchmark has no tokenizer");
  }
  Result<std::string> decode(std::span<const std::uint32_t>) const override {
    return tavi_voice::fail("the benchmark has no tokenizer");
  }
};

// A flow LM with CACHED_POSITIONS positions in its caches, rewound there
// before every step so that each step does the same work.
struct StepBench {
  FlowLM lm;
  std::vector<std::pair<Tensor, Tensor>> buffers;  // each layer's keys and values
  std::vector<LayerKvCache> caches;
  Tensor latent;  // the previous frame [1, 1, ldim]
  tavi_voice::rng::SamplerRng rng;
  std::size_t decode_steps = 1;

  static Result<std::unique_ptr<StepBench>> make(const BenchLanguage& lang, Weights form) {
    const auto& c = lang.config.flow_lm;
    auto bench = std::make_unique<StepBench>(StepBench{
        TRY(FlowLM::load(tensor::WeightSource(bench_weights(form)).push("flow_lm"),
                         std::make_shared<NoTokenizer>(), lang.config, {})),
        {}, {}, tensor::test::random_tensor({1, 1, c.ldim}, 11),
        TRY(tavi_voice::rng::SamplerRng::make(SAMPLER_SEED, SAMPLER_TEMPERATURE, std::nullopt)),
        lang.config.lsd_decode_steps});
    std::vector<LayerKvCache> caches =
        TRY(bench->lm.transformer.make_caches(1, CACHED_POSITIONS + 1));
    const Tensor prompt = tensor::test::random_tensor({1, CACHED_POSITIONS, c.d_model}, 13);
    TRY(bench->lm.backbone(caches, prompt, TRY(Tensor::zeros({1, 0, c.ldim}))));
    for (const LayerKvCache& cache : caches)
      bench->buffers.emplace_back(cache.preallocated()->k(), cache.preallocated()->v());
    TRY(bench->step());
    TRY(check_finite("the generated latent", bench->latent));
    return bench;
  }

  // One generation step as the engine runs it (the previous latent through
  // input_linear, the transformer and out_norm, then the latent sampler).
  Result<void> step() {
    caches.clear();
    for (const auto& [k, v] : buffers)
      caches.emplace_back(TRY(LayerKvCache::Preallocated::from_buffers(k, v, CACHED_POSITIONS)));
    tavi_voice::rng::LatentSample sample =
        TRY(tavi_voice::model::generation_step(lm, caches, latent, decode_steps, rng));
    if (sample.eos_logits.to_vec().empty()) return tavi_voice::fail("no end-of-speech logit");
    latent = std::move(sample.latent);
    return {};
  }
};

// A decoder stream in its steady state: the window full, the histories warm.
struct DecodeBench {
  MimiDecoder decoder;
  MimiDecoderState state;
  Tensor latent;  // one frame as the engine hands it over: [1, ldim, 1]

  static Result<std::unique_ptr<DecodeBench>> make(const BenchLanguage& lang, Weights form) {
    MimiDecoder decoder =
        TRY(MimiDecoder::load(tensor::WeightSource(bench_weights(form)), lang.config));
    MimiDecoderState state = TRY(MimiDecoderState::make(decoder, 1));
    auto bench = std::make_unique<DecodeBench>(DecodeBench{
        std::move(decoder), std::move(state),
        tensor::test::random_tensor({1, lang.config.mimi.quantizer_dimension, 1}, 21)});
    Tensor audio;
    for (int i = 0; i < DECODE_WARMUP_FRAMES; ++i) audio = TRY(bench->decode());
    TRY(check_finite("the decoded audio", audio));
    return bench;
  }

  // The quantizer output projection, then one decoder step.
  Result<Tensor> decode() {
    const auto& proj = decoder.quantizer_output_proj;
    Tensor y = TRY(tensor::conv1d(latent, proj.weight, proj.bias, 1, 1, 1));
    return decoder.step(y, state);
  }
};

// Models are built on first use and kept: the benchmark body runs several
// times while Google Benchmark sizes its loop.
template <class Bench>
Bench* built(const BenchLanguage& lang, Weights form, benchmark::State& state) {
  static std::map<std::pair<std::string, Weights>, std::unique_ptr<Bench>> models;
  auto& slot = models[{lang.name, form}];
  if (!slot) {
    auto made = Bench::make(lang, form);
    if (!made) {
      state.SkipWithError(made.error().to_string().c_str());
      return nullptr;
    }
    slot = std::move(*made);
  }
  return slot.get();
}

}  // namespace

void register_network_benchmarks(const std::vector<BenchLanguage>& languages) {
  // The two forms of one language and thread count run one after the other.
  for (const BenchLanguage& lang : languages)
    for (int threads : THREAD_COUNTS)
      for (Weights form : {Weights::f32, Weights::f16}) {
        register_frame_benchmark({Kind::network, Item::step, lang.name, threads, form},
                                 [lang, form](benchmark::State& state) {
                                   if (StepBench* b = built<StepBench>(lang, form, state))
                                     run_frames(state, frame_seconds(lang),
                                                [b]() { return b->step(); });
                                 });
        register_frame_benchmark({Kind::network, Item::decode, lang.name, threads, form},
                                 [lang, form](benchmark::State& state) {
                                   if (DecodeBench* b = built<DecodeBench>(lang, form, state))
                                     run_frames(state, frame_seconds(lang), [b]() -> Result<void> {
                                       TRY(b->decode());
                                       return {};
                                     });
                                 });
      }
}

}  // namespace corvel_bench

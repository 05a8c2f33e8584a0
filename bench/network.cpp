// Items 1 and 2: the network's own generation step and frame decode, built
// with the network's loaders from fabricated f32 weights at each language's
// geometry.
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <span>

#include "bench/harness.h"
#include "cortts/src/mimi/decoder.h"
#include "tensor/ops.h"
#include "tests/support/fake_weights.h"

namespace corvel_bench {
namespace {

using cortts::MimiDecoder;
using cortts::MimiDecoderState;
using tensor::Result;
using tensor::Tensor;

// Fabricated weights: uniform in [-WEIGHT_SCALE, WEIGHT_SCALE], small enough
// that activations stay finite and normal through every layer.
constexpr std::uint64_t WEIGHT_SEED = 2026;
constexpr float WEIGHT_SCALE = 0.05f;
// Frames decoded before timing: fills the decoder transformer's window.
constexpr int DECODE_WARMUP_FRAMES = 24;

// Timings of NaN or infinite values would not be those of real speech.
Result<void> check_finite(const char* what, const Tensor& t) {
  for (float v : t.to_vec())
    if (!std::isfinite(v)) return tavi_voice::failf("{} is not finite with these weights", what);
  return {};
}

// A decoder stream in its steady state: the window full, the histories warm.
struct DecodeBench {
  MimiDecoder decoder;
  MimiDecoderState state;
  Tensor latent;  // one frame as the engine hands it over: [1, ldim, 1]

  static Result<std::unique_ptr<DecodeBench>> make(const BenchLanguage& lang) {
    auto weights = std::make_shared<tensor::test::FakeWeights>(WEIGHT_SEED, WEIGHT_SCALE);
    MimiDecoder decoder = TRY(MimiDecoder::load(tensor::WeightSource(weights), lang.config));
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
Bench* built(const BenchLanguage& lang, benchmark::State& state) {
  static std::map<std::string, std::unique_ptr<Bench>> models;
  auto& slot = models[lang.name];
  if (!slot) {
    auto made = Bench::make(lang);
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
  for (const BenchLanguage& lang : languages)
    for (int threads : THREAD_COUNTS) {
      register_frame_benchmark({Kind::network, Item::decode, lang.name, threads},
                               [lang](benchmark::State& state) {
                                 if (DecodeBench* b = built<DecodeBench>(lang, state))
                                   run_frames(state, frame_seconds(lang), [b]() -> Result<void> {
                                     TRY(b->decode());
                                     return {};
                                   });
                               });
    }
}

}  // namespace corvel_bench

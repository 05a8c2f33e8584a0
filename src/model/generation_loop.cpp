/*
 * TTSModel::generate runs one chunk's autoregressive loop. It spawns the decoder worker on the
 * chunk scope, runs run_steps on the calling thread to send one latent frame per step, then sends
 * End and joins. run_steps stops on the frame cap, on cancellation, on a refused send, or a set
 * number of frames after end of speech is first seen. chunk_result folds the generation and worker
 * outcomes into one.
 */
#include "src/model/generation_loop.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "common/log.h"
#include "src/model/decoder_worker.h"
#include "src/model/generation_step.h"

namespace tavi_voice::model {

Result<std::uint64_t> chunk_result(GenerationOutcome outcome) {
  // A generation error wins even when the worker succeeded; otherwise the worker's sample count,
  // or its error, stands.
  if (!outcome.generation) return fail(std::move(outcome.generation).error());
  return std::move(outcome.worker);
}

bool detects_end_of_speech(std::span<const float> logits, float threshold) {
  // Only the first logit is compared with the threshold; an empty set of logits never ends speech.
  return !logits.empty() && logits.front() > threshold;
}

bool error_without_eos_requested() {
  const std::string name(ERROR_WITHOUT_EOS_VARIABLE);
  const char* value = std::getenv(name.c_str());
  // Only the exact text "1" turns the setting on; any other value, such as "true", leaves it off.
  return value != nullptr && std::string_view(value) == "1";
}

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds of the steps whose frame was sent.
class StepTimes {
 public:
  void add(Clock::time_point start) {
    const auto elapsed = Clock::now() - start;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    sum_ += ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
    ++count_;
  }
  // Logged on a quiet end only.
  void log_mean() const {
    if (count_ == 0) return;
    // The mean is at most the largest step time, so it fits 64 bits again.
    const auto mean = static_cast<std::uint64_t>(sum_ / count_);
    log::info(kModelLogTarget, "Average generation step time: {} ms", mean);
  }

 private:
  // 128 bits, so that summing many step times cannot overflow.
  unsigned __int128 sum_ = 0;
  std::uint64_t count_ = 0;
};

struct LoopSettings {
  std::uint64_t max_generation_frames;
  std::uint64_t frames_after_eos;
  // Refers to the flag passed to generate, so these settings are only valid within that call.
  const CancelFlag& cancel;
};

Result<void> run_steps(const TTSModel& model, std::vector<cortts::LayerKvCache>& caches,
                       const LoopSettings& settings, LatentSender& sender) {
  const cortts::FlowLM& lm = model.network.flow_lm;
  const std::size_t decode_steps = static_cast<std::size_t>(model.network.lsd_decode_steps);
  const float threshold = model.network.eos_threshold;
  std::optional<tensor::Tensor> previous;
  std::optional<std::uint64_t> eos_step;
  StepTimes times;

  for (std::uint64_t j = 0;; ++j) {
    // The cap is checked before each step; with a cap of 3, frames 0 to 2 at most are sent, and
    // with a cap of 0 no step runs.
    if (j >= settings.max_generation_frames) {
      if (error_without_eos_requested()) return fail(std::string(kGenerationWithoutEos));
      log::warn(kModelLogTarget, "{}", kMaxLengthWarning);
      times.log_mean();
      return {};
    }
    // An empty flag never cancels; a set one stops the loop between steps, before the next frame
    // is generated.
    if (settings.cancel && settings.cancel->load()) {
      times.log_mean();
      return {};
    }

    const Clock::time_point start = Clock::now();
    rng::LatentSample sample;
    bool ended = false;
    {
      // The generator belongs to the model and is shared, so steps on this model take it one at a
      // time; the end-of-speech test runs under the same lock.
      std::lock_guard lock(model.rng->mutex);
      sample = TRY(generation_step(lm, caches, previous, decode_steps, model.rng->generator));
      ended = detects_end_of_speech(sample.eos_logits.to_vec(), threshold);
    }

    // Detections before EOS_MIN_STEP are ignored, and only the first counted one is kept. Example:
    // with frames_after_eos = 2 and end seen at step 10, steps 10 and 11 still send their frames,
    // and step 12 returns before sending.
    if (ended && !eos_step && j >= EOS_MIN_STEP) eos_step = j;
    if (eos_step && j - *eos_step >= settings.frames_after_eos) {
      times.log_mean();
      return {};
    }
    // A refused frame stops generation without an error of its own; any error is left to the
    // worker's outcome.
    if (!sender.send(LatentMessage::frame(sample.latent))) {
      times.log_mean();
      return {};
    }
    // The frame just sent becomes the next step's input.
    previous = std::move(sample.latent);
    times.add(start);
  }
}

}  // namespace

GenerationOutcome TTSModel::generate(std::vector<cortts::LayerKvCache>& caches,
                                     std::uint64_t max_generation_frames,
                                     std::uint64_t frames_after_eos, const CancelFlag& cancel,
                                     const AudioCallback& callback, LatentReceiver receiver,
                                     ChunkScope& scope) const {
  // The worker starts before the first step, so frames are decoded while later ones are still
  // being generated.
  scope.spawn([this, &callback, rx = std::move(receiver)]() mutable {
    return run_decoder_worker(std::move(rx), *this, callback);
  });
  Result<void> generation =
      run_steps(*this, caches, {max_generation_frames, frames_after_eos, cancel}, scope.sender());
  // The worker may be gone already; End then has no one to reach.
  static_cast<void>(scope.sender().send(LatentMessage::end()));
  // join waits for the worker to end, so both outcomes are final when they are returned together.
  return {std::move(generation), scope.join()};
}

}  // namespace tavi_voice::model

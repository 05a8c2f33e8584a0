// The generation loop of one text chunk (TTSModel::generate, defined in
// generation_loop.cpp): after the driver has prompted the flow LM with the
// voice and the chunk's text, it starts the chunk's decoder worker, then
// generates one latent frame per step and sends it to the worker, until the
// end of speech (plus the chunk's trailing frames), the frame limit,
// cancellation, or a worker that has gone.
//
// Per step: the frame-limit check, then the cancel check; then, under the
// model's mutex, the generation step and the read of its end-of-speech
// logit; then the end-of-speech decision and the send, outside the mutex.
// The end of speech counts from step EOS_MIN_STEP on, is recorded once, and
// the step that would send frame e + frames_after_eos is computed but not
// sent.
//
// Ownership: the chunk's caches are the caller's and grow by one position
// per step; the scope owns the sender and the worker thread.
// Thread-safety: runs on the caller's thread; the mutex guards only the
// sampling generator and is held for nothing else.
//
//   ChunkScope scope(std::move(sender));
//   GenerationOutcome out = model.generate(caches, 67, 3, cancel, on_audio, std::move(receiver), scope);
//   Result<std::uint64_t> samples = chunk_result(std::move(out));
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.h"
#include "src/model/chunk_scope.h"
#include "src/model/tts_model.h"

namespace tavi_voice::model {

// End-of-speech logits before this step are not counted.
inline constexpr std::uint64_t EOS_MIN_STEP = 6;

// Read when a chunk reaches its frame limit without an end of speech: the
// value "1" exactly makes that an error; anything else, or no variable, a
// warning.
inline constexpr std::string_view ERROR_WITHOUT_EOS_VARIABLE = "KCORVEL_TTS_ERROR_WITHOUT_EOS";

inline constexpr std::string_view kGenerationWithoutEos =
    "Generation reached maximum length without EOS!";
inline constexpr std::string_view kMaxLengthWarning =
    "Maximum generation length reached without EOS, this very often indicates an error.";

// The log target of the engine's generation and synthesis records.
inline constexpr std::string_view kModelLogTarget = "tavi_voice::model";

struct GenerationOutcome {
  // The loop's own result.
  Result<void> generation;
  // The decoder worker's: samples delivered, or its error.
  WorkerOutcome worker;
};

// The chunk's result: the generation error when there is one (a worker
// error is then dropped), else the worker's error, else its sample count.
Result<std::uint64_t> chunk_result(GenerationOutcome outcome);

// Whether a step's end-of-speech logits say the speech has ended: there is
// a first value and it is strictly above `threshold` (a NaN never is).
bool detects_end_of_speech(std::span<const float> logits, float threshold);

// Whether ERROR_WITHOUT_EOS_VARIABLE is set to exactly "1".
bool error_without_eos_requested();

}  // namespace tavi_voice::model

// Trimming an audio prompt after its last loud stretch.
//
// The prompt is cut into analysis frames of PROMPT_FRAME_SECONDS; a frame is
// loud when its level (dB of its RMS) is more than the loudest frame's level
// plus PROMPT_SILENCE_DB. Everything after the last loud frame goes, the kept
// end fades out linearly over one frame length, and PROMPT_TAIL_SECONDS of
// silence follow. A prompt shorter than one frame comes back as it was.
//
// Takes the samples over and returns the new list; keeps nothing. Safe from
// any thread.
//
//   std::vector<float> pcm = TRY(cortts::resample_pcm(std::move(decoded), rate, 24000));
//   pcm = trim_trailing_silence(std::move(pcm), 24000);
//   // 480-sample frames, a 480-sample fade, then 1920 zeros
#pragma once

#include <cstdint>
#include <vector>

namespace tavi_voice::audio {

inline constexpr double PROMPT_FRAME_SECONDS = 0.02;
inline constexpr float PROMPT_SILENCE_DB = -35.0f;
inline constexpr double PROMPT_TAIL_SECONDS = 0.08;
// Added to a frame's RMS so that silence has a finite level (about -240 dB).
inline constexpr float PROMPT_LEVEL_FLOOR = 1e-12f;

// `samples` at `sample_rate`, cut after the last loud frame, faded and
// followed by silence. Never fails; NaN samples give NaN levels, which are
// passed over when finding the loudest frame.
std::vector<float> trim_trailing_silence(std::vector<float> samples, std::uint64_t sample_rate);

}  // namespace tavi_voice::audio

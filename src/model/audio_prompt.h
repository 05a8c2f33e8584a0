// Voices cloned from audio prompts: the audio-prompt steps of voice loading.
//
// A prompt is resolved as an asset path, decoded to mono, resampled to the
// model's output rate, trimmed after its last loud stretch, encoded by the
// Mimi encoder in one pass and carried into the flow LM's width by the
// speaker projection; the flow LM then reads it (after the speaker_wavs
// sink, when the model has one) into fresh attention caches of exactly the
// size it fills. Those caches are the voice.
//
// A prompt's length is not bounded here: the whole signal goes through the
// encoder at once. Audio prompts never come from a request or start-up (they
// pass predefined names and voice-state files only).
//
// Ownership: reads the model, never changes it; each call builds a new
// VoiceState and keeps nothing. The loader and sources made here refer to
// the model, which must outlive them.
// Thread-safety: any number of calls at once; no locks, no random generator.
//
//   VoiceSources sources = model_voice_sources(model);
//   VoiceCache cache("eleanor", make_voice_loader(sources));
//   VoiceState voice = TRY(load_audio_prompt(model, download::resolve_asset_path, "me.wav"));
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "src/model/synthesis_types.h"
#include "src/model/tts_model.h"
#include "src/model/voice_loading.h"

namespace tavi_voice::model {

// The voice of the audio prompt that `text` names. Logs how long encoding
// and prompting took and the size of the voice. Fails with the resolver's
// error, the errors of decode_audio_file, "the model's sample rate {} Hz is
// beyond what the resampler takes" (rates must fit in 32 bits), or the error
// of a resampling, tensor or network step, each unchanged.
// REQUIRES: model.can_clone_voices() (voice loading refuses before this).
Result<VoiceState> load_audio_prompt(const TTSModel& model, const AssetResolver& resolve,
                                     std::string_view text);

// The size that the audio-prompt log shows: layers x filled positions x
// key/value heads x head width x 8 bytes (a key and a value of 4 bytes), in
// whole megabytes (10^6 bytes, truncated), in 64-bit unsigned arithmetic.
std::uint64_t voice_state_megabytes(std::uint64_t layers, std::uint64_t filled,
                                    std::uint64_t kv_heads, std::uint64_t head_dim);

// Voice loading's view of `model`: its origin and voice geometry, whether it
// clones voices and, when it does, load_audio_prompt over `resolve`.
// REQUIRES: `model` outlives the result and every copy of it.
VoiceSources model_voice_sources(const TTSModel& model,
                                 AssetResolver resolve = download::resolve_asset_path);

}  // namespace tavi_voice::model

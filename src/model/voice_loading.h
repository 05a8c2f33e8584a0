// Voice loading: turns the text that names a voice into a VoiceState.
//
// A voice text is one of three kinds, recognised in this order:
//   1. a voice-state file: its file-name part ends in ".safetensors" (case
//      matters). The file-name part of an http(s) URL is its path without the
//      leading "/" (query and fragment cut off); of an hf:// path, the text
//      before its last "@"; of anything else, the whole text. The whole text
//      is resolved as an asset path and read as a voice-state file;
//   2. a predefined voice name: fetched from the hub repository of the
//      model's language (a model configured from a file has none);
//   3. anything else: an audio prompt, voice cloning. Without the voice-cloning
//      weights it is refused with format_voice_catalog() before anything is
//      resolved or opened; with them, the audio-prompt loader takes over.
//
// A voice-state file that a request named by a checked local path
// (VoiceRequest::Path) is not a voice text: make_voice_loader reads it as it
// is, never classifying, resolving or fetching it.
//
// Nothing is kept between calls; no locks. The only shared thing read is the
// VoiceSources value. A hub fetch runs inside the resolver.
//
//   VoiceSources sources{.origin = origin, .geometry = geometry};
//   VoiceState voice = TRY(load_voice_state(sources, "eleanor"));
//   VoiceCache cache("eleanor", make_voice_loader(sources));
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "common/error.h"
#include "src/config/language_configs.h"
#include "src/download/asset_path.h"
#include "src/model/synthesis_types.h"
#include "src/model/voice_cache.h"
#include "src/model/voice_state_file.h"

namespace tavi_voice::model {

// The local path of an asset path: download::resolve_asset_path, or a stand-in.
using AssetResolver = std::function<Result<std::filesystem::path>(std::string_view text)>;

// The audio-prompt steps after the refusal: resolve the text, decode, encode
// and prompt the flow LM. Called only when the model can clone voices.
using AudioPromptLoader = std::function<Result<VoiceState>(std::string_view text)>;

// What voice loading reads of the loaded model, and how it reaches files.
// model_voice_sources (audio_prompt.h) fills it from a loaded TTSModel.
struct VoiceSources {
  config::ModelOrigin origin;
  VoiceGeometry geometry;
  // The model has the voice-cloning weights and a Mimi encoder.
  bool voice_cloning = false;
  AssetResolver resolve = download::resolve_asset_path;
  // REQUIRES: set when voice_cloning is true.
  AudioPromptLoader audio_prompt{};
};

enum class VoiceTextKind { StateFile, Predefined, AudioPrompt };

// The part of `text` whose ending decides whether it names a voice-state file
// (see above). Empty for a URL without a path.
std::string_view voice_file_name_part(std::string_view text);

// Which kind of voice `text` names.
VoiceTextKind classify_voice_text(std::string_view text);

// The voice that `text` names. Failures:
//   - a resolver error, unchanged;
//   - the errors of voice_state_from_safetensors, unchanged;
//   - "Cannot use predefined voices when the model is not loaded from a config
//     associated with a language.Here the origin is <config source>" for a
//     predefined name on a model configured from a file (nothing fetched);
//   - format_voice_catalog() for an audio prompt without voice cloning;
//   - the errors of the audio-prompt loader.
Result<VoiceState> load_voice_state(const VoiceSources& sources, std::string_view text);

// The VoiceCache's loader over `sources`: a Named request goes through
// load_voice_state; a Path request is read by voice_state_from_safetensors
// from the path as it is.
VoiceLoader make_voice_loader(VoiceSources sources);

}  // namespace tavi_voice::model

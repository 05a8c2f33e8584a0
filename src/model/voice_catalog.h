// The predefined voices: the fixed list of voice names the service offers
// without a voice-state file of the client's own, and where the hub keeps
// their files.
//
// Each name stands for the voice-state file
//   languages/<language>/embeddings/<name>.safetensors
// in PREDEFINED_VOICE_REPO at its fixed revision, fetched on first use.
//
// Static data and pure functions; safe from any thread.
//
//   if (!is_predefined_voice(name)) return failf("unknown voice '{}'", name);
//   std::vector<std::string> shown = sorted_predefined_voice_names();
//   std::string asset = predefined_voice_asset_path("english", name);
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tavi_voice::model {

// 27 distinct lower-case names in catalogue order; four are two words joined
// by "_".
extern const std::array<std::string_view, 27> PREDEFINED_VOICES;

// The voice of a service started without TAVI_TTS_DEFAULT_VOICE.
inline constexpr std::string_view DEFAULT_VOICE_NAME = "eleanor";

// The hub repository (the weights without voice cloning) that holds the
// predefined voices of every language, at the revision they are read from.
struct HubRepoRevision {
  std::string_view repo_id;   // "<owner>/<repo>"
  std::string_view revision;  // a commit: the files never change under it
};
inline constexpr HubRepoRevision PREDEFINED_VOICE_REPO{
    "corvel-tts/corvel-tts-without-voice-cloning", "8b2e4d6f0a1c3e5b7d9f2a4c6e8b0d1f3a5c7e92"};

// The catalogue in its fixed order, as a new list.
std::vector<std::string> predefined_voice_names();

// True when `text` is byte for byte a catalogue name (case matters, no trimming).
bool is_predefined_voice(std::string_view text);

// The catalogue sorted in ascending byte order ("_" before every letter; a
// name that is a prefix of another first): what the service shows and checks.
std::vector<std::string> sorted_predefined_voice_names();

// "languages/<language>/embeddings/<name>.safetensors": the voice's file
// inside PREDEFINED_VOICE_REPO.
std::string predefined_voice_file(std::string_view language, std::string_view name);

// "hf://<repo_id>/<predefined_voice_file>@<revision>".
std::string predefined_voice_asset_path(std::string_view language, std::string_view name);

// The message given when a voice needs cloning from audio and the model has
// no voice-cloning weights: it lists the catalogue (in catalogue order, each
// name in double quotes) and says where to ask for access.
std::string format_voice_catalog();

}  // namespace tavi_voice::model

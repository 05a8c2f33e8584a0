/*
 * Holds the fixed catalogue of predefined voice names and derives from it the lists, the
 * membership test, the hub file paths and the refusal message that voice loading uses. Every
 * function reads the constant array only, so none keeps state and none needs a call order.
 */
#include "src/model/voice_catalog.h"

#include <algorithm>

#include <fmt/format.h>

namespace tavi_voice::model {

// Catalogue order here is the order that predefined_voice_names and format_voice_catalog give. The
// size in the type must equal the number of names: a shorter list would leave empty views at the
// end, and those would count as entries.
const std::array<std::string_view, 27> PREDEFINED_VOICES = {
    "eleanor", "hugo",    "iris",      "desmond",        "celeste",     "bram",   "samuel",
    "sam_calm", "juno",   "matilda",   "finn",           "selene",      "oliver_deep", "ada",
    "nora",    "beatriz", "dorian",    "cleo",           "grace_story", "harriet", "ezra",
    "amelie",  "leandro", "dora",      "gwendolyn",      "felipe",      "narrator_elise",
};

namespace {

// The model's page on the hub, where the terms of the weights with voice
// cloning are accepted, and the command that stores a hub token locally.
constexpr std::string_view kModelPage = "https://huggingface.co/corvel-tts/corvel-tts";
constexpr std::string_view kLoginCommand = "hf auth login";

}  // namespace

std::vector<std::string> predefined_voice_names() {
  return {PREDEFINED_VOICES.begin(), PREDEFINED_VOICES.end()};
}

// A linear scan of the 27 entries. An empty text or a text with different case never matches.
bool is_predefined_voice(std::string_view text) {
  return std::find(PREDEFINED_VOICES.begin(), PREDEFINED_VOICES.end(), text) !=
         PREDEFINED_VOICES.end();
}

std::vector<std::string> sorted_predefined_voice_names() {
  std::vector<std::string> names = predefined_voice_names();
  // std::string compares as unsigned bytes: the order the service promises.
  std::sort(names.begin(), names.end());
  return names;
}

std::string predefined_voice_file(std::string_view language, std::string_view name) {
  return fmt::format("languages/{}/embeddings/{}.safetensors", language, name);
}

std::string predefined_voice_asset_path(std::string_view language, std::string_view name) {
  return fmt::format("hf://{}/{}@{}", PREDEFINED_VOICE_REPO.repo_id,
                     predefined_voice_file(language, name), PREDEFINED_VOICE_REPO.revision);
}

std::string format_voice_catalog() {
  std::string list;
  // Each name after the first is preceded by a comma and a space, so two names give "eleanor",
  // "hugo" with no trailing comma.
  for (std::string_view name : PREDEFINED_VOICES) {
    if (!list.empty()) list += ", ";
    list += fmt::format("\"{}\"", name);
  }
  return fmt::format(
      "We could not download the weights for the model with voice cloning, but you're trying to "
      "use voice cloning. Without voice cloning, you can use our catalog of voices [{}]. If you "
      "want access to the model with voice cloning, go to {} and accept the terms, then make sure "
      "you're logged in locally with `{}`.",
      list, kModelPage, kLoginCommand);
}

}  // namespace tavi_voice::model

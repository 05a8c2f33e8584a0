/*
 * Adapts a TTSModel to server::Engine: sample rate and synthesis go straight to the model, voice
 * lookups and removals go to the VoiceCache, and voice names come from the predefined catalogue
 * captured at construction.
 */
#include "src/main/model_engine.h"

#include "src/model/voice_catalog.h"
#include "src/model/voice_loading.h"

namespace tavi_voice::main {
namespace {

model::VoiceSources voice_sources(const model::TTSModel& model) {
  model::VoiceSources sources;
  sources.origin = model.origin;
  sources.geometry = model.voice_geometry();
  sources.voice_cloning = false;
  return sources;
}

}  // namespace

// model_ is declared first and so already holds the model when voices_ is built; voice_sources
// reads that member, not the moved-from parameter.
ModelEngine::ModelEngine(model::TTSModel model, std::string default_voice)
    : model_(std::move(model)),
      names_(model::predefined_voice_names()),
      voices_(std::move(default_voice), model::make_voice_loader(voice_sources(model_))) {}

Result<std::shared_ptr<const model::VoiceState>> ModelEngine::voice(const model::VoiceRequest& request) {
  return voices_.get_or_load(request);
}

void ModelEngine::remove_imported(std::string_view path) { voices_.remove_imported(path); }

Result<void> ModelEngine::synthesize(const model::VoiceState& voice, std::string_view text,
                                     const model::CancelFlag& cancel, const model::AudioCallback& on_audio) {
  return model_.synthesize(voice, text, cancel, on_audio);
}

}  // namespace tavi_voice::main

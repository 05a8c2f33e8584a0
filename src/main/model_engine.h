// The engine behind the routes in service: the loaded TTSModel with its voice
// cache, seen through server::Engine.
//
// Voices load through make_voice_loader over the model's origin and voice
// geometry; predefined names are fetched from the hub on first use and kept,
// voice-state files are read from the checked path. Voice cloning from audio
// is never offered here: requests carry only predefined names and
// voice-state files.
//
// Ownership: owns the model and the cache. Thread-safety: as server::Engine
// (the model is read-only; the cache and the sampler guard themselves).
//
//   auto engine = std::make_unique<ModelEngine>(std::move(model), "eleanor");
//   auto voice = TRY(engine->voice(model::VoiceRequest::Default{}));
//   TRY(engine->synthesize(*voice, "Ready.", cancel, discard));
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/model/tts_model.h"
#include "src/model/voice_cache.h"
#include "src/server/app_state.h"

namespace tavi_voice::main {

class ModelEngine final : public server::Engine {
 public:
  // `default_voice` is the name that VoiceRequest::Default stands for.
  ModelEngine(model::TTSModel model, std::string default_voice);

  std::uint64_t sample_rate() const override { return model_.sample_rate(); }
  const std::vector<std::string>& voice_names() const override { return names_; }
  Result<std::shared_ptr<const model::VoiceState>> voice(const model::VoiceRequest& request) override;
  void remove_imported(std::string_view path) override;
  Result<void> synthesize(const model::VoiceState& voice, std::string_view text, const model::CancelFlag& cancel,
                          const model::AudioCallback& on_audio) override;

  const model::TTSModel& model() const { return model_; }

 private:
  model::TTSModel model_;
  std::vector<std::string> names_;
  model::VoiceCache voices_;
};

}  // namespace tavi_voice::main

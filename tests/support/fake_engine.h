// A stand-in for the synthesis engine behind the HTTP routes: a fixed sample
// rate and voice catalogue, voices that load or fail as the test says, and a
// synthesis that hands scripted blocks of samples to the audio callback (or
// runs a script of the test's, for syntheses driven step by step).
//
// Voices come from set_voice_error's answer, or, after use_voice_cache, from
// a real VoiceCache over the test's loader (default voice "alba").
//
// Thread-safety: every method may be called from any thread; the settings are
// guarded by one mutex (never held while the audio callback runs).
//
//   auto engine = std::make_unique<FakeEngine>();
//   engine->set_blocks({{0.5f, -0.5f}, {1.0f}});
//   TestServer server(service_router(), std::move(engine));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/model/voice_cache.h"
#include "src/server/app_state.h"

namespace tavi_voice::test {

class FakeEngine final : public server::Engine {
 public:
  static constexpr std::uint64_t kSampleRate = 24000;

  FakeEngine();

  std::uint64_t sample_rate() const override { return kSampleRate; }
  const std::vector<std::string>& voice_names() const override { return names_; }
  Result<std::shared_ptr<const model::VoiceState>> voice(const model::VoiceRequest& request) override;
  void remove_imported(std::string_view path) override;
  Result<void> synthesize(const model::VoiceState& voice, std::string_view text, const model::CancelFlag& cancel,
                          const model::AudioCallback& on_audio) override;

  // What a synthesis does instead of handing out the blocks.
  using SynthesisScript =
      std::function<Result<void>(std::string_view text, const model::CancelFlag& cancel,
                                 const model::AudioCallback& on_audio)>;

  // The blocks every synthesis hands out, in order.
  void set_blocks(std::vector<std::vector<float>> blocks);
  // Every synthesis runs `script` (its text is still recorded); null: the blocks.
  void set_synthesis(SynthesisScript script);
  // Voices are loaded by `loader` through a VoiceCache from now on.
  void use_voice_cache(model::VoiceLoader loader);
  // Makes voice() fail with `error` (nothing: succeed).
  void set_voice_error(std::optional<Error> error);

  std::vector<model::VoiceRequest> voice_requests() const;
  std::vector<std::string> removed_paths() const;
  std::vector<std::string> texts() const;

 private:
  std::vector<std::string> names_;
  mutable std::mutex mutex_;
  std::vector<std::vector<float>> blocks_;
  SynthesisScript script_;
  std::shared_ptr<model::VoiceCache> cache_;
  std::optional<Error> voice_error_;
  std::vector<model::VoiceRequest> voice_requests_;
  std::vector<std::string> removed_paths_;
  std::vector<std::string> texts_;
};

}  // namespace tavi_voice::test

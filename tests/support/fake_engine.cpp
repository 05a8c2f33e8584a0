#include "tests/support/fake_engine.h"

namespace tavi_voice::test {

FakeEngine::FakeEngine()
    // Deliberately out of byte order, with a capital: the routes sort.
    : names_{"zoe", "alba", "Marius", "eve", "bruno"} {}

Result<std::shared_ptr<const model::VoiceState>> FakeEngine::voice(const model::VoiceRequest& request) {
  std::lock_guard lock(mutex_);
  voice_requests_.push_back(request);
  if (voice_error_) return fail(*voice_error_);
  return std::make_shared<const model::VoiceState>();
}

void FakeEngine::remove_imported(std::string_view path) {
  std::lock_guard lock(mutex_);
  removed_paths_.emplace_back(path);
}

Result<void> FakeEngine::synthesize(const model::VoiceState&, std::string_view text, const model::CancelFlag& cancel,
                                    const model::AudioCallback& on_audio) {
  std::vector<std::vector<float>> blocks;
  {
    std::lock_guard lock(mutex_);
    texts_.emplace_back(text);
    blocks = blocks_;
  }
  for (const auto& block : blocks) {
    if (cancel && cancel->load()) return {};
    if (auto r = on_audio(block); !r) return r;
  }
  return {};
}

void FakeEngine::set_blocks(std::vector<std::vector<float>> blocks) {
  std::lock_guard lock(mutex_);
  blocks_ = std::move(blocks);
}

void FakeEngine::set_voice_error(std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  voice_error_ = std::move(error);
}

std::vector<model::VoiceRequest> FakeEngine::voice_requests() const {
  std::lock_guard lock(mutex_);
  return voice_requests_;
}

std::vector<std::string> FakeEngine::removed_paths() const {
  std::lock_guard lock(mutex_);
  return removed_paths_;
}

std::vector<std::string> FakeEngine::texts() const {
  std::lock_guard lock(mutex_);
  return texts_;
}

}  // namespace tavi_voice::test

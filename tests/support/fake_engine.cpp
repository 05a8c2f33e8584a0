/*
 * Implements the engine interface for tests. Each call records its input, copies the current
 * settings under one mutex, releases it, and then acts on the copies. A test may therefore change
 * settings or read the records while a synthesis is inside its audio callback. Voice lookups go
 * through the cache once one is set; otherwise they yield an empty default VoiceState.
 */
#include "tests/support/fake_engine.h"

namespace tavi_voice::test {

FakeEngine::FakeEngine()
    // Deliberately out of byte order, with a capital: the routes sort.
    : names_{"zoe", "alba", "Marius", "eve", "bruno"} {}

Result<std::shared_ptr<const model::VoiceState>> FakeEngine::voice(const model::VoiceRequest& request) {
  std::shared_ptr<model::VoiceCache> cache;
  {
    std::lock_guard lock(mutex_);
    voice_requests_.push_back(request);
    // A set error wins over the cache, yet the request is still recorded first.
    if (voice_error_) return fail(*voice_error_);
    cache = cache_;
  }
  // The cache pointer is copied so that get_or_load runs without the mutex held.
  if (cache) return cache->get_or_load(request);
  return std::make_shared<const model::VoiceState>();
}

void FakeEngine::remove_imported(std::string_view path) {
  std::shared_ptr<model::VoiceCache> cache;
  {
    std::lock_guard lock(mutex_);
    removed_paths_.emplace_back(path);
    cache = cache_;
  }
  if (cache) cache->remove_imported(path);
}

Result<void> FakeEngine::synthesize(const model::VoiceState&, std::string_view text, const model::CancelFlag& cancel,
                                    const model::AudioCallback& on_audio) {
  std::vector<std::vector<float>> blocks;
  SynthesisScript script;
  {
    std::lock_guard lock(mutex_);
    texts_.emplace_back(text);
    blocks = blocks_;
    script = script_;
  }
  // A script replaces the block loop entirely and gets the same cancel flag and callback.
  if (script) return script(text, cancel, on_audio);
  for (const auto& block : blocks) {
    // Cancellation is checked before each block and ends the synthesis with success, not an error;
    // a null flag is never checked. A failing callback result is returned as is.
    if (cancel && cancel->load()) return {};
    if (auto r = on_audio(block); !r) return r;
  }
  return {};
}

void FakeEngine::set_blocks(std::vector<std::vector<float>> blocks) {
  std::lock_guard lock(mutex_);
  blocks_ = std::move(blocks);
}

void FakeEngine::set_synthesis(SynthesisScript script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

void FakeEngine::use_voice_cache(model::VoiceLoader loader) {
  std::lock_guard lock(mutex_);
  cache_ = std::make_shared<model::VoiceCache>("alba", std::move(loader));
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

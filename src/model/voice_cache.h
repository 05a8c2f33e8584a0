// VoiceCache: the voices the service has loaded, shared by later requests.
//
// - Predefined voices, by name, for the life of the process (no limit: only
//   catalogue names reach it).
// - Voice-state files, by path: the MAX_FILE_VOICES most recently used, least
//   recently used at the front. A hit moves its entry to the back, stored under
//   the path as that request wrote it.
//
// Paths are compared component by component, with "/" the only separator:
// repeated and trailing separators and "." components after the first count
// as nothing; ".." is kept as it is; bytes are compared exactly (a backslash
// is an ordinary character, as it is in Linux file names).
//
// Loading is done by the injected loader, after a miss and without holding
// the cache's mutex, so a slow download never blocks other users. A failed
// load stores nothing and the next request loads again. Two requests that
// miss at once both load; the one that stores last wins (for names) or both
// entries are kept (for files).
//
// A removal wins over every file load that began before it: such a load hands
// its voice to its own caller but stores nothing, as the file it read may have
// changed since (a check that drops a path while a synthesis loads it must not
// leave the old voice behind). Removals are counted in all, not per path: a
// load that spans the removal of another path only misses its store.
//
// Ownership: the cache holds counted references; a VoiceState it handed out
// stays valid after its entry is dropped or replaced.
// Thread-safety: every method may be called from any thread at once. The
// cache never takes another lock while holding its own (callers may hold the
// generation lock around it).
//
//   VoiceCache voices("eleanor", make_voice_loader(sources));
//   auto voice = TRY(voices.get_or_load(VoiceRequest::Default{}));
//   voices.remove_imported("/home/me/voice.safetensors");
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/error.h"
#include "src/model/synthesis_types.h"

namespace tavi_voice::model {

using SharedVoiceState = std::shared_ptr<const VoiceState>;

// Loads the voice of a Named or Path request (never Default: the cache turns
// it into Named first).
using VoiceLoader = std::function<Result<VoiceState>(const VoiceRequest& request)>;

class VoiceCache {
 public:
  static constexpr std::size_t MAX_FILE_VOICES = 4;

  // `default_voice` is the name VoiceRequest::Default stands for.
  VoiceCache(std::string default_voice, VoiceLoader loader);
  VoiceCache(const VoiceCache&) = delete;
  VoiceCache& operator=(const VoiceCache&) = delete;

  const std::string& default_voice() const { return default_voice_; }

  // The voice of `request`, from the cache or loaded now. Loading errors pass
  // through unchanged.
  Result<SharedVoiceState> get_or_load(const VoiceRequest& request);

  // Drops every file entry whose path equals `path` (same_voice_path), and
  // keeps any file load in flight from storing its voice.
  void remove_imported(std::string_view path);

 private:
  Result<SharedVoiceState> get_named(const std::string& name);
  Result<SharedVoiceState> get_file(const std::string& path);

  const std::string default_voice_;
  const VoiceLoader loader_;

  std::mutex mutex_;  // guards the members below; never held during a load
  std::unordered_map<std::string, SharedVoiceState> named_;
  std::deque<std::pair<std::string, SharedVoiceState>> imported_;
  std::uint64_t removals_ = 0;  // remove_imported calls so far
};

// True when `a` and `b` name the same path by the cache's rule (above).
bool same_voice_path(std::string_view a, std::string_view b);

}  // namespace tavi_voice::model

/*
 * Resolves voice requests to shared read-only voice states. Named voices (the default included)
 * are cached without limit, while file voices sit in a least-recently-used list matched by path
 * components. The mutex is held only to search or insert, and the loader runs unlocked between
 * those two steps. A removal counter lets a file load that overlapped remove_imported return its
 * state without caching it.
 */
#include "src/model/voice_cache.h"

#include <algorithm>
#include <iterator>
#include <type_traits>
#include <variant>
#include <vector>

namespace tavi_voice::model {
namespace {

// The components of a path: "/" for a root, then the non-empty pieces between
// separators, leaving out "." except as the very first piece of a relative path.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  if (path.starts_with('/')) {
    out.push_back("/");
    i = 1;
  }
  // The test is <= so that the piece after the last separator is read; "./a/" traces to ".", "a",
  // and the empty tail is skipped.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view piece = path.substr(i, j - i);
    const bool leading_dot = piece == "." && i == 0;
    if (!piece.empty() && (piece != "." || leading_dot)) out.push_back(piece);
    i = j + 1;
  }
  return out;
}

}  // namespace

// ".." is not resolved, and "./a" differs from "a", but "a//b" and "a/./b" match.
bool same_voice_path(std::string_view a, std::string_view b) {
  return path_components(a) == path_components(b);
}

VoiceCache::VoiceCache(std::string default_voice, VoiceLoader loader)
    : default_voice_(std::move(default_voice)), loader_(std::move(loader)) {}

Result<SharedVoiceState> VoiceCache::get_or_load(const VoiceRequest& request) {
  return std::visit(
      [&](const auto& r) -> Result<SharedVoiceState> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, VoiceRequest::Default>) {
          return get_named(default_voice_);
        } else if constexpr (std::is_same_v<R, VoiceRequest::Named>) {
          return get_named(r.name);
        } else {
          return get_file(r.path);
        }
      },
      request.value);
}

Result<SharedVoiceState> VoiceCache::get_named(const std::string& name) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = named_.find(name); it != named_.end()) return it->second;
  }
  // Two callers missing the same name both load it, and insert_or_assign keeps whichever finished
  // last.
  VoiceState loaded = TRY(loader_(VoiceRequest::Named{name}));
  auto state = std::make_shared<const VoiceState>(std::move(loaded));
  std::lock_guard lock(mutex_);
  named_.insert_or_assign(name, state);
  return state;
}

Result<SharedVoiceState> VoiceCache::get_file(const std::string& path) {
  std::uint64_t removals_before = 0;
  {
    std::lock_guard lock(mutex_);
    removals_before = removals_;
    const auto hit = std::find_if(imported_.begin(), imported_.end(),
                                  [&](const auto& entry) { return same_voice_path(entry.first, path); });
    if (hit != imported_.end()) {
      // Moving the hit to the back keeps eviction at the front least recently used; the entry now
      // stores this spelling of the path.
      SharedVoiceState state = std::move(hit->second);
      imported_.erase(hit);
      imported_.emplace_back(path, state);
      return state;
    }
  }
  VoiceState loaded = TRY(loader_(VoiceRequest::Path{path}));
  auto state = std::make_shared<const VoiceState>(std::move(loaded));
  std::lock_guard lock(mutex_);
  // A removal during the load may have targeted this path, so the result is handed out uncached.
  if (removals_ != removals_before) return state;
  imported_.emplace_back(path, state);
  while (imported_.size() > MAX_FILE_VOICES) imported_.pop_front();
  return state;
}

void VoiceCache::remove_imported(std::string_view path) {
  std::lock_guard lock(mutex_);
  // The count rises even when nothing matches.
  ++removals_;
  std::erase_if(imported_, [&](const auto& entry) { return same_voice_path(entry.first, path); });
}

}  // namespace tavi_voice::model

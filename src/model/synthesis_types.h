// The types a synthesis's caller hands to the engine, and the voice it asks for.
//
// - `CancelFlag`: owned by the caller (shared with whoever may cancel); the
//   engine only reads it, before each chunk and each generation step.
// - `AudioCallback`: called on the decoder thread with each block of f32
//   samples, one call at a time and in order; an error it returns ends the
//   synthesis with that error.
// - `VoiceRequest`: which voice a synthesis or a check asks for.
// - `VoiceState`: one attention cache per flow-language-model layer, the voice
//   prompt already run through the model; shared read-only between requests.
//
//   auto cancel = std::make_shared<std::atomic<bool>>(false);
//   AudioCallback sink = [&](std::span<const float> block) -> Result<void> { return {}; };
//   VoiceRequest voice = VoiceRequest::Named{"alba"};
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"
#include "cortts/src/transformer/kv_cache.h"

namespace tavi_voice::model {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

using AudioCallback = std::function<Result<void>(std::span<const float>)>;

using VoiceState = std::vector<cortts::LayerKvCache>;

struct VoiceRequest {
  // The service's default voice.
  struct Default {
    friend bool operator==(const Default&, const Default&) = default;
  };
  // A predefined voice the request named; the caller found it in the catalogue.
  struct Named {
    std::string name;
    friend bool operator==(const Named&, const Named&) = default;
  };
  // A voice-state file whose path the caller has checked.
  struct Path {
    std::string path;
    friend bool operator==(const Path&, const Path&) = default;
  };

  std::variant<Default, Named, Path> value;

  VoiceRequest(Default d) : value(d) {}
  VoiceRequest(Named n) : value(std::move(n)) {}
  VoiceRequest(Path p) : value(std::move(p)) {}
  friend bool operator==(const VoiceRequest&, const VoiceRequest&) = default;
};

}  // namespace tavi_voice::model

/*
 * Decides which of three kinds a voice text is, loads it accordingly, and wraps that work in the
 * loader the voice cache calls. classify_voice_text uses voice_file_name_part for the suffix test
 * and the catalogue for names. load_voice_state dispatches on the kind, sending state files and
 * predefined names through the resolver into voice_state_from_safetensors. make_voice_loader
 * routes cache requests and skips classification for checked local paths.
 */
#include "src/model/voice_loading.h"

#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "src/model/voice_catalog.h"

namespace tavi_voice::model {
namespace {

constexpr std::string_view kStateFileSuffix = ".safetensors";

// Resolves `text` as an asset path and reads the voice-state file it names.
Result<VoiceState> load_state_file(const VoiceSources& sources, std::string_view text) {
  const std::filesystem::path local = TRY(sources.resolve(text));
  return voice_state_from_safetensors(sources.geometry, local.string());
}

}  // namespace

std::string_view voice_file_name_part(std::string_view text) {
  if (text.starts_with("http://") || text.starts_with("https://")) {
    const std::string_view rest = text.substr(0, text.find_first_of("?#"));
    std::size_t slash = std::string_view::npos;
    std::size_t from = 0;
    for (int seen = 0; seen < 3; ++seen) {
      slash = rest.find('/', from);
      if (slash == std::string_view::npos) return {};
      from = slash + 1;
    }
    return rest.substr(from);
  }
  if (text.starts_with("hf://")) {
    const std::size_t at = text.rfind('@');
    return at == std::string_view::npos ? text : text.substr(0, at);
  }
  return text;
}

VoiceTextKind classify_voice_text(std::string_view text) {
  // The suffix test runs first, so a text ending in ".safetensors" is a file even if it were also
  // a name. No catalogue name has that ending.
  if (voice_file_name_part(text).ends_with(kStateFileSuffix)) return VoiceTextKind::StateFile;
  if (is_predefined_voice(text)) return VoiceTextKind::Predefined;
  return VoiceTextKind::AudioPrompt;
}

Result<VoiceState> load_voice_state(const VoiceSources& sources, std::string_view text) {
  switch (classify_voice_text(text)) {
    case VoiceTextKind::StateFile:
      return load_state_file(sources, text);

    case VoiceTextKind::Predefined: {
      // Only a model whose origin is a language has a hub folder for predefined voices; the
      // language name fills the embeddings path.
      const auto* language = std::get_if<config::ModelOrigin::Language>(&sources.origin.variant);
      if (language == nullptr) {
        return failf(
            "Cannot use predefined voices when the model is not loaded from a config associated "
            "with a language.Here the origin is {}",
            sources.origin.config_source());
      }
      return load_state_file(sources, predefined_voice_asset_path(language->name, text));
    }

    case VoiceTextKind::AudioPrompt:
      // Refused before the text is resolved: nothing is fetched or opened.
      if (!sources.voice_cloning) return fail(format_voice_catalog());
      ensure(static_cast<bool>(sources.audio_prompt),
             "a model that clones voices needs an audio-prompt loader");
      return sources.audio_prompt(text);
  }
  // Reached only when the kind holds a value that no case above handles.
  panic("unknown voice text kind");
}

VoiceLoader make_voice_loader(VoiceSources sources) {
  // The sources are moved into the closure, so the loader keeps its own copy for as long as the
  // cache holds it.
  return [sources = std::move(sources)](const VoiceRequest& request) -> Result<VoiceState> {
    return std::visit(
        [&](const auto& r) -> Result<VoiceState> {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, VoiceRequest::Named>) {
            return load_voice_state(sources, r.name);
          } else if constexpr (std::is_same_v<R, VoiceRequest::Path>) {
            // A local file the route has checked: read as it is.
            return voice_state_from_safetensors(sources.geometry, r.path);
          } else {
            panic("the voice cache resolves the default voice to its name before loading");
          }
        },
        request.value);
  };
}

}  // namespace tavi_voice::model

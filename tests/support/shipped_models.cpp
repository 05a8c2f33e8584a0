/*
 * Lists the embedded language configurations by name and builds a language's model configuration
 * as start-up does, passing errors from either step up through Result.
 */
#include "tests/support/shipped_models.h"

#include <fmt/format.h>

#include "src/config/language_configs.h"
#include "src/config/model_config.h"

namespace tavi_voice::test {

std::vector<std::string> shipped_languages() {
  std::vector<std::string> names;
  for (const config::LanguageConfig& language : config::LANGUAGE_CONFIGS)
    names.emplace_back(language.name);
  return names;
}

Result<cortts::TTSConfig> shipped_model(std::string_view language) {
  // An unknown language or an invalid document fails here, before any conversion.
  const config::SelectedConfig selected = TRY(config::Config::for_language(language));
  const config::Config& document = selected.config;
  return TRY_CTX(config::tts_config_from_config(document, 1, document.default_eos_threshold),
                 fmt::format("the model configuration of {}", language));
}

}  // namespace tavi_voice::test

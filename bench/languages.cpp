#include "bench/languages.h"

#include "src/config/config.h"
#include "src/config/language_configs.h"
#include "src/config/model_config.h"

namespace corvel_bench {

tavi_voice::Result<std::vector<BenchLanguage>> embedded_languages() {
  std::vector<BenchLanguage> languages;
  for (const char* name : {"english_18m_2026-10", "english"}) {
    auto selected = TRY(tavi_voice::config::Config::for_language(name));
    const auto& config = selected.config;
    auto model = TRY_CTX(
        tavi_voice::config::tts_config_from_config(config, 1, config.default_eos_threshold),
        fmt::format("the model configuration of {}", name));
    languages.push_back({name, std::move(model)});
  }
  return languages;
}

}  // namespace corvel_bench

/*
 * Resolves a language name to its embedded YAML document, reads and validates it into a
 * SelectedConfig tagged with a Language origin, and renders origins as paths and quoted debug
 * text. for_language scans LANGUAGE_CONFIGS and hands the matching row to read_language_config;
 * with no match it fails, listing every row's name in table order.
 */
#include "src/config/language_configs.h"

#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "common/quoted.h"

namespace tavi_voice::config {

namespace {
constexpr std::string_view kTarget = "tavi_voice::config";
}  // namespace

// A Language origin maps to its document's path under corvel_tts/config; otherwise the variant
// holds Custom, whose path is returned as given.
std::string ModelOrigin::config_source() const {
  if (const auto* language = std::get_if<Language>(&variant)) {
    return fmt::format("corvel_tts/config/{}.yaml", language->name);
  }
  return std::get<Custom>(variant).path;
}

std::string ModelOrigin::debug_text() const {
  if (const auto* language = std::get_if<Language>(&variant)) {
    return fmt::format("Language({})", quote(language->name));
  }
  return fmt::format("Custom({})", quote(std::get<Custom>(variant).path));
}

Result<SelectedConfig> read_language_config(std::string_view language, std::string_view text) {
  log::info(kTarget, "Loading model from config at {}.yaml...", language);
  ModelOrigin origin{ModelOrigin::Language{std::string(language)}};
  // Built once so that reading failures and validation failures carry the same context text.
  const std::string context = fmt::format("invalid config {}", origin.debug_text());

  auto config = Config::from_yaml(text);
  if (!config) return fail(std::move(config.error()).context(context));
  auto valid = Config::validate(*config);
  if (!valid) return fail(std::move(valid.error()).context(context));
  return SelectedConfig{std::move(*config), std::move(origin)};
}

Result<SelectedConfig> Config::for_language(std::string_view language) {
  for (const LanguageConfig& row : LANGUAGE_CONFIGS) {
    // Exact byte comparison; the first matching row wins and the rest are not looked at.
    if (row.name == language) return read_language_config(row.name, row.text);
  }
  std::vector<std::string_view> names;
  for (const LanguageConfig& row : LANGUAGE_CONFIGS) names.push_back(row.name);
  return failf(
      "Config file not found: corvel_tts/config/{}.yaml. Did you make a typo? Available "
      "languages: {}",
      language, quote_list(names));
}

void use_weights_without_voice_cloning(Config& config) {
  if (config.weights_path_without_voice_cloning) {
    config.weights_path = config.weights_path_without_voice_cloning;
  }
}

}  // namespace tavi_voice::config

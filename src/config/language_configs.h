// The configuration documents embedded in the program, one per language, and
// where a loaded configuration came from.
//
// LANGUAGE_CONFIGS holds the UTF-8 YAML text of corvel_tts/config/<name>.yaml
// for each language, compiled in at build time. Config::for_language looks a
// name up (exact bytes), logs, reads the text and validates it; start-up then
// calls use_weights_without_voice_cloning on the result, before the model
// loads.
//
// The table is immutable static data; ModelOrigin and SelectedConfig are plain
// values. Safe from any thread.
//
//   auto selected = Config::for_language("english");
//   if (!selected) return fail(std::move(selected.error()));
//   use_weights_without_voice_cloning(selected->config);
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"
#include "src/config/config.h"

namespace tavi_voice::config {

struct LanguageConfig {
  std::string_view name;
  std::string_view text;  // the YAML document
};

// Row order is the order of the names in the lookup's failure message.
extern const std::array<LanguageConfig, 2> LANGUAGE_CONFIGS;

// Where a model's configuration came from.
struct ModelOrigin {
  struct Language {
    std::string name;  // a name of LANGUAGE_CONFIGS
    friend bool operator==(const Language&, const Language&) = default;
  };
  struct Custom {
    std::string path;  // a configuration file
    friend bool operator==(const Custom&, const Custom&) = default;
  };

  std::variant<Language, Custom> variant;

  // "corvel_tts/config/<name>.yaml" for a language, the path for a file.
  std::string config_source() const;
  // Language("english") or Custom("C:\\models\\a.yaml"): the variant's name
  // and its text in quoted form.
  std::string debug_text() const;

  friend bool operator==(const ModelOrigin&, const ModelOrigin&) = default;
};

// A validated configuration and where it came from.
struct SelectedConfig {
  Config config;
  ModelOrigin origin;
};

// Reads and validates `text` as the document of `language`: the steps of
// Config::for_language after the lookup (the log line, reading, validation),
// failures carrying the context "invalid config Language(\"<name>\")".
Result<SelectedConfig> read_language_config(std::string_view language, std::string_view text);

// The service's choice of weights: when the document names weights without
// voice cloning, they replace `weights_path` (present or not). Start-up calls
// this right after Config::for_language.
void use_weights_without_voice_cloning(Config& config);

}  // namespace tavi_voice::config

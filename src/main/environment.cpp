/*
 * Reads the service settings from the environment, passing each variable through utf8_variable so
 * that invalid UTF-8 reads as unset.
 */
#include "src/main/environment.h"

#include <cstdlib>

#include "common/utf8.h"
#include "src/model/voice_catalog.h"

namespace tavi_voice::main {

std::optional<std::string> utf8_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

std::optional<Settings> read_settings() {
  auto token = utf8_variable(TOKEN_VARIABLE);
  // Returning here leaves the language and voice variables unread.
  if (!token || token->empty()) return std::nullopt;
  Settings settings;
  settings.token = std::move(*token);
  settings.language = utf8_variable(LANGUAGE_VARIABLE).value_or(std::string(DEFAULT_LANGUAGE));
  settings.default_voice =
      utf8_variable(DEFAULT_VOICE_VARIABLE).value_or(std::string(model::DEFAULT_VOICE_NAME));
  return settings;
}

}  // namespace tavi_voice::main

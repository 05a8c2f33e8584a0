// The service's settings, read once from its environment at start-up.
//
// A value that is not valid UTF-8 counts as unset. The token is required
// (unset, empty or not UTF-8: no settings at all, and nothing else is read);
// the language and the default voice have defaults and are otherwise taken as
// they are, without trimming (an empty language is kept and fails its lookup
// later).
//
// Reads the process environment; call it on the main thread before other
// threads could change the environment.
//
//   auto settings = read_settings();
//   if (!settings) return EXIT_NO_TOKEN;
//   log::info("tavi_voice", "loading Corvel TTS ({}, voice {})", settings->language, settings->default_voice);
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavi_voice::main {

inline constexpr const char* TOKEN_VARIABLE = "TAVI_TTS_TOKEN";
inline constexpr const char* LANGUAGE_VARIABLE = "TAVI_TTS_LANGUAGE";
inline constexpr const char* DEFAULT_VOICE_VARIABLE = "TAVI_TTS_DEFAULT_VOICE";

// The language of a service started without TAVI_TTS_LANGUAGE.
inline constexpr std::string_view DEFAULT_LANGUAGE = "english_18m_2026-10";

struct Settings {
  std::string token;  // the bearer token; never empty; never logged
  std::string language;
  std::string default_voice;  // not yet checked against the catalogue
};

// The value of variable `name` when it is set and valid UTF-8.
std::optional<std::string> utf8_variable(const char* name);

// The settings, or nothing when the token is missing, empty or not UTF-8.
// The language defaults to DEFAULT_LANGUAGE, the voice to the catalogue's
// DEFAULT_VOICE_NAME.
std::optional<Settings> read_settings();

}  // namespace tavi_voice::main

// The seed of the model's sampling generator, from the environment variable
// CORVEL_TTS_SEED: an optional "+" then one or more ASCII decimal digits
// (leading zeros allowed), at most 18446744073709551615. Anything else (no
// variable, an empty or non-UTF-8 value, a sign "-", blanks, an exponent, a
// value past 64 bits) gives DEFAULT_SEED, never an error.
//
// Pure apart from reading the environment; safe from any thread that does not
// change the environment at the same time.
//
//   parse_seed("+007") == 7
//   parse_seed(" 7") == std::nullopt
//   std::uint64_t seed = sampler_seed();
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavi_voice::model {

// The seed when CORVEL_TTS_SEED gives none.
inline constexpr std::uint64_t DEFAULT_SEED = 42;

// The variable's name.
inline constexpr const char* SEED_VARIABLE = "CORVEL_TTS_SEED";

// The value a seed text names, or none when it is not of the form above.
std::optional<std::uint64_t> parse_seed(std::string_view text);

// The seed that CORVEL_TTS_SEED gives, or DEFAULT_SEED (42).
std::uint64_t sampler_seed();

}  // namespace tavi_voice::model

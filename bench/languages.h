// The embedded languages as the benchmarks see them: each language's name and
// the model configuration its network is built from.
//
// Plain values, built once at start-up and then only read.
//
//   for (const BenchLanguage& lang : embedded_languages())
//     fmt::print("{}: d_model {}\n", lang.name, lang.config.flow_lm.d_model);
#pragma once

#include <string>
#include <vector>

#include "cortts/src/config/tts_config.h"

namespace corvel_bench {

struct BenchLanguage {
  std::string name;
  cortts::TTSConfig config;
};

// english_18m_2026-10 first (the default language), then english.
std::vector<BenchLanguage> embedded_languages();

}  // namespace corvel_bench

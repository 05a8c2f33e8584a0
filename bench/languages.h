// The embedded languages as the benchmarks see them: each language's name and
// the model configuration its network is built from, converted from the
// embedded configuration document as model loading does.
//
// Plain values, built once at start-up and then only read.
//
//   auto languages = TRY(embedded_languages());
//   fmt::print("{}: d_model {}\n", languages[0].name, languages[0].config.flow_lm.d_model);
#pragma once

#include <string>
#include <vector>

#include "cortts/src/config/tts_config.h"
#include "common/error.h"

namespace corvel_bench {

struct BenchLanguage {
  std::string name;
  cortts::TTSConfig config;
};

// english_18m_2026-10 (the default language), then english: each document
// read and validated, then converted with one decode step and the document's
// end-of-speech threshold, as start-up loads a model.
tavi_voice::Result<std::vector<BenchLanguage>> embedded_languages();

}  // namespace corvel_bench

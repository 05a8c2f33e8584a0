// The shipped model sizes, read from the embedded language documents: tests
// and benchmarks take every shipped geometry from here rather than restating
// it, so that a change to a document reaches every test that runs its sizes.
// (tests/config/language_configs_test.cpp pins the documents' own values.)
//
// Pure functions of the embedded documents; safe from any thread.
//
//   for (const std::string& language : shipped_languages()) {
//     const cortts::TTSConfig model = shipped_model(language).value();
//     auto lm = FlowLM::load(weights, tokenizer, model, {});
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "cortts/src/config/tts_config.h"

namespace tavi_voice::test {

// The names of the embedded languages, in the table's order.
std::vector<std::string> shipped_languages();

// The model configuration of an embedded language as start-up builds it: the
// document read and validated, then converted with one decode step and the
// document's own end-of-speech threshold.
Result<cortts::TTSConfig> shipped_model(std::string_view language);

}  // namespace tavi_voice::test

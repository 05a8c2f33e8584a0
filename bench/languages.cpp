/*
 * Loads the two shipped model configurations by name in a fixed order; the first failure returns
 * its error.
 */
#include "bench/languages.h"

#include "tests/support/shipped_models.h"

namespace corvel_bench {

tavi_voice::Result<std::vector<BenchLanguage>> embedded_languages() {
  std::vector<BenchLanguage> languages;
  for (const char* name : {"english_18m_2026-10", "english"})
    languages.push_back({name, TRY(tavi_voice::test::shipped_model(name))});
  return languages;
}

}  // namespace corvel_bench

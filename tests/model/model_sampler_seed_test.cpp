// The grammar of CORVEL_TTS_SEED: an optional plus sign and decimal digits
// within 64 bits; anything else is the default seed, never an error.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/model/sampler_seed.h"
#include "tests/support/hub_sandbox.h"

namespace tavi_voice::model {
namespace {

struct SeedCase {
  std::optional<std::string> value;  // none: the variable is unset
  std::uint64_t seed;
};

TEST(SamplerSeedTest, TheVariableGivesTheSeedOrTheDefault) {
  const std::vector<SeedCase> cases = {
      {std::nullopt, 42},
      {"", 42},
      {"+", 42},
      {"-", 42},
      {"-7", 42},
      {" 7", 42},
      {"7 ", 42},
      {"1e3", 42},
      {"0x10", 42},
      {"++7", 42},
      {"7\xff", 42},
      {"\xef\xbc\x97", 42},  // a full-width digit seven
      {"18446744073709551616", 42},
      {"99999999999999999999", 42},
      {"7", 7},
      {"+7", 7},
      {"007", 7},
      {"0", 0},
      {"+0000000000000000000000018446744073709551615", 18446744073709551615ull},
      {"18446744073709551615", 18446744073709551615ull},
  };
  for (const SeedCase& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    test::ScopedEnv env;
    if (c.value) env.set(SEED_VARIABLE, *c.value); else env.unset(SEED_VARIABLE);
    EXPECT_EQ(sampler_seed(), c.seed);
  }
}

}  // namespace
}  // namespace tavi_voice::model

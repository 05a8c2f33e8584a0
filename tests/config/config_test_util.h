// Small helpers shared by the configuration tests.
#pragma once

#include <gtest/gtest.h>

#include "src/config/language_configs.h"

namespace tavi_voice::config::testing {

// The document of an embedded language; one that does not read fails the
// calling test and gives a default Config.
inline Config load(const char* language) {
  auto selected = Config::for_language(language);
  EXPECT_TRUE(selected) << (selected ? "" : selected.error().to_string());
  return selected ? selected->config : Config{};
}

}  // namespace tavi_voice::config::testing

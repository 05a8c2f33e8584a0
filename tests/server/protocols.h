// The two protocols the server speaks, as curl is told to use them; the
// parameter of the tests that run over both.
#pragma once

#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace tavi_voice::server::testing {

struct Protocol {
  const char* name;
  const char* flag;  // curl's
};

inline const Protocol kHttp1{"http1", "--http1.1"};
inline const Protocol kH2c{"h2c", "--http2-prior-knowledge"};

// Test lists show the protocol instead of the struct's bytes.
inline void PrintTo(const Protocol& p, std::ostream* os) { *os << p.name; }

inline std::string protocol_name(const ::testing::TestParamInfo<Protocol>& info) { return info.param.name; }

}  // namespace tavi_voice::server::testing

// Runs the curl program as an HTTP client for tests: argument list in, exit
// code, final status, headers and body out. No shell is involved, so header
// values with blanks or tabs reach curl exactly as written.
//
// Each call makes its own temporary files; safe from any thread.
//
//   auto r = run_curl({"--http1.1", "-H", bearer(kTestToken), server.url("/health")});
//   EXPECT_EQ(r.status, 200);
//   EXPECT_EQ(r.header("content-type"), "application/json");
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavi_voice::test {

struct CurlResult {
  int exit_code = -1;
  int status = 0;  // of the final response (after any 100 Continue)
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::string out;  // what curl wrote on standard output (-w)
  std::string err;  // curl's standard error

  // The first header called `name` (lower case), if any.
  std::optional<std::string> header(std::string_view name) const;
};

// Runs `curl -sS -D <file> -o <file> --max-time <hold guard> <args...>` (add
// "-o" "/dev/null" pairs of your own for requests beyond the first). A
// transfer cut at the hold guard ends with curl's exit code 28.
CurlResult run_curl(const std::vector<std::string>& args);

// "Authorization: Bearer <token>", as a curl -H argument.
std::string bearer(std::string_view token);

}  // namespace tavi_voice::test

// The service's routes end to end through curl, once per protocol: the same
// table must hold on HTTP/1.1 and on HTTP/2 over cleartext.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "common/json.h"
#include "tests/server/protocols.h"
#include "tests/server/test_routes.h"
#include "tests/support/capture_logger.h"
#include "tests/support/curl_client.h"
#include "tests/support/hang_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace tavi_voice::server {
namespace {

using test::bearer;
using test::kTestToken;
using test::run_curl;

using testing::Protocol;

const std::string kHealthBody = R"({"sampleRate":24000,"status":"ready","voices":["Marius","alba","bruno","eve","zoe"]})";
const std::string kUnauthorized = R"({"error":"unauthorized"})";
const std::string kNotFound = R"({"error":"not_found"})";
const std::string kTooLarge = "Failed to buffer the request body: length limit exceeded";

std::string bad_request(std::string_view message) {
  return json::write(json::Value{{"error", "bad_request"}, {"message", message}});
}

class ServiceTable : public ::testing::TestWithParam<Protocol> {
 protected:
  ServiceTable() : server_(testing::test_router(feed_)) {}

  // curl with the protocol's flag first.
  test::CurlResult curl(std::vector<std::string> args) {
    args.insert(args.begin(), GetParam().flag);
    return run_curl(args);
  }

  // A file holding `body`, for --data-binary @file.
  std::string body_file(const std::string& body) {
    std::string path = dir_.file("body" + std::to_string(files_++));
    std::ofstream(path, std::ios::binary) << body;
    return "@" + path;
  }

  test::TempDir dir_;
  int files_ = 0;
  testing::StreamFeed feed_;
  test::TestServer server_;
};

struct Case {
  const char* name;
  std::vector<std::string> args;  // before the URL; the URL is built from `path`
  std::string path;
  unsigned status;
  std::optional<std::string> body;  // nothing: not checked
  std::string content_type;         // empty: not checked
  std::string allow;                // empty: not checked
};

TEST_P(ServiceTable, AnswersTheRoutesTable) {
  const bool h2c = std::string_view(GetParam().name) == "h2c";
  const std::string auth = bearer(kTestToken);
  const std::string wrong = bearer("s3cret-Token_43");
  const std::string lower = "Authorization: bearer " + std::string(kTestToken);
  const std::string two_blanks = "Authorization: Bearer  " + std::string(kTestToken);
  const std::string too_big = body_file(std::string(json::MAX_BODY_BYTES + 1, '{'));
  const std::string exactly_max = body_file(std::string(json::MAX_BODY_BYTES, 'x'));
  const std::string empty = body_file("");
  const std::string array = body_file("[]");
  const Case cases[] = {
      // Authentication.
      {"no header", {}, "/health", 401, kUnauthorized, "application/json", ""},
      {"scheme in lower case", {"-H", lower}, "/health", 401, kUnauthorized, "application/json", ""},
      {"two blanks", {"-H", two_blanks}, "/health", 401, kUnauthorized, "", ""},
      {"wrong token", {"-H", wrong}, "/health", 401, kUnauthorized, "", ""},
      // HTTP/1.1 takes the blanks around a field value off before anyone sees
      // it; HTTP/2 carries them, and the token check refuses them.
      {"trailing blank", {"-H", auth + " "}, "/health", h2c ? 401u : 200u, std::nullopt, "", ""},
      // Health.
      {"health", {"-H", auth}, "/health", 200, kHealthBody, "application/json", ""},
      {"health with a query", {"-H", auth}, "/health?x=1", 200, kHealthBody, "", ""},
      // The fallback.
      {"unknown path with the token", {"-H", auth}, "/nope", 404, kNotFound, "application/json", ""},
      {"unknown path without it", {}, "/nope", 401, kUnauthorized, "", ""},
      {"path in another case", {"-H", auth}, "/Health", 404, kNotFound, "", ""},
      {"trailing slash", {"-H", auth}, "/health/", 404, kNotFound, "", ""},
      {"POST to an unknown path", {"-H", auth, "--data-binary", array}, "/nope", 404, kNotFound, "", ""},
      // Other methods on known paths: no authentication, an empty body.
      {"POST /health", {"-X", "POST"}, "/health", 405, "", "", "GET, HEAD"},
      {"GET /synthesize", {}, "/synthesize", 405, "", "", "POST"},
      {"DELETE /voices/check", {"-X", "DELETE", "-H", auth}, "/voices/check", 405, "", "", "POST"},
      {"POST /health with a body", {"--data-binary", array}, "/health", 405, "", "", "GET, HEAD"},
      // Bodies: the limit comes before authentication.
      {"64001 bytes without a token", {"--data-binary", too_big}, "/synthesize", 413, kTooLarge,
       "text/plain; charset=utf-8", ""},
      {"64001 bytes to the check", {"--data-binary", too_big}, "/voices/check", 413, kTooLarge, "", ""},
      {"64000 bytes", {"-H", auth, "--data-binary", exactly_max}, "/synthesize", 400,
       bad_request("expected value at line 1 column 1"), "application/json", ""},
      {"an empty body", {"-H", auth, "--data-binary", empty}, "/synthesize", 400, bad_request("bad length"), "", ""},
      {"an array", {"-H", auth, "--data-binary", array}, "/synthesize", 400, bad_request("expected an object"), "",
       ""},
      {"an array to the check", {"-H", auth, "--data-binary", array}, "/voices/check", 400,
       bad_request("expected an object"), "", ""},
      {"an array without a token", {"--data-binary", array}, "/synthesize", 401, kUnauthorized, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = c.args;
    args.push_back(server_.url(c.path));
    auto r = curl(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.status, static_cast<int>(c.status));
    if (c.body) {
      EXPECT_EQ(r.body, *c.body);
    }
    if (!c.content_type.empty()) {
      EXPECT_EQ(r.header("content-type"), c.content_type);
    }
    if (!c.allow.empty()) {
      EXPECT_EQ(r.header("allow"), c.allow);
    }
  }
}

TEST_P(ServiceTable, HeadSendsTheHeadersOnly) {
  auto r = curl({"-I", "-H", bearer(kTestToken), server_.url("/health")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("content-length"), std::to_string(kHealthBody.size()));
  // With -I curl writes the head where the body would go; the JSON never comes.
  EXPECT_EQ(r.body.find("sampleRate"), std::string::npos) << r.body;
}

TEST_P(ServiceTable, StreamsABodyChunkByChunk) {
  auto done = std::async(std::launch::async, [&] { return curl({server_.url("/stream")}); });
  {
    ChunkSender tx = feed_.next_sender();
    for (std::string chunk : {std::string("one,"), std::string(), std::string("two,"), std::string(100000, 'z')}) ASSERT_TRUE(tx.send(chunk));
  }  // the last sender goes: the body is complete
  ASSERT_TRUE(test::ready(done, "the stream's end"));
  auto r = done.get();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/octet-stream");
  EXPECT_EQ(r.header("content-length"), std::nullopt);
  EXPECT_EQ(r.body, "one,two," + std::string(100000, 'z'));
}

TEST_P(ServiceTable, AnAbortedStreamIsNotReportedComplete) {
  auto done = std::async(std::launch::async, [&] { return curl({server_.url("/stream")}); });
  {
    ChunkSender tx = feed_.next_sender();
    ASSERT_TRUE(tx.send("partial"));
    tx.abort();
  }
  ASSERT_TRUE(test::ready(done, "the stream's end"));
  auto r = done.get();
  EXPECT_NE(r.exit_code, 0);  // curl saw the transfer cut short
  // curl may drop what it had of a reset HTTP/2 stream; never more than was sent.
  EXPECT_TRUE(std::string_view("partial").starts_with(r.body)) << r.body;
}

TEST_P(ServiceTable, AHandlerThatBreaksAnswers500AndTheServerGoesOn) {
  test::CaptureLogger logs;
  for (const auto& [path, message] : {std::pair{"/panic", "index 7 out of range"},
                                      std::pair{"/lost", "the request ended without a reply"}}) {
    auto r = curl({server_.url(path)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, json::write(json::Value{{"error", "internal"}, {"message", message}}));
  }
  auto r = curl({"-H", bearer(kTestToken), server_.url("/health")});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(logs.messages(log::Level::Error),
            (std::vector<std::string>{"request failed: index 7 out of range",
                                      "request failed: the request ended without a reply"}));
}

TEST_P(ServiceTable, AWithdrawnRequestEndsWithoutAReplyAndTheServerGoesOn) {
  test::CaptureLogger logs;
  // Nothing here waits on the test's steps: a request left open fails at the
  // hang guard (curl's exit code 28).
  const std::string guard = std::to_string(test::kHangGuard.count());
  auto r = curl({"--max-time", guard, server_.url("/withdrawn")});
  // HTTP/1.1: the connection closed with nothing sent ("empty reply");
  // HTTP/2: the stream reset.
  EXPECT_EQ(r.exit_code, GetParam().name == std::string_view("h2c") ? 92 : 52)
      << "the withdrawn request was neither closed nor reset: " << r.err;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(curl({"--max-time", guard, "-H", bearer(kTestToken), server_.url("/health")}).status, 200);
  EXPECT_TRUE(logs.messages(log::Level::Error).empty());
}

INSTANTIATE_TEST_SUITE_P(Protocols, ServiceTable, ::testing::Values(testing::kHttp1, testing::kH2c),
                         testing::protocol_name);

}  // namespace
}  // namespace tavi_voice::server

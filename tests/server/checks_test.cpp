// The request checks and reply builders every route shares.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "src/server/auth.h"
#include "src/server/replies.h"
#include "src/server/request_checks.h"
#include "src/server/router.h"
#include "tests/support/capture_logger.h"
#include "tests/support/temp_dir.h"

namespace tavi_voice::server {
namespace {

namespace fs = std::filesystem;

// Empty when the header is absent, so a missing header differs from any expected type.
std::string content_type(const Reply& r) {
  const std::string* v = find_header(r.headers, "Content-Type");
  return v ? *v : "";
}

// Only the first Authorization header counts. Its name matches in any case, but its value must be
// exactly "Bearer", one blank and the token.
TEST(BearerToken, AcceptsOnlyTheExactFirstHeader) {
  const std::string token = "tok-123";
  struct Case {
    const char* name;
    Headers headers;
    bool accepted;
  };
  const Case cases[] = {
      {"exact", {{"Authorization", "Bearer tok-123"}}, true},
      {"header name in any case", {{"aUTHORIZATION", "Bearer tok-123"}}, true},
      {"no header", {{"Accept", "*/*"}}, false},
      {"scheme in lower case", {{"Authorization", "bearer tok-123"}}, false},
      {"two blanks", {{"Authorization", "Bearer  tok-123"}}, false},
      {"trailing blank", {{"Authorization", "Bearer tok-123 "}}, false},
      {"leading blank", {{"Authorization", " Bearer tok-123"}}, false},
      {"wrong token", {{"Authorization", "Bearer tok-124"}}, false},
      {"token prefix", {{"Authorization", "Bearer tok-12"}}, false},
      {"token extended", {{"Authorization", "Bearer tok-1234"}}, false},
      {"token alone", {{"Authorization", "tok-123"}}, false},
      {"first of two is wrong", {{"Authorization", "Bearer x"}, {"Authorization", "Bearer tok-123"}}, false},
      {"first of two is right", {{"Authorization", "Bearer tok-123"}, {"Authorization", "Bearer x"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = check_bearer_token(token, c.headers);
    // An empty optional means the header was accepted; any refusal is the same 401 with a fixed
    // JSON body.
    ASSERT_EQ(!refused.has_value(), c.accepted);
    if (refused) {
      EXPECT_EQ(refused->status, 401u);
      EXPECT_EQ(refused->body, R"({"error":"unauthorized"})");
      EXPECT_EQ(content_type(*refused), "application/json");
    }
  }
}

TEST(BearerToken, EmptyConfiguredTokenRefusesEverything) {
  // With an empty configured token, even a bare "Bearer " or "Bearer" is refused, so an empty
  // token admits no request.
  EXPECT_TRUE(check_bearer_token("", {{"Authorization", "Bearer "}}).has_value());
  EXPECT_TRUE(check_bearer_token("", {{"Authorization", "Bearer"}}).has_value());
}

TEST(ErrorResponse, EachCodeHasItsStatusAndCompactBody) {
  struct Case {
    ErrorCode code;
    std::optional<std::string> message;
    unsigned status;
    std::string body;
  };
  // The message key appears only when a message is given. The body is compact JSON with quotes in
  // the message escaped, so a: "b" becomes a: \"b\".
  const Case cases[] = {
      {ErrorCode::BadRequest, "bad length", 400, R"({"error":"bad_request","message":"bad length"})"},
      {ErrorCode::Unauthorized, std::nullopt, 401, R"({"error":"unauthorized"})"},
      {ErrorCode::NotFound, std::nullopt, 404, R"({"error":"not_found"})"},
      {ErrorCode::Superseded, std::nullopt, 409, R"({"error":"superseded"})"},
      {ErrorCode::BadVoiceFile, "That file isn't a Corvel TTS voice.", 422,
       R"({"error":"bad_voice_file","message":"That file isn't a Corvel TTS voice."})"},
      {ErrorCode::VoiceFailed, "a: \"b\"", 500, R"({"error":"voice_failed","message":"a: \"b\""})"},
      {ErrorCode::Internal, "x", 500, R"({"error":"internal","message":"x"})"},
  };
  for (const auto& c : cases) {
    Reply r = error_response(c.code, c.message);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(content_type(r), "application/json");
  }
}

TEST(ErrorResponse, InternalErrorLogsItsText) {
  test::CaptureLogger logs;
  // internal_error builds the 500 body and also logs exactly one Error record under the server's
  // target, its text after "request failed: ".
  Reply r = internal_error("the voice stopped before speaking");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, R"({"error":"internal","message":"the voice stopped before speaking"})");
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].target, "tavi_voice::server");
  EXPECT_EQ(records[0].message, "request failed: the voice stopped before speaking");
}

TEST(ErrorResponse, InternalErrorKeepsItsLogRecordOnOneLine) {
  test::CaptureLogger logs;
  // The CR LF reaches the log as the four characters backslash r backslash n, so the text cannot
  // start a second record; the JSON body escapes it the same way.
  Reply r = internal_error("cannot read /tmp/a\r\nforged line");
  EXPECT_EQ(r.body, R"({"error":"internal","message":"cannot read /tmp/a\r\nforged line"})");
  EXPECT_EQ(logs.messages(log::Level::Error),
            (std::vector<std::string>{R"(request failed: cannot read /tmp/a\r\nforged line)"}));
}

TEST(FrameworkReplies, ArePlainText) {
  // Replies the framework itself gives are plain text, not the JSON error shape.
  Reply big = body_too_large();
  EXPECT_EQ(big.status, 413u);
  EXPECT_EQ(big.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(content_type(big), "text/plain; charset=utf-8");
  Reply bad = unreadable_body("bad chunk");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.body, "Failed to buffer the request body: bad chunk");
  // A 405 has no body; the allowed methods go in the Allow header, looked up here as "allow".
  Reply method = method_not_allowed("GET, HEAD");
  EXPECT_EQ(method.status, 405u);
  EXPECT_EQ(method.body, "");
  ASSERT_NE(find_header(method.headers, "allow"), nullptr);
  EXPECT_EQ(*find_header(method.headers, "allow"), "GET, HEAD");
}

TEST(ParseJsonObject, AnswersTheReadersFailureAs400) {
  struct Case {
    std::string body;
    std::string message;  // empty: accepted
  };
  // Length is checked before parsing: an empty body and one byte over MAX_BODY_BYTES both fail as
  // bad length. Exactly MAX_BODY_BYTES passes that check and fails in the parser at column 1.
  // Trailing whitespace, CR LF and tabs included, is accepted, while "{} a" fails at column 4,
  // where the a sits.
  const Case cases[] = {
      {"", "bad length"},
      {std::string(json::MAX_BODY_BYTES + 1, ' '), "bad length"},
      {"[]", "expected an object"},
      {"{} a", "trailing characters at line 1 column 4"},
      {"{}  \r\n\t\n", ""},
      {std::string(json::MAX_BODY_BYTES, 'x'), "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto object = parse_json_object(c.body);
    if (c.message.empty()) {
      EXPECT_TRUE(object.has_value());
      continue;
    }
    ASSERT_FALSE(object.has_value());
    EXPECT_EQ(object.error().status, 400u);
    // Every refusal is a 400 whose body is the compact object the JSON writer makes from error and
    // message.
    EXPECT_EQ(object.error().body, json::write(json::Value{{"error", "bad_request"}, {"message", c.message}}));
  }
}

class VoicePath : public ::testing::Test {
 protected:
  // One path per kind: a regular file, a directory and a file with an upper-case suffix, plus
  // links to the file, to the directory and to a name that does not exist.
  void SetUp() override {
    file_ = dir_.file("voice.safetensors");
    std::ofstream(file_) << "x";
    fs::create_directory(dir_.file("folder.safetensors"));
    std::ofstream(dir_.file("LOUD.SAFETENSORS")) << "x";
    fs::create_symlink(file_, dir_.file("link.safetensors"));
    fs::create_symlink(dir_.file("folder.safetensors"), dir_.file("dirlink.safetensors"));
    fs::create_symlink(dir_.file("gone.bin"), dir_.file("dangling.safetensors"));
  }
  test::TempDir dir_;
  std::string file_;
};

TEST_F(VoicePath, AcceptsOnlyExistingRegularSafetensorsFiles) {
  // A value that is not a string ending in the exact lower-case suffix gets expected. One that has
  // the suffix but, after links are followed, names no existing regular file gets unknown.
  const std::string expected = "expected a .safetensors path", unknown = "unknown voice file";
  struct Case {
    const char* name;
    std::optional<json::Value> value;  // nothing: the key is absent
    std::string message;               // empty: accepted
  };
  // The existing file's name, a NUL, then the suffix again: it ends in the suffix, yet must not
  // resolve to the file before the NUL.
  const std::string with_nul = file_ + std::string(1, '\0') + ".safetensors";
  const Case cases[] = {
      {"regular file", json::Value(file_), ""},
      {"link to a file", json::Value(dir_.file("link.safetensors")), ""},
      {"absent", std::nullopt, expected},
      {"null", json::Value(nullptr), expected},
      {"number", json::Value(7), expected},
      {"suffix in capitals", json::Value(dir_.file("LOUD.SAFETENSORS")), expected},
      {"short", json::Value("a.safetensor"), expected},
      {"directory", json::Value(dir_.file("folder.safetensors")), unknown},
      {"link to a directory", json::Value(dir_.file("dirlink.safetensors")), unknown},
      {"dangling link", json::Value(dir_.file("dangling.safetensors")), unknown},
      {"missing file", json::Value(dir_.file("missing.safetensors")), unknown},
      {"suffix alone", json::Value(".safetensors"), unknown},
      {"NUL after an existing file's name", json::Value(with_nul), unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An absent key is passed as a null pointer and gets the same message as JSON null.
    auto path = check_voice_path(c.value ? &*c.value : nullptr);
    if (c.message.empty()) {
      ASSERT_TRUE(path.has_value());
      // Accepted paths come back as given, so a link keeps its own path rather than its target's.
      EXPECT_EQ(*path, c.value->get<std::string>());
      continue;
    }
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().status, 400u);
    EXPECT_EQ(path.error().body, json::write(json::Value{{"error", "bad_request"}, {"message", c.message}}));
  }
}

TEST(Router, MatchesExactPathsAndRefusesOtherMethods) {
  Router router;
  // add returns the router, so routes chain; the Allow values below follow the method order given
  // here.
  router.add("/health", {"GET", "HEAD"}, Body::Ignored, answer_now([](auto&, auto&) { return Reply(); }))
      .add("/synthesize", {"POST"}, Body::Read, answer_now([](auto&, auto&) { return Reply(); }));
  struct Case {
    const char* method;
    const char* path;
    bool routed;  // false: 405
    Body body;
    std::string allow;
  };
  // A known path with a method it lacks yields no handler, the Ignored body and that route's Allow
  // list; methods compare case-sensitively, so "get" misses. A path with no exact match, by case
  // or by a trailing slash, goes to the fallback with an ignored body whatever the method.
  const Case cases[] = {
      {"GET", "/health", true, Body::Ignored, ""},
      {"HEAD", "/health", true, Body::Ignored, ""},
      {"POST", "/health", false, Body::Ignored, "GET, HEAD"},
      {"get", "/health", false, Body::Ignored, "GET, HEAD"},
      {"GET", "/synthesize", false, Body::Ignored, "POST"},
      {"POST", "/synthesize", true, Body::Read, ""},
      {"GET", "/Health", true, Body::Ignored, ""},    // the fallback
      {"GET", "/health/", true, Body::Ignored, ""},   // the fallback
      {"POST", "/synthesize/", true, Body::Ignored, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto m = router.match(c.method, c.path);
    EXPECT_EQ(m.handler != nullptr, c.routed);
    EXPECT_EQ(m.body, c.body);
    EXPECT_EQ(m.allow, c.allow);
  }
}

// dispatch hands the responder exactly one result per request. A panic before any reply becomes a
// 500 carrying the panic's text, and a handler that drops its responder gets a 500 saying the
// request ended without a reply. Once a reply is given or withdrawn, later replies and panics
// change nothing, and a withdrawal delivers an empty result.
TEST(Dispatch, EachRequestEndsOnceAndALostOneIsAnswered500) {
  test::CaptureLogger logs;
  struct Case {
    const char* name;
    Handler handler;
    std::optional<unsigned> status;  // none: withdrawn, no reply
    std::string message;             // of a 500
  };
  const Case cases[] = {
      {"throws", [](auto, auto, Responder) { panic("index 3 out of range"); }, 500u, "index 3 out of range"},
      {"drops its responder", [](auto, auto, Responder) {}, 500u, "the request ended without a reply"},
      {"throws after answering", [](auto, auto, Responder r) {
         r(error_response(ErrorCode::NotFound));
         panic("late");
       },
       404u, ""},
      {"withdraws, then answers and throws", [](auto, auto, Responder r) {
         r.withdraw();
         r(error_response(ErrorCode::NotFound));
         panic("late");
       },
       std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::optional<Reply>> replies;
    // No context and an empty request: none of these handlers reads either.
    dispatch(c.handler, nullptr, Request{},
             Responder([&](std::optional<Reply> r) { replies.push_back(std::move(r)); }));
    // Exactly one delivery each, never none and never two.
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0].has_value(), c.status.has_value());
    if (!c.status) continue;
    EXPECT_EQ(replies[0]->status, *c.status);
    // Only a 500 has a body to check: the internal code and the message the handler died with.
    if (*c.status == 500u) {
      EXPECT_EQ(replies[0]->body, json::write(json::Value{{"error", "internal"}, {"message", c.message}}));
    }
  }
}

}  // namespace
}  // namespace tavi_voice::server

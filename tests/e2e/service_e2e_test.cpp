// The real program as a host application uses it: a stand-in model served by
// the stand-in hub, a temporary HOME and HF_HOME, standard input on a pipe,
// and curl as the client over HTTP/1.1 and over h2c.
//
// Every wait below is a hang guard only; none asserts a speed.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/curl_client.h"
#include "tests/support/fake_hub.h"
#include "tests/support/standin_model.h"
#include "tests/support/temp_dir.h"

namespace tavi_voice::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartGuard = 120s;
constexpr auto kRequestGuard = "60";  // seconds, as curl's --max-time
constexpr auto kExitGuard = 10s;
constexpr const char* kToken = "e2e-s3cret";
constexpr const char* kLanguage = "english_18m_2026-10";

// The curl program's path, for ChildProcess (which does not search PATH).
std::string curl_path() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::filesystem::path candidate = std::filesystem::path(dir) / "curl";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "/usr/bin/curl";
}

std::string long_text() {
  std::string text;
  for (int i = 0; text.size() < 3000; ++i)
    text += "Sentence number " + std::to_string(i) + " goes on for a while, so that the stream lasts. ";
  return text;
}

std::string text_body(const std::string& text) { return R"({"text": ")" + text + R"("})"; }

std::vector<std::string> synthesize_args(const std::string& protocol, const std::string& url,
                                         const std::string& text, const std::string& token = kToken) {
  return {protocol, "--max-time", kRequestGuard, "-H", bearer(token), "-H", "content-type: application/json",
          "--data-binary", text_body(text), url + "/synthesize"};
}

// A whole and well-formed PCM stream: 200 with the service's headers, an even
// and non-zero number of bytes.
void expect_whole_pcm(const CurlResult& r, const std::string& protocol) {
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/octet-stream");
  EXPECT_EQ(r.header("x-sample-rate"), "24000");
  EXPECT_GT(r.body.size(), 0u);
  EXPECT_EQ(r.body.size() % 2, 0u);
  if (protocol == "--http1.1") {
    EXPECT_EQ(r.header("transfer-encoding"), "chunked");
  }
}

std::size_t file_size(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::size_t>(size);
}

TEST(ServiceEndToEnd, AsAHostUsesIt) {
  TempDir dir;
  const std::filesystem::path hub_root = dir.path() / "hub";
  auto written = write_standin_model(kLanguage, hub_root, 1, /*f16=*/false);
  ASSERT_TRUE(written) << written.error().to_string();
  FakeHub hub(hub_root);

  std::filesystem::create_directories(dir.path() / "home");
  std::filesystem::create_directories(dir.path() / "hf_home");
  ChildProcess service(TAVI_VOICE_PROGRAM, {.args = {},
                                            .env = {{"HOME", (dir.path() / "home").string()},
                                                    {"HF_HOME", (dir.path() / "hf_home").string()},
                                                    {"HF_ENDPOINT", hub.url()},
                                                    {"TAVI_TTS_TOKEN", kToken},
                                                    {"TAVI_TTS_LANGUAGE", kLanguage}},
                                            .input = ChildProcess::Input::Pipe});

  // 1. The ready line, then "listening on" in the log.
  const auto ready = service.wait_stdout_line(kStartGuard);
  ASSERT_TRUE(ready.has_value()) << "no ready line; stderr:\n" << service.err();
  const auto port_at = ready->find("\"port\":");
  ASSERT_NE(port_at, std::string::npos) << *ready;
  const int port = std::atoi(ready->c_str() + port_at + 7);
  ASSERT_GT(port, 0) << *ready;
  EXPECT_NE(ready->find("\"sampleRate\":24000"), std::string::npos) << *ready;
  EXPECT_NE(ready->find("\"type\":\"ready\""), std::string::npos) << *ready;
  EXPECT_TRUE(service.wait_stderr("listening on", kExitGuard)) << service.err();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);

  // 2. The routes over either protocol.
  for (const std::string protocol : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(protocol);

    const CurlResult health = run_curl({protocol, "--max-time", kRequestGuard, "-H", bearer(kToken), url + "/health"});
    EXPECT_EQ(health.exit_code, 0) << health.err;
    EXPECT_EQ(health.status, 200);
    EXPECT_NE(health.body.find("\"sampleRate\":24000"), std::string::npos) << health.body;
    {
      const auto voices_at = health.body.find("\"voices\":[");
      ASSERT_NE(voices_at, std::string::npos) << health.body;
      const auto end = health.body.find(']', voices_at);
      const std::string list = health.body.substr(voices_at, end - voices_at);
      EXPECT_EQ(std::count(list.begin(), list.end(), ','), 26) << list;  // 27 names
    }

    expect_whole_pcm(run_curl(synthesize_args(protocol, url, "Hello there.")), protocol);

    // A long text read slowly and dropped mid-stream; the next request is
    // answered as usual (the dropped job does not hold the engine).
    {
      auto args = synthesize_args(protocol, url, long_text());
      args[2] = "3";  // --max-time: the abort
      args.insert(args.begin(), {"--limit-rate", "2K"});
      const CurlResult dropped = run_curl(args);
      EXPECT_EQ(dropped.exit_code, 28) << "expected curl's time-out; " << dropped.err;
      EXPECT_EQ(dropped.status, 200);
      EXPECT_GT(dropped.body.size(), 0u);
    }
    expect_whole_pcm(run_curl(synthesize_args(protocol, url, "Still here.")), protocol);

    // A, then B once A's head has arrived: A's stream ends early and well, B
    // is whole. A reads at a few times the speech's own rate: slowly enough
    // that its synthesis is still running when B comes, yet fast enough to
    // drain what the connection had buffered.
    {
      const std::string a_body = dir.file("a.pcm");
      std::vector<std::string> a_args = {"-sS", "-D", "-", "-o", a_body, "--limit-rate", "200K"};
      const auto rest = synthesize_args(protocol, url, long_text());
      a_args.insert(a_args.end(), rest.begin(), rest.end());
      ChildProcess a(curl_path(), {.args = a_args, .env = {}, .input = ChildProcess::Input::DevNull});
      const auto a_head = a.wait_stdout_line(kStartGuard);
      ASSERT_TRUE(a_head.has_value()) << a.err();
      EXPECT_NE(a_head->find(" 200"), std::string::npos) << *a_head;

      expect_whole_pcm(run_curl(synthesize_args(protocol, url, "Me next.")), protocol);

      const auto a_code = a.wait(kStartGuard);
      EXPECT_EQ(a_code, 0) << a.err();
      EXPECT_EQ(file_size(a_body) % 2, 0u);
      std::filesystem::remove(a_body);
    }

    const CurlResult refused = run_curl(synthesize_args(protocol, url, "Hello.", "wrong-token"));
    EXPECT_EQ(refused.exit_code, 0) << refused.err;
    EXPECT_EQ(refused.status, 401);
  }

  // 3. The end of standard input stops the service cleanly.
  service.close_input();
  EXPECT_EQ(service.wait(kExitGuard), 0) << service.err();
}

}  // namespace
}  // namespace tavi_voice::test

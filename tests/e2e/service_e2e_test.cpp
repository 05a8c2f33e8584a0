// The real program as a host application uses it: a stand-in model served by
// the stand-in hub, a temporary HOME and HF_HOME, standard input on a pipe,
// and as clients curl (over HTTP/1.1 and over h2c) and the Python client that
// README.md shows, taken from README.md itself so that the two cannot drift.
//
// Every wait below is a hang guard only; none asserts a speed.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/curl_client.h"
#include "tests/support/fake_hub.h"
#include "tests/support/hang_guard.h"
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

// Debian's interpreter (the python3 package), not whatever PATH finds first.
constexpr const char* kPython = "/usr/bin/python3";
// The line of README.md after which the client's code block comes.
constexpr std::string_view kClientMarker = "<!-- tests/e2e runs the next code block as it stands -->";

// A stand-in model served by the stand-in hub, and a home of its own for the
// service: the environment a host would give it, token aside.
class ServiceEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::filesystem::path root = dir.path() / "hub";
    auto written = write_standin_model(kLanguage, root, 1, /*f16=*/false);
    ASSERT_TRUE(written) << written.error().to_string();
    hub.emplace(root);
    std::filesystem::create_directories(dir.path() / "home");
    std::filesystem::create_directories(dir.path() / "hf_home");
  }

  std::map<std::string, std::string> service_env() const {
    return {{"HOME", (dir.path() / "home").string()},
            {"HF_HOME", (dir.path() / "hf_home").string()},
            {"HF_ENDPOINT", hub->url()},
            {"TAVI_TTS_LANGUAGE", kLanguage}};
  }

  TempDir dir;
  std::optional<FakeHub> hub;
};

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

// The long text posted by a client that reads at `rate` (curl's
// --limit-rate), writes the body to `body_file` and prints the head.
std::vector<std::string> slow_long_synthesis_args(const std::string& protocol, const std::string& url,
                                                  const std::string& body_file, const std::string& rate) {
  std::vector<std::string> args = {"-sS", "-D", "-", "-o", body_file, "--limit-rate", rate};
  const auto rest = synthesize_args(protocol, url, long_text());
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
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

// The "port" of a ready line; 0 when it has none.
int ready_port(const std::string& line) {
  const auto at = line.find("\"port\":");
  return at == std::string::npos ? 0 : std::atoi(line.c_str() + at + 7);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The first fenced code block after the marker line of README.md, without its
// fences; empty when there is none.
std::string readme_client() {
  std::istringstream readme(read_file(std::filesystem::path(CORVEL_SOURCE_DIR) / "README.md"));
  std::string line;
  while (std::getline(readme, line) && line != kClientMarker) {
  }
  while (std::getline(readme, line) && !line.starts_with("```")) {
  }
  std::string code;
  while (std::getline(readme, line) && !line.starts_with("```")) code += line + "\n";
  return readme ? code : std::string();
}

std::uint32_t le_u32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

std::uint16_t le_u16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// A WAV file of 16-bit mono integer PCM at 24000 Hz with a non-empty, whole
// data chunk that runs to the end of the file.
void expect_pcm_wav(std::string_view wav) {
  ASSERT_GE(wav.size(), 12u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(le_u32(wav, 4), wav.size() - 8);
  EXPECT_EQ(wav.substr(8, 4), "WAVE");
  bool seen_fmt = false;
  std::optional<std::uint32_t> data_size;
  for (std::size_t at = 12; at + 8 <= wav.size() && !data_size;) {
    const std::string_view id = wav.substr(at, 4);
    const std::uint32_t size = le_u32(wav, at + 4);
    const std::size_t body = at + 8;
    ASSERT_LE(size, wav.size() - body) << id;
    if (id == "fmt ") {
      ASSERT_GE(size, 16u);
      EXPECT_EQ(le_u16(wav, body), 1);           // integer PCM
      EXPECT_EQ(le_u16(wav, body + 2), 1);       // mono
      EXPECT_EQ(le_u32(wav, body + 4), 24000u);  // samples per second
      EXPECT_EQ(le_u32(wav, body + 8), 48000u);  // bytes per second
      EXPECT_EQ(le_u16(wav, body + 12), 2);      // bytes per frame
      EXPECT_EQ(le_u16(wav, body + 14), 16);     // bits per sample
      seen_fmt = true;
    } else if (id == "data") {
      data_size = size;
      EXPECT_EQ(body + size, wav.size());
    }
    at = body + size + size % 2;
  }
  EXPECT_TRUE(seen_fmt);
  ASSERT_TRUE(data_size.has_value());
  EXPECT_GT(*data_size, 0u);
  EXPECT_EQ(*data_size % 2, 0u);
}

std::size_t file_size(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::size_t>(size);
}

TEST_F(ServiceEndToEnd, AsAHostUsesIt) {
  auto env = service_env();
  env["TAVI_TTS_TOKEN"] = kToken;
  ChildProcess service(TAVI_VOICE_PROGRAM, {.args = {}, .env = env, .input = ChildProcess::Input::Pipe});

  // 1. The ready line, then "listening on" in the log.
  const auto ready = service.wait_stdout_line(kStartGuard);
  ASSERT_TRUE(ready.has_value()) << "no ready line; stderr:\n" << service.err();
  const int port = ready_port(*ready);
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

    // A long text read slowly and dropped mid-stream, once some of its body
    // has come (however long that takes); the next request is answered as
    // usual (the dropped job does not hold the engine).
    {
      const std::string dropped_body = dir.file("dropped.pcm");
      ChildProcess dropped(curl_path(), {.args = slow_long_synthesis_args(protocol, url, dropped_body, "2K"),
                                         .env = {},
                                         .input = ChildProcess::Input::DevNull});
      const auto head = dropped.wait_stdout_line(kStartGuard);
      ASSERT_TRUE(head.has_value()) << dropped.err();
      EXPECT_NE(head->find(" 200"), std::string::npos) << *head;
      EXPECT_TRUE(wait_until([&] { return file_size(dropped_body) > 0; }, "some of the body"));
      EXPECT_EQ(dropped.wait(0s), std::nullopt) << "the stream ended before it was dropped";
    }  // the client is killed mid-stream
    expect_whole_pcm(run_curl(synthesize_args(protocol, url, "Still here.")), protocol);

    // A, then B once A's head has arrived: A's stream ends early and well, B
    // is whole. A reads at a few times the speech's own rate: slowly enough
    // that its synthesis is still running when B comes, yet fast enough to
    // drain what the connection had buffered.
    {
      const std::string a_body = dir.file("a.pcm");
      ChildProcess a(curl_path(), {.args = slow_long_synthesis_args(protocol, url, a_body, "200K"),
                                   .env = {},
                                   .input = ChildProcess::Input::DevNull});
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

// README's client, run as README says: it starts the service itself with a
// token of its own, reads the ready line, posts a text and writes a WAV file.
TEST_F(ServiceEndToEnd, TheReadmeClientWritesAWavFile) {
  const std::string code = readme_client();
  ASSERT_FALSE(code.empty()) << "README.md has no code block after the line " << kClientMarker;
  const std::string script = dir.file("speak.py");
  std::ofstream(script) << code;
  const std::string wav = dir.file("hello.wav");

  ChildProcess client(kPython, {.args = {script, TAVI_VOICE_PROGRAM, "Hello from the README.", wav},
                                .env = service_env(),
                                .input = ChildProcess::Input::DevNull});
  EXPECT_EQ(client.wait(kStartGuard), 0) << client.out() << client.err();
  expect_pcm_wav(read_file(wav));
}

// What README says of a cache filled while the hub was there: the service
// starts without the hub, speaks with every voice it fetched before, and
// answers 500 voice_failed for a predefined voice it never fetched.
TEST_F(ServiceEndToEnd, AWarmCacheServesWithoutTheHub) {
  auto env = service_env();
  env["TAVI_TTS_TOKEN"] = kToken;
  auto speak_with = [](const std::string& url, const std::string& voice) {
    return run_curl({"--http1.1", "--max-time", kRequestGuard, "-H", bearer(kToken), "-H", "content-type: application/json",
                     "--data-binary", R"({"text": "Hi.", "voice": ")" + voice + R"("})", url + "/synthesize"});
  };
  auto start = [&](ChildProcess& service) {
    const auto ready = service.wait_stdout_line(kStartGuard);
    return ready ? "http://127.0.0.1:" + std::to_string(ready_port(*ready)) : std::string();
  };
  {
    ChildProcess online(TAVI_VOICE_PROGRAM, {.args = {}, .env = env, .input = ChildProcess::Input::Pipe});
    const std::string url = start(online);
    ASSERT_FALSE(url.empty()) << online.err();
    expect_whole_pcm(speak_with(url, "hugo"), "--http1.1");
    online.close_input();
    EXPECT_EQ(online.wait(kExitGuard), 0) << online.err();
  }

  hub->stop();
  ChildProcess offline(TAVI_VOICE_PROGRAM, {.args = {}, .env = env, .input = ChildProcess::Input::Pipe});
  const std::string url = start(offline);
  ASSERT_FALSE(url.empty()) << "no ready line without the hub; stderr:\n" << offline.err();
  expect_whole_pcm(speak_with(url, "eleanor"), "--http1.1");  // the default voice
  expect_whole_pcm(speak_with(url, "hugo"), "--http1.1");
  const CurlResult never_fetched = speak_with(url, "iris");
  EXPECT_EQ(never_fetched.status, 500);
  EXPECT_NE(never_fetched.body.find(R"("error":"voice_failed")"), std::string::npos) << never_fetched.body;
  offline.close_input();
  EXPECT_EQ(offline.wait(kExitGuard), 0) << offline.err();
}

}  // namespace
}  // namespace tavi_voice::test

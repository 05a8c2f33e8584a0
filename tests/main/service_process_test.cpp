// The real program with a stand-in model on a stand-in hub: warm-up, the
// ready line, and the ends that standard input decides.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <list>
#include <map>
#include <optional>
#include <regex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/model/voice_catalog.h"
#include "tests/server/h2_client.h"
#include "tests/support/child_process.h"
#include "tests/support/curl_client.h"
#include "tests/support/fake_hub.h"
#include "tests/support/no_timers.h"
#include "tests/support/standin_model.h"
#include "tests/support/temp_dir.h"

namespace tavi_voice::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kLanguage = "english_18m_2026-10";
// Hang guards only: a stand-in start-up takes a second or two.
constexpr auto kStartGuard = 120s;
constexpr auto kExitGuard = 30s;

// The stand-in of the default language, served by a stand-in hub, and a
// fresh HOME and HF_HOME for each program started.
class ServiceSlowTest : public testing::Test {
 protected:
  void SetUp() override {
    auto written = write_standin_model(kLanguage, hub_.root(), /*seed=*/3, /*f16=*/true);
    ASSERT_TRUE(written) << written.error().to_string();
    files_ = std::move(*written);
  }

  std::map<std::string, std::string> env() {
    homes_.emplace_back();
    const fs::path base = homes_.back().path();
    fs::create_directories(base / "home");
    fs::create_directories(base / "hf_home");
    return {
        {"TAVI_TTS_TOKEN", "s3cret"},
        {"HOME", (base / "home").string()},
        {"HF_HOME", (base / "hf_home").string()},
        {"HF_ENDPOINT", hub_.url()},
        {"OPENBLAS_NUM_THREADS", "1"},
    };
  }

  // The stand-in file of the asset path `asset`.
  fs::path file_of(const std::string& asset) const {
    for (const auto& f : files_)
      if (f.asset_path == asset) return f.path;
    ADD_FAILURE() << "no stand-in file for " << asset;
    return {};
  }

  FakeHub hub_;
  std::vector<StandinFile> files_;
  std::list<TempDir> homes_;
};

const std::regex kReadyLine(R"(\{"port":([1-9][0-9]*),"sampleRate":24000,"type":"ready"\}\n)");

TEST_F(ServiceSlowTest, AnnouncesItselfThenExitsWhenItsInputCloses) {
  ChildProcess child(TAVI_VOICE_PROGRAM, {.args = {}, .env = env(), .input = ChildProcess::Input::Pipe});
  const auto line = child.wait_stdout_line(kStartGuard);
  ASSERT_TRUE(line) << "no ready line; stderr:\n" << child.err();
  std::smatch match;
  ASSERT_TRUE(std::regex_match(*line, match, kReadyLine)) << *line;
  const std::string port = match[1];
  ASSERT_TRUE(child.wait_stderr("[tts] listening on 127.0.0.1:" + port + "\n", kStartGuard)) << child.err();
  const std::string err = child.err();
  EXPECT_TRUE(err.starts_with("[tts] loading Corvel TTS (english_18m_2026-10, voice " +
                              std::string(model::DEFAULT_VOICE_NAME) + ")\n"))
      << err;
  EXPECT_NE(err.find("[tts] Loading model from config at english_18m_2026-10.yaml...\n"), std::string::npos) << err;

  // It serves with the token from its environment, on HTTP/1.1 and h2c.
  const std::string health = "http://127.0.0.1:" + port + "/health";
  for (const char* version : {"--http1.1", "--http2-prior-knowledge"}) {
    const auto ok = run_curl({version, "--max-time", "30", "-H", bearer("s3cret"), health});
    EXPECT_EQ(ok.status, 200) << version << " " << ok.err;
    EXPECT_NE(ok.body.find("\"sampleRate\":24000"), std::string::npos) << ok.body;
    const auto refused = run_curl({version, "--max-time", "30", "-H", bearer("s3cret2"), health});
    EXPECT_EQ(refused.status, 401) << version;
  }

  // Still serving while its input is open.
  EXPECT_EQ(child.wait(0ms), std::nullopt);
  child.close_input();
  EXPECT_EQ(child.wait(kExitGuard), 0) << child.err();
  EXPECT_EQ(child.out(), *line) << "nothing but the ready line on standard output";
}

// A client that reads the head of a reply, then stops reading: with a small
// receive buffer the service soon waits for it, mid-stream.
class StalledClient {
 public:
  StalledClient(std::uint16_t port, const std::string& request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(fd_, 0);
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const timeval guard{30, 0};  // hang guard for every read
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::send(fd_, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  }
  ~StalledClient() { ::close(fd_); }

  // Reads until the head and some of the body are in; false if the reply ends first.
  bool read_head() {
    while (received_.find("\r\n\r\n") == std::string::npos || received_.size() < 1024)
      if (!read_some()) return false;
    return true;
  }
  // Reads to the end of the reply (the peer closed or reset the connection).
  const std::string& read_rest() {
    while (read_some()) {
    }
    return received_;
  }

 private:
  bool read_some() {
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    received_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string received_;
};

TEST_F(ServiceSlowTest, ClosingItsInputCutsAStreamShort) {
  ChildProcess service(TAVI_VOICE_PROGRAM, {.args = {}, .env = env(), .input = ChildProcess::Input::Pipe});
  const auto line = service.wait_stdout_line(kStartGuard);
  ASSERT_TRUE(line) << "no ready line; stderr:\n" << service.err();
  std::smatch match;
  ASSERT_TRUE(std::regex_match(*line, match, kReadyLine)) << *line;
  const auto port = static_cast<std::uint16_t>(std::stoi(match[1]));

  std::string text;
  for (int i = 1; i <= 40; ++i) text += fmt::format("This is sentence number {}, and it goes on a while. ", i);
  const std::string body = "{\"text\":\"" + text + "\"}";
  StalledClient client(port, fmt::format("POST /synthesize HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                         "Authorization: Bearer s3cret\r\nContent-Type: application/json\r\n"
                                         "Content-Length: {}\r\n\r\n{}",
                                         body.size(), body));
  ASSERT_TRUE(client.read_head()) << service.err();

  service.close_input();
  EXPECT_EQ(service.wait(kExitGuard), 0) << service.err();
  // The body was cut off: no last chunk.
  const std::string& reply = client.read_rest();
  std::string head = reply.substr(0, reply.find("\r\n\r\n"));
  std::ranges::transform(head, head.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_TRUE(head.starts_with("http/1.1 200")) << head;
  EXPECT_NE(head.find("transfer-encoding: chunked"), std::string::npos) << head;
  EXPECT_FALSE(reply.ends_with("\r\n0\r\n\r\n"));
}

// Started with a soft open-files limit of 256, the service raises it to the
// hard limit: 260 connections, each holding a half-open HTTP/2 stream, leave
// room for a new client, whose synthesis streams in full.
TEST_F(ServiceSlowTest, RaisesItsOpenFilesLimitAndServesBesideHalfOpenConnections) {
  constexpr rlim_t kSoft = 256;
  constexpr int kHalfOpen = 260;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 2 * kHalfOpen + 64)
    GTEST_SKIP() << "the hard open-files limit (" << own.rlim_max << ") leaves no room to raise";
  // The child inherits the limit it starts with; the test keeps its own.
  rlimit low = own;
  low.rlim_cur = kSoft;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  ChildProcess service(TAVI_VOICE_PROGRAM, {.args = {}, .env = env(), .input = ChildProcess::Input::Pipe});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  const auto line = service.wait_stdout_line(kStartGuard);
  ASSERT_TRUE(line) << "no ready line; stderr:\n" << service.err();
  std::smatch match;
  ASSERT_TRUE(std::regex_match(*line, match, kReadyLine)) << *line;
  const auto port = static_cast<std::uint16_t>(std::stoi(match[1]));
  // The log has a thread of its own: its line may come after the ready line.
  EXPECT_TRUE(service.wait_stderr("[tts] raised the open-files limit from 256 to ", kStartGuard)) << service.err();

  std::vector<std::unique_ptr<server::testing::H2Client>> half_open;
  for (int i = 0; i < kHalfOpen; ++i) {
    half_open.push_back(std::make_unique<server::testing::H2Client>(port));
    half_open.back()->open("POST", "/synthesize", {{"authorization", "Bearer s3cret"}});
    half_open.back()->run_until([] { return true; });  // sends the preface and the HEADERS
  }
  // Every one of them is being served at once: each has the service's SETTINGS
  // well before any of them reaches a deadline (the least is 20 s), after
  // which the service would make room by closing some.
  int served = 0;
  const auto guard = std::chrono::steady_clock::now() + 10s;
  for (auto& client : half_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(guard - std::chrono::steady_clock::now());
    served += client->run_until(
        [&] { return client->remote_setting(NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE) == 16384; }, std::max(left, 0ms));
  }
  EXPECT_EQ(served, kHalfOpen);

  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  for (const char* version : {"--http1.1", "--http2-prior-knowledge"}) {
    const auto spoken = run_curl({version, "--max-time", "60", "-H", bearer("s3cret"), "-H",
                                  "content-type: application/json", "--data-binary",
                                  R"({"text":"Hello there, this is a test."})", url + "/synthesize"});
    EXPECT_EQ(spoken.exit_code, 0) << version << " " << spoken.err;
    EXPECT_EQ(spoken.status, 200) << version;
    EXPECT_GT(spoken.body.size(), 0u) << version;
    EXPECT_EQ(spoken.body.size() % 2, 0u) << version;
    const auto health = run_curl({version, "--max-time", "60", "-H", bearer("s3cret"), url + "/health"});
    EXPECT_EQ(health.status, 200) << version << " " << health.err;
  }
}

// With no timer to be had (RLIMIT_SIGPENDING at 0, which the child
// inherits) the logger cannot cut its writes short, and the service still
// starts, serves, and ends with its input.
TEST_F(ServiceSlowTest, ServesWithNoTimerToBeHad) {
  std::optional<NoTimers> none(std::in_place);
  ChildProcess service(TAVI_VOICE_PROGRAM, {.args = {}, .env = env(), .input = ChildProcess::Input::Pipe});
  none.reset();
  const auto line = service.wait_stdout_line(kStartGuard);
  ASSERT_TRUE(line) << "no ready line; stderr:\n" << service.err();
  std::smatch match;
  ASSERT_TRUE(std::regex_match(*line, match, kReadyLine)) << *line;
  const std::string url = "http://127.0.0.1:" + std::string(match[1]);
  const auto spoken = run_curl({"--max-time", "60", "-H", bearer("s3cret"), "-H", "content-type: application/json",
                                "--data-binary", R"({"text":"Hello there."})", url + "/synthesize"});
  EXPECT_EQ(spoken.status, 200) << spoken.err;
  EXPECT_GT(spoken.body.size(), 0u);
  service.close_input();
  EXPECT_EQ(service.wait(kExitGuard), 0) << service.err();
  EXPECT_EQ(service.err().find("panicked"), std::string::npos) << service.err();
}

TEST_F(ServiceSlowTest, TheReadyLineComesBeforeListeningOn) {
  // One pipe for both streams keeps their order.
  ChildProcess child(TAVI_VOICE_PROGRAM,
                     {.args = {}, .env = env(), .input = ChildProcess::Input::Pipe, .merge_stderr = true});
  ASSERT_TRUE(child.wait_stdout("[tts] listening on 127.0.0.1:", kStartGuard)) << child.out();
  const std::string out = child.out();
  const std::size_t ready = out.find("{\"port\":");
  ASSERT_NE(ready, std::string::npos) << out;
  EXPECT_LT(ready, out.find("[tts] listening on")) << out;
  // The warm-up ran. Its log lines may land after the ready line: the logger
  // writes from a thread of its own, and the ready line is written directly.
  EXPECT_NE(out.find("[tts] Generated:"), std::string::npos) << out;
}

TEST_F(ServiceSlowTest, WithoutInputItExitsRightAfterTheReadyLine) {
  for (auto input : {ChildProcess::Input::DevNull, ChildProcess::Input::Closed}) {
    ChildProcess child(TAVI_VOICE_PROGRAM, {.args = {}, .env = env(), .input = input});
    EXPECT_EQ(child.wait(kStartGuard), 0) << child.err();
    EXPECT_TRUE(std::regex_match(child.out(), kReadyLine)) << child.out() << "\nstderr:\n" << child.err();
    EXPECT_NE(child.err().find("[tts] listening on 127.0.0.1:"), std::string::npos) << child.err();
  }
}

TEST_F(ServiceSlowTest, AMissingDefaultVoiceFailsTheWarmUp) {
  const std::string voice = "hugo";
  const std::string asset = model::predefined_voice_asset_path(kLanguage, voice);
  fs::remove(file_of(asset));
  auto environment = env();
  environment["TAVI_TTS_DEFAULT_VOICE"] = voice;
  ChildProcess child(TAVI_VOICE_PROGRAM, {.args = {}, .env = environment, .input = ChildProcess::Input::Pipe});
  EXPECT_EQ(child.wait(kStartGuard), 1) << child.err();
  EXPECT_EQ(child.out(), "");
  const std::string err = child.err();
  const std::string failure = "[tts] warming up: cannot download " + asset;
  EXPECT_NE(err.find(failure), std::string::npos) << err;
  EXPECT_EQ(err.find("listening on"), std::string::npos) << err;
}

}  // namespace
}  // namespace tavi_voice::test

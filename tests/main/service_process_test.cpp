// The real program with a stand-in model on a stand-in hub: warm-up, the
// ready line, and the ends that standard input decides.
#include <chrono>
#include <filesystem>
#include <list>
#include <map>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "src/model/voice_catalog.h"
#include "tests/support/child_process.h"
#include "tests/support/curl_client.h"
#include "tests/support/fake_hub.h"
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
  // The log line comes after the ready line, and after the warm-up's work.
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

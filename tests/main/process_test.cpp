// The real program as a host starts it: environment in, exit code, standard
// output and standard error out.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace tavi_voice::test {
namespace {

using namespace std::chrono_literals;

// Hang guard only: every case here ends long before it.
constexpr auto kExitGuard = 30s;

// An environment that reaches nothing of the machine's own: a temporary HOME
// and HF_HOME, a hub endpoint where nothing listens, one compute thread.
std::map<std::string, std::string> isolated_env(const TempDir& dir) {
  std::filesystem::create_directories(dir.path() / "home");
  std::filesystem::create_directories(dir.path() / "hf_home");
  return {
      {"HOME", (dir.path() / "home").string()},
      {"HF_HOME", (dir.path() / "hf_home").string()},
      {"HF_ENDPOINT", "http://127.0.0.1:9"},
      {"OPENBLAS_NUM_THREADS", "1"},
  };
}

struct Outcome {
  int code = -1;
  std::string out, err;
};

Outcome run_program(std::map<std::string, std::string> env, ChildProcess::Input input = ChildProcess::Input::Pipe) {
  ChildProcess child(TAVI_VOICE_PROGRAM, {.args = {}, .env = std::move(env), .input = input});
  const auto code = child.wait(kExitGuard);
  EXPECT_TRUE(code.has_value()) << "still running; stderr so far:\n" << child.err();
  return {code.value_or(-1), child.out(), child.err()};
}

TEST(Process, WithoutATokenExitsTwoAndReadsNothingElse) {
  struct Case {
    const char* name;
    std::optional<std::string> token;
    ChildProcess::Input input = ChildProcess::Input::Pipe;
  } cases[] = {
      {"unset", std::nullopt},
      {"empty", ""},
      {"not UTF-8", "tok\xFF"},
      {"unset, standard input closed", std::nullopt, ChildProcess::Input::Closed},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto env = isolated_env(dir);
    if (c.token) env["TAVI_TTS_TOKEN"] = *c.token;
    // An unknown language and voice would fail later: they are never read.
    env["TAVI_TTS_LANGUAGE"] = "klingon";
    env["TAVI_TTS_DEFAULT_VOICE"] = "nobody";
    const Outcome o = run_program(env, c.input);
    EXPECT_EQ(o.code, 2) << c.name;
    EXPECT_EQ(o.out, "") << c.name;
    EXPECT_EQ(o.err, "[tts] TAVI_TTS_TOKEN is required\n") << c.name;
  }
}

TEST(Process, StartUpFailuresExitOneWithTheirMessage) {
  const std::string languages = "Available languages: [\"english\", \"english_18m_2026-10\"]";
  struct Case {
    const char* name;
    std::optional<std::string> language, voice;
    std::string err;  // the whole of standard error
  } cases[] = {
      {"default voice in another letter case", std::nullopt, "Eleanor",
       "[tts] loading Corvel TTS (english_18m_2026-10, voice Eleanor)\n"
       "[tts] unknown default voice \"Eleanor\"\n"},
      {"empty default voice", "english", "",
       "[tts] loading Corvel TTS (english, voice )\n"
       "[tts] unknown default voice \"\"\n"},
      {"language not UTF-8 counts as unset", "engl\xFF", "Eleanor",
       "[tts] loading Corvel TTS (english_18m_2026-10, voice Eleanor)\n"
       "[tts] unknown default voice \"Eleanor\"\n"},
      {"unknown language", "klingon", std::nullopt,
       "[tts] loading Corvel TTS (klingon, voice eleanor)\n"
       "[tts] Config file not found: corvel_tts/config/klingon.yaml. Did you make a typo? " +
           languages + "\n"},
      {"language with a capital", "English", "hugo",
       "[tts] loading Corvel TTS (English, voice hugo)\n"
       "[tts] Config file not found: corvel_tts/config/English.yaml. Did you make a typo? " +
           languages + "\n"},
      {"empty language", "", std::nullopt,
       "[tts] loading Corvel TTS (, voice eleanor)\n"
       "[tts] Config file not found: corvel_tts/config/.yaml. Did you make a typo? " + languages + "\n"},
      {"voice not UTF-8 counts as unset", "", "\xC3",
       "[tts] loading Corvel TTS (, voice eleanor)\n"
       "[tts] Config file not found: corvel_tts/config/.yaml. Did you make a typo? " + languages + "\n"},
      // Control characters stay inside their record: the cause is still the
      // last line, and every line is the service's.
      {"language with a line break", "a\nb", std::nullopt,
       "[tts] loading Corvel TTS (a\\nb, voice eleanor)\n"
       "[tts] Config file not found: corvel_tts/config/a\\nb.yaml. Did you make a typo? " + languages + "\n"},
      {"default voice with a line break and an escape", "english", "x\r\ny\x1b[2J",
       "[tts] loading Corvel TTS (english, voice x\\r\\ny\\u{1b}[2J)\n"
       "[tts] unknown default voice \"x\\r\\ny\\u{1b}[2J\"\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto env = isolated_env(dir);
    env["TAVI_TTS_TOKEN"] = "s3cret";
    if (c.language) env["TAVI_TTS_LANGUAGE"] = *c.language;
    if (c.voice) env["TAVI_TTS_DEFAULT_VOICE"] = *c.voice;
    const Outcome o = run_program(env);
    EXPECT_EQ(o.code, 1) << c.name;
    EXPECT_EQ(o.out, "") << c.name;
    EXPECT_EQ(o.err, c.err) << c.name;
  }
}

}  // namespace
}  // namespace tavi_voice::test

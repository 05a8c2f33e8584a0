// The real program as a host starts it: environment in, exit code, standard
// output and standard error out.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/no_timers.h"
#include "tests/support/stalled_reader.h"
#include "tests/support/temp_dir.h"

namespace tavi_voice::test {
namespace {

using namespace std::chrono_literals;

// Hang guard only. The sanitizer build starts and exits in 0.7 s on an idle
// machine, but took up to 39 s beside a full test run at a load of 54 on 8
// processors: the guard lies three times beyond that. Each case is a test of
// its own, so that ctest's limit holds each start, not a row of them.
constexpr auto kExitGuard = 120s;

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

// The program in an isolated environment with `settings`, those unset left
// out.
Outcome run_with(std::initializer_list<std::pair<const char*, std::optional<std::string>>> settings,
                 ChildProcess::Input input = ChildProcess::Input::Pipe) {
  TempDir dir;
  auto env = isolated_env(dir);
  for (const auto& [name, value] : settings) {
    if (value) env[name] = *value;
  }
  return run_program(std::move(env), input);
}

// A parameterized test's name: its case's.
template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

struct NoTokenCase {
  const char* name;
  std::optional<std::string> token;
  ChildProcess::Input input = ChildProcess::Input::Pipe;
};

void PrintTo(const NoTokenCase& c, std::ostream* os) { *os << c.name; }

class WithoutAToken : public ::testing::TestWithParam<NoTokenCase> {};

TEST_P(WithoutAToken, ExitsTwoAndReadsNothingElse) {
  const NoTokenCase& c = GetParam();
  // An unknown language and voice would fail later: they are never read.
  const Outcome o = run_with(
      {{"TAVI_TTS_TOKEN", c.token}, {"TAVI_TTS_LANGUAGE", "klingon"}, {"TAVI_TTS_DEFAULT_VOICE", "nobody"}}, c.input);
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "[tts] TAVI_TTS_TOKEN is required\n");
}

INSTANTIATE_TEST_SUITE_P(Process, WithoutAToken,
                         ::testing::Values(NoTokenCase{"unset", std::nullopt}, NoTokenCase{"empty", ""},
                                           NoTokenCase{"not_utf8", "tok\xFF"},
                                           NoTokenCase{"unset_input_closed", std::nullopt,
                                                       ChildProcess::Input::Closed}),
                         case_name<NoTokenCase>);

struct StartUpCase {
  const char* name;
  std::optional<std::string> language, voice;
  std::string err;  // the whole of standard error
};

void PrintTo(const StartUpCase& c, std::ostream* os) { *os << c.name; }

class StartUpFailure : public ::testing::TestWithParam<StartUpCase> {};

TEST_P(StartUpFailure, ExitsOneWithItsMessage) {
  const StartUpCase& c = GetParam();
  const Outcome o =
      run_with({{"TAVI_TTS_TOKEN", "s3cret"}, {"TAVI_TTS_LANGUAGE", c.language}, {"TAVI_TTS_DEFAULT_VOICE", c.voice}});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, c.err) << "the cause must reach standard error before the exit";
}

const std::string kLanguages = "Available languages: [\"english\", \"english_18m_2026-10\"]";

INSTANTIATE_TEST_SUITE_P(
    Process, StartUpFailure,
    ::testing::Values(
        StartUpCase{"default_voice_in_another_letter_case", std::nullopt, "Eleanor",
                    "[tts] loading Corvel TTS (english_18m_2026-10, voice Eleanor)\n"
                    "[tts] unknown default voice \"Eleanor\"\n"},
        StartUpCase{"empty_default_voice", "english", "",
                    "[tts] loading Corvel TTS (english, voice )\n"
                    "[tts] unknown default voice \"\"\n"},
        StartUpCase{"language_not_utf8_counts_as_unset", "engl\xFF", "Eleanor",
                    "[tts] loading Corvel TTS (english_18m_2026-10, voice Eleanor)\n"
                    "[tts] unknown default voice \"Eleanor\"\n"},
        StartUpCase{"unknown_language", "klingon", std::nullopt,
                    "[tts] loading Corvel TTS (klingon, voice eleanor)\n"
                    "[tts] Config file not found: corvel_tts/config/klingon.yaml. Did you make a typo? " +
                        kLanguages + "\n"},
        StartUpCase{"language_with_a_capital", "English", "hugo",
                    "[tts] loading Corvel TTS (English, voice hugo)\n"
                    "[tts] Config file not found: corvel_tts/config/English.yaml. Did you make a typo? " +
                        kLanguages + "\n"},
        StartUpCase{"empty_language", "", std::nullopt,
                    "[tts] loading Corvel TTS (, voice eleanor)\n"
                    "[tts] Config file not found: corvel_tts/config/.yaml. Did you make a typo? " + kLanguages +
                        "\n"},
        StartUpCase{"voice_not_utf8_counts_as_unset", "", "\xC3",
                    "[tts] loading Corvel TTS (, voice eleanor)\n"
                    "[tts] Config file not found: corvel_tts/config/.yaml. Did you make a typo? " + kLanguages +
                        "\n"},
        // Control characters stay inside their record: the cause is still the
        // last line, and every line is the service's.
        StartUpCase{"language_with_a_line_break", "a\nb", std::nullopt,
                    "[tts] loading Corvel TTS (a\\nb, voice eleanor)\n"
                    "[tts] Config file not found: corvel_tts/config/a\\nb.yaml. Did you make a typo? " +
                        kLanguages + "\n"},
        StartUpCase{"default_voice_with_a_line_break_and_an_escape", "english", "x\r\ny\x1b[2J",
                    "[tts] loading Corvel TTS (english, voice x\\r\\ny\\u{1b}[2J)\n"
                    "[tts] unknown default voice \"x\\r\\ny\\u{1b}[2J\"\n"}),
    case_name<StartUpCase>);

// A host whose terminal stopped taking standard error with a little room
// left, and a cause longer than that room: the failed start still exits, and
// what the terminal took is where the log begins; also when the process can
// have no timer to cut a write short (RLIMIT_SIGPENDING at 0, which the
// child inherits).
void fail_on_a_stalled_terminal(bool timers) {
  StalledReader tty(StalledReader::Kind::Terminal, 1024);
  const std::string voice(8000, 'v');
  TempDir dir;
  auto env = isolated_env(dir);
  env["TAVI_TTS_TOKEN"] = "s3cret";
  env["TAVI_TTS_DEFAULT_VOICE"] = voice;
  std::optional<NoTimers> none;
  if (!timers) none.emplace();
  ChildProcess child(TAVI_VOICE_PROGRAM, {.args = {}, .env = std::move(env), .stderr_fd = tty.fd()});
  none.reset();
  const auto code = child.wait(kExitGuard);
  ASSERT_TRUE(code.has_value()) << "still running: the exit waits for the terminal";
  EXPECT_EQ(*code, 1);
  const std::string log = "[tts] loading Corvel TTS (english_18m_2026-10, voice " + voice +
                          ")\n[tts] unknown default voice \"" + voice + "\"\n";
  const std::string taken = tty.what_arrived();
  EXPECT_TRUE(log.starts_with(taken)) << "not where the log begins: " << taken.substr(0, 80);
}

TEST(Process, AStartUpFailureOnAStalledTerminalStillExits) { fail_on_a_stalled_terminal(true); }

TEST(Process, AStartUpFailureOnAStalledTerminalWithNoTimerToBeHadStillExits) { fail_on_a_stalled_terminal(false); }

// A logger with no timer to cut its writes short is no reason to refuse to
// run: the cause of a failed start still reaches standard error whole.
TEST(Process, WithNoTimerToBeHadAStartUpFailureStillSaysWhy) {
  TempDir dir;
  auto env = isolated_env(dir);
  env["TAVI_TTS_TOKEN"] = "s3cret";
  env["TAVI_TTS_DEFAULT_VOICE"] = "Eleanor";
  std::optional<NoTimers> none(std::in_place);
  ChildProcess child(TAVI_VOICE_PROGRAM, {.args = {}, .env = std::move(env)});
  none.reset();
  EXPECT_EQ(child.wait(kExitGuard), 1) << child.err();
  EXPECT_EQ(child.err(),
            "[tts] loading Corvel TTS (english_18m_2026-10, voice Eleanor)\n"
            "[tts] unknown default voice \"Eleanor\"\n");
}

}  // namespace
}  // namespace tavi_voice::test

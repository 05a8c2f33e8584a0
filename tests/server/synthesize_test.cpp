// POST /synthesize end to end through curl, with a fake engine driven by the
// test: what is spoken with which voice, supersession, failures before and
// after the 200 head, and listeners that leave or stop reading.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "tests/server/h2_client.h"
#include "tests/server/synthesis_fixture.h"
#include "tests/support/hang_guard.h"

namespace tavi_voice::server {
namespace {

namespace fs = std::filesystem;
using model::VoiceRequest;
using testing::Counter;
using testing::error_body;
using testing::Gate;
using testing::pcm;
using testing::Protocol;

using Script = test::FakeEngine::SynthesisScript;

const std::vector<float> kBlockA = {0.5f, -0.5f};
const std::vector<std::vector<float>> kFull = {{0.25f}, {1.0f, -1.0f, 0.0f}, {0.125f}};
const std::pair<std::string, std::string> kH2Auth = {"authorization", "Bearer " + std::string(test::kTestToken)};

// Speaks kFull, whatever the text.
Result<void> speak_in_full(const model::AudioCallback& on_audio) {
  for (const auto& block : kFull) TRY(on_audio(block));
  return {};
}

std::string request(std::string_view text) { return json::write(json::Value{{"text", text}}); }

// Waits until `flag` is set: a job superseded or cancelled (false: never).
bool until_set(const model::CancelFlag& flag) {
  return test::wait_until([&] { return flag->load(); }, "a job's cancel flag");
}

bool has_line(const std::vector<std::string>& lines, const std::string& pattern) {
  const std::regex re(pattern);
  return std::ranges::any_of(lines, [&](const std::string& l) { return std::regex_match(l, re); });
}

class Synthesize : public ::testing::TestWithParam<Protocol>, protected testing::SynthesisFixture {
 protected:
  test::CurlResult synthesize(const std::string& body, std::vector<std::string> extra = {}) {
    return post(GetParam(), "/synthesize", body, std::move(extra));
  }
};

TEST_P(Synthesize, SpeaksTheRequestsTextWithItsVoiceOrRefusesIt) {
  engine_.set_blocks(kFull);
  const std::string voice_file = dir_.file("mine.safetensors");
  std::ofstream(voice_file) << "not read here";
  fs::create_directory(dir_.file("folder.safetensors"));

  // 4001 characters of 1 to 4 bytes each, inside white space that is not ASCII.
  const std::string widths[] = {"a", "\u00e9", "\u20ac", "\U0001F600"};
  std::string long_text;
  for (int i = 0; i < 4001; ++i) long_text += widths[i % 4];
  const std::string first_4000 = long_text.substr(0, long_text.size() - 1);  // the last one is "a"

  struct Case {
    const char* name;
    json::Value body;
    std::optional<std::string> text;  // spoken; nothing: refused with `refusal`
    std::optional<VoiceRequest> voice;
    std::string refusal;
  };
  const VoiceRequest dflt = VoiceRequest::Default{};
  const Case cases[] = {
      {"4001 characters", {{"text", "\u3000\u00a0 " + long_text + "\n\t\u2029"}}, first_4000, dflt, ""},
      {"a number", {{"text", 42}}, "42", dflt, ""},
      {"an array", {{"text", {1, 2}}}, "[1,2]", dflt, ""},
      {"a boolean", {{"text", true}}, "true", dflt, ""},
      {"an object", {{"text", {{"b", 1}, {"a", "x \"y\""}}}}, R"({"a":"x \"y\"","b":1})", dflt, ""},
      {"white space around", {{"text", "  hi there \r\n"}}, "hi there", dflt, ""},
      {"no text", json::Value::object(), std::nullopt, std::nullopt, "empty text"},
      {"null", {{"text", nullptr}}, std::nullopt, std::nullopt, "empty text"},
      {"only white space", {{"text", " \u3000\u2028\u00a0 "}}, std::nullopt, std::nullopt, "empty text"},
      {"the text before the voice", {{"text", ""}, {"voice", "nobody"}, {"voicePath", "x.txt"}}, std::nullopt,
       std::nullopt, "empty text"},
      {"voicePath null, an unknown voice", {{"text", "hi"}, {"voicePath", nullptr}, {"voice", "nobody"}},
       std::nullopt, std::nullopt, "unknown voice 'nobody'"},
      {"a named voice", {{"text", "hi"}, {"voice", "alba"}}, "hi", VoiceRequest::Named{"alba"}, ""},
      {"a name in another case", {{"text", "hi"}, {"voice", "Alba"}}, std::nullopt, std::nullopt,
       "unknown voice 'Alba'"},
      {"a name with a blank", {{"text", "hi"}, {"voice", "alba "}}, std::nullopt, std::nullopt,
       "unknown voice 'alba '"},
      {"voice 7", {{"text", "hi"}, {"voice", 7}}, "hi", dflt, ""},
      {"voice empty", {{"text", "hi"}, {"voice", ""}}, "hi", dflt, ""},
      {"voice null", {{"text", "hi"}, {"voice", nullptr}}, "hi", dflt, ""},
      {"a voice file beats a bad voice", {{"text", "hi"}, {"voicePath", voice_file}, {"voice", "nobody"}}, "hi",
       VoiceRequest::Path{voice_file}, ""},
      {"a voice file of another kind", {{"text", "hi"}, {"voicePath", dir_.file("mine.wav")}}, std::nullopt,
       std::nullopt, "expected a .safetensors path"},
      {"a number as voicePath", {{"text", "hi"}, {"voicePath", 7}}, std::nullopt, std::nullopt,
       "expected a .safetensors path"},
      {"a folder as voice file", {{"text", "hi"}, {"voicePath", dir_.file("folder.safetensors")}}, std::nullopt,
       std::nullopt, "unknown voice file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t spoken_before = engine_.texts().size();
    auto r = synthesize(json::write(c.body));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    if (!c.text) {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, error_body("bad_request", c.refusal));
      EXPECT_EQ(engine_.texts().size(), spoken_before);
      continue;
    }
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/octet-stream");
    EXPECT_EQ(r.header("x-sample-rate"), "24000");
    EXPECT_EQ(r.header("content-length"), std::nullopt);
    EXPECT_EQ(r.body, pcm(kFull));
    ASSERT_EQ(engine_.texts().size(), spoken_before + 1);
    EXPECT_EQ(engine_.texts().back(), *c.text);
    EXPECT_TRUE(engine_.voice_requests().back() == *c.voice);
  }
  EXPECT_TRUE(logged(log::Level::Warn).empty());
}

TEST_P(Synthesize, ANewerRequestEndsTheStreamingOneCompleteAndStreamsInFull) {
  // However the cancelled synthesis returns, its body ends as complete and
  // nothing is logged.
  for (bool fails_when_cancelled : {false, true}) {
    SCOPED_TRACE(fails_when_cancelled ? "returns an error" : "returns success");
    Gate& a_speaking = gate();
    // By value: the script outlives this round of the loop.
    engine_.set_synthesis([&a_speaking, fails_when_cancelled](std::string_view text, const model::CancelFlag& cancel,
                                                               const model::AudioCallback& on_audio) -> Result<void> {
      if (text != "first") return speak_in_full(on_audio);
      TRY(on_audio(kBlockA));
      a_speaking.open();
      until_set(cancel);  // as the engine stops at its next check
      if (fails_when_cancelled) return fail("stopped inside a chunk");
      return {};
    });
    auto a = std::async(std::launch::async, [&] { return synthesize(request("first")); });
    ASSERT_TRUE(a_speaking.wait());
    auto b = synthesize(request("second"));
    ASSERT_TRUE(test::ready(a, "the first reply"));
    auto first = a.get();
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, pcm({kBlockA}));
    ASSERT_EQ(b.exit_code, 0) << b.err;
    EXPECT_EQ(b.status, 200);
    EXPECT_EQ(b.body, pcm(kFull));
  }
  EXPECT_TRUE(logged(log::Level::Warn).empty());
  EXPECT_TRUE(logged(log::Level::Error).empty());
}

TEST_P(Synthesize, OfTwoRequestsWaitingBehindAStreamingOneTheOlderIsSuperseded) {
  Gate& a_speaking = gate();
  Gate& release_a = gate();
  std::promise<model::CancelFlag> a_flag;
  engine_.set_synthesis([&](std::string_view text, const model::CancelFlag& cancel,
                            const model::AudioCallback& on_audio) -> Result<void> {
    if (text != "first") return speak_in_full(on_audio);
    TRY(on_audio(kBlockA));
    a_flag.set_value(cancel);
    a_speaking.open();
    release_a.wait();  // holds the generation lock, deaf to its flag, until released
    return {};
  });
  auto latest_flag = [&] {
    std::lock_guard lock(server_.app()->latest_job.mutex);
    return server_.app()->latest_job.job->flag();
  };

  auto a = std::async(std::launch::async, [&] { return synthesize(request("first")); });
  ASSERT_TRUE(a_speaking.wait());
  auto b = std::async(std::launch::async, [&] { return synthesize(request("second")); });
  ASSERT_TRUE(until_set(a_flag.get_future().get()));  // B has registered
  const model::CancelFlag b_flag = latest_flag();
  auto c = std::async(std::launch::async, [&] { return synthesize(request("third")); });
  ASSERT_TRUE(until_set(b_flag));  // C has registered after B

  // B, superseded while it waits, answers at once: A still holds the lock.
  ASSERT_TRUE(test::ready(b, "the second reply"));
  auto second = b.get();
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, error_body("superseded"));

  release_a.open();
  ASSERT_TRUE(test::ready(a, "the first reply") && test::ready(c, "the third reply"));
  auto first = a.get(), third = c.get();
  for (const auto* r : {&first, &third}) ASSERT_EQ(r->exit_code, 0) << r->err;
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, pcm({kBlockA}));
  EXPECT_EQ(third.status, 200);
  EXPECT_EQ(third.body, pcm(kFull));
  EXPECT_EQ(engine_.texts(), (std::vector<std::string>{"first", "third"}));
  EXPECT_TRUE(logged(log::Level::Warn).empty());
}

TEST_P(Synthesize, OfTwoRequestsSentAFewMillisecondsApartTheLaterOneStreams) {
  // "first" speaks one block and then until it is cancelled.
  engine_.set_synthesis([](std::string_view text, const model::CancelFlag& cancel,
                           const model::AudioCallback& on_audio) -> Result<void> {
    if (text != "first") return speak_in_full(on_audio);
    TRY(on_audio(kBlockA));
    until_set(cancel);
    return {};
  });
  // Should the older request win after all, it would speak for good: the
  // test ends it once it has the newer one's answer.
  auto end_the_latest = [&] {
    std::optional<JobCancel> latest;
    {
      std::lock_guard lock(server_.app()->latest_job.mutex);
      latest = server_.app()->latest_job.job;
    }
    latest->cancel();
  };
  const auto gap = std::chrono::milliseconds(5);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int older_status = 0, newer_status = 0;
    std::string older_body, newer_body;
    bool older_cut = false;
    if (GetParam().name == std::string_view("h2c")) {
      // One connection: the server reads the two requests in the order sent.
      testing::H2Client client(server_.port());
      const auto older = client.request("POST", "/synthesize", {kH2Auth}, request("first"));
      client.run_until([] { return true; });  // sends it
      std::this_thread::sleep_for(gap);
      const auto newer = client.request("POST", "/synthesize", {kH2Auth}, request("second"));
      ASSERT_TRUE(client.run_until([&] { return client.responses[newer].closed; }, std::chrono::seconds(60)));
      end_the_latest();
      ASSERT_TRUE(client.finish(older));
      older_status = client.responses[older].status;
      older_body = client.responses[older].body;
      older_cut = client.responses[older].error_code != 0;
      newer_status = client.responses[newer].status;
      newer_body = client.responses[newer].body;
    } else {
      // Two connections, which the server's threads may take in either order
      // on a busy machine: the newer request goes once the older one has
      // registered (the one HTTP/2 connection above has no such doubt).
      const auto latest = [&]() -> model::CancelFlag {
        std::lock_guard lock(server_.app()->latest_job.mutex);
        auto& job = server_.app()->latest_job.job;
        return job ? job->flag() : nullptr;
      };
      const model::CancelFlag before = latest();
      testing::RawHttpClient older(server_.port()), newer(server_.port());
      older.post("/synthesize", request("first"), true);
      ASSERT_TRUE(test::wait_until([&] { return latest() != before; }, "the older request registering"));
      std::this_thread::sleep_for(gap);
      newer.post("/synthesize", request("second"), true);
      const auto n = testing::parse_http1_reply(newer.read_to_end());
      end_the_latest();
      const auto o = testing::parse_http1_reply(older.read_to_end());
      older_status = o.status;
      older_body = o.body;
      older_cut = !o.complete;
      newer_status = n.status;
      newer_body = n.body;
    }
    EXPECT_EQ(newer_status, 200);
    EXPECT_EQ(newer_body, pcm(kFull));
    // The older one: 409 before its head, or its stream cut short after go.
    if (older_status == 409) {
      EXPECT_EQ(older_body, error_body("superseded"));
    } else {
      EXPECT_EQ(older_status, 200);
      EXPECT_EQ(older_body, pcm({kBlockA}));
      EXPECT_FALSE(older_cut);
    }
    ASSERT_TRUE(wait_for_jobs());
  }
  EXPECT_TRUE(logged(log::Level::Warn).empty());
}

TEST_P(Synthesize, AVoiceThatFailsToLoadAnswers500WithItsChain) {
  // The chain quotes a path the client chose: its line breaks stay out of
  // the log's line structure but reach the client as they are.
  engine_.set_voice_error(Error("no layer 3").context("cannot read /tmp/a\r\nforged.safetensors"));
  auto r = synthesize(request("hi"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, error_body("voice_failed", "cannot read /tmp/a\r\nforged.safetensors: no layer 3"));
  EXPECT_EQ(logged(log::Level::Warn),
            (std::vector<std::string>{"voice failed to load: cannot read /tmp/a\\r\\nforged.safetensors: no layer 3"}));
  EXPECT_TRUE(engine_.texts().empty());
}

TEST_P(Synthesize, AJobThatBreaksBeforeGoAnswers500AndLeavesBothLocksFree) {
  std::atomic<bool> broken{true};
  engine_.use_voice_cache([&](const VoiceRequest&) -> Result<model::VoiceState> {
    if (broken.exchange(false)) panic("index 9 out of range");
    return model::VoiceState{};
  });
  engine_.set_blocks(kFull);
  auto r = synthesize(request("hi"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, error_body("internal", "the voice stopped before speaking"));

  auto next = synthesize(request("again"));
  ASSERT_EQ(next.exit_code, 0) << next.err;
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, pcm(kFull));
  const auto errors = logged(log::Level::Error);
  EXPECT_TRUE(has_line(errors, "request failed: the voice stopped before speaking"));
  EXPECT_TRUE(has_line(errors, R"(task \d+ panicked with message "index 9 out of range")"));
}

// What a listener saw of a body that was cut short.
struct CutReply {
  int status = 0;
  std::string body;
  bool cut = false;  // the body ended as the protocol ends a failed one
};

TEST_P(Synthesize, AFailureAfterTheHeadCutsTheBodyShort) {
  struct Case {
    const char* name;
    Script script;
    std::vector<std::string> warnings;
    std::string error_pattern;  // empty: no error line
  };
  const Case cases[] = {
      {"an engine error",
       [](std::string_view, const model::CancelFlag&, const model::AudioCallback& on_audio) -> Result<void> {
         TRY(on_audio(kBlockA));
         return fail(Error("the decoder panicked").context("chunk 2"));
       },
       {"speech failed: chunk 2: the decoder panicked"},
       ""},
      {"an exception",
       [](std::string_view, const model::CancelFlag&, const model::AudioCallback& on_audio) -> Result<void> {
         TRY(on_audio(kBlockA));
         panic("frame 4 of 3");
       },
       {},
       R"(task \d+ panicked with message "frame 4 of 3")"},
  };
  // curl may drop the head of an HTTP/2 stream that is reset in the same read
  // as its HEADERS, so HTTP/2 is read frame by frame.
  const auto speak = [&]() -> CutReply {
    if (GetParam().name == std::string_view("h2c")) {
      testing::H2Client client(server_.port());
      const auto id = client.request("POST", "/synthesize", {kH2Auth}, request("hi"));
      if (!client.finish(id)) return {};
      const auto& r = client.responses[id];
      return {r.status, r.body, r.error_code == NGHTTP2_INTERNAL_ERROR};
    }
    auto r = synthesize(request("hi"));
    return {r.status, r.body, r.exit_code == 18};  // closed without the last chunk
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CaptureLogger logs;
    engine_.set_synthesis(c.script);
    const CutReply r = speak();
    EXPECT_TRUE(r.cut);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, pcm({kBlockA}));  // what was spoken before the failure
    // Let the job finish its logging.
    ASSERT_TRUE(wait_for_jobs());
    EXPECT_EQ(logs.messages(log::Level::Warn), c.warnings);
    const auto errors = logs.messages(log::Level::Error);
    if (c.error_pattern.empty()) {
      EXPECT_TRUE(errors.empty());
    } else {
      EXPECT_EQ(errors.size(), 1u);
      EXPECT_TRUE(has_line(errors, c.error_pattern));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, Synthesize, ::testing::Values(testing::kHttp1, testing::kH2c),
                         testing::protocol_name);

// Speaks kFull for any text but "first", which it speaks in blocks of 4800
// samples until it is stopped; `ended` tells how it stopped (with ", flag set"
// after a failed send when `tell_flag` and the cancel flag is set), and
// `attempts`, if given, counts its sends.
Script speak_first_until_stopped(std::promise<std::string>& ended, bool tell_flag, Counter* attempts = nullptr) {
  return [&ended, tell_flag, attempts](std::string_view text, const model::CancelFlag& cancel,
                                       const model::AudioCallback& on_audio) -> Result<void> {
    if (text != "first") return speak_in_full(on_audio);
    const std::vector<float> block(4800, 0.25f);
    for (;;) {
      if (cancel->load()) {
        ended.set_value("stopped at a check");
        return {};
      }
      if (attempts) attempts->add();
      if (auto r = on_audio(block); !r) {
        ended.set_value(r.error().to_string() + (tell_flag && cancel->load() ? ", flag set" : ""));
        return r;
      }
    }
  };
}

// Jobs caught before go: the voice "slow.safetensors" loads only once the
// test lets it. `held()` opens when a job has reached the point the test
// holds it at (the slow voice's loader, or a script), `release()` lets it go
// on; next_round() gives both anew.
class SynthesizeBeforeGo : public Synthesize {
 protected:
  SynthesizeBeforeGo() {
    std::ofstream(slow_voice_) << "read by the loader below";
    engine_.use_voice_cache([this](const VoiceRequest& request) -> Result<model::VoiceState> {
      const auto* file = std::get_if<VoiceRequest::Path>(&request.value);
      if (file != nullptr && file->path == slow_voice_) hold();
      return model::VoiceState{};
    });
  }
  // The loader above uses this fixture's gates: its jobs end before they go.
  ~SynthesizeBeforeGo() override { finish_jobs(); }

  // Between rounds, once no job is left.
  bool next_round() {
    if (!wait_for_jobs()) return false;
    held_ = &gate();
    release_ = &gate();
    return true;
  }
  void hold() {
    held_.load()->open();
    release_.load()->wait();
  }
  Gate& held() { return *held_.load(); }
  Gate& release() { return *release_.load(); }

  std::string request_with_slow_voice(std::string_view text) {
    return json::write(json::Value{{"text", text}, {"voicePath", slow_voice_}});
  }

  model::CancelFlag latest_flag() {
    std::lock_guard lock(server_.app()->latest_job.mutex);
    return server_.app()->latest_job.job->flag();
  }

 private:
  const std::string slow_voice_ = dir_.file("slow.safetensors");
  // Atomic: a job reaches them through the client and the server's sockets,
  // an order the thread checker cannot see.
  std::atomic<Gate*> held_{&gate()};
  std::atomic<Gate*> release_{&gate()};
};

TEST_P(SynthesizeBeforeGo, AJobSupersededWhileItsVoiceLoadsAnswers200WithAnEmptyBody) {
  // As the engine does, a synthesis whose flag is already set speaks nothing.
  engine_.set_synthesis([](std::string_view, const model::CancelFlag& cancel,
                           const model::AudioCallback& on_audio) -> Result<void> {
    if (cancel->load()) return {};
    return speak_in_full(on_audio);
  });
  auto a = std::async(std::launch::async, [&] { return synthesize(request_with_slow_voice("first")); });
  ASSERT_TRUE(held().wait());  // A holds the generation lock, past its own check
  const model::CancelFlag a_flag = latest_flag();
  auto b = std::async(std::launch::async, [&] { return synthesize(request("second")); });
  ASSERT_TRUE(until_set(a_flag));  // B has registered
  release().open();

  ASSERT_TRUE(test::ready(a, "the first reply") && test::ready(b, "the second reply"));
  auto first = a.get(), second = b.get();
  for (const auto* r : {&first, &second}) ASSERT_EQ(r->exit_code, 0) << r->err;
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header("content-type"), "application/octet-stream");
  EXPECT_EQ(first.body, "");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, pcm(kFull));
  EXPECT_EQ(engine_.texts(), (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(logged(log::Level::Warn).empty());
  EXPECT_TRUE(logged(log::Level::Error).empty());
}

TEST_P(SynthesizeBeforeGo, AJobWhoseClientLeftBeforeGoEndsQuietlyAndFreesTheLock) {
  // "held" keeps the generation lock until released; "first", the request
  // whose client leaves, speaks until it is stopped and tells how.
  std::promise<std::string> gone_ended;
  engine_.set_synthesis([this, speak = speak_first_until_stopped(gone_ended, true)](
                            std::string_view text, const model::CancelFlag& cancel,
                            const model::AudioCallback& on_audio) -> Result<void> {
    if (text != "held") return speak(text, cancel, on_audio);
    hold();
    return {};
  });
  // Where the job is when its client leaves.
  struct Case {
    const char* name;
    bool behind_a_holder;  // a synthesis holds the lock: the job waits for it
    std::string gone_request;
  };
  const Case cases[] = {
      {"waiting for the lock", true, request("first")},
      {"loading its voice", false, request_with_slow_voice("first")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(next_round());
    gone_ended = {};
    std::future<test::CurlResult> holder;
    if (c.behind_a_holder) {
      holder = std::async(std::launch::async, [&] { return synthesize(request("held")); });
      ASSERT_TRUE(held().wait());
    }
    // Returns once the job is where the case wants it.
    const auto job_in_place = [&] { return c.behind_a_holder ? wait_until_jobs_wait(1) : held().wait(); };
    if (GetParam().name == std::string_view("h2c")) {
      testing::H2Client client(server_.port());
      const auto id = client.request("POST", "/synthesize", {kH2Auth}, c.gone_request);
      client.run_until([] { return true; });  // sends it
      ASSERT_TRUE(job_in_place());
      client.reset(id);
      client.run_until([] { return true; });  // sends the reset
    } else {
      testing::RawHttpClient client(server_.port());
      client.post("/synthesize", c.gone_request);
      ASSERT_TRUE(job_in_place());
      client.close();
    }
    release().open();
    // Go finds no handler; the job goes on, and its first blocks find no
    // listener, which stops it without a log line.
    EXPECT_EQ(test::get_within(gone_ended.get_future(), "the job's end"), "the listener hung up, flag set");
    if (holder.valid()) {
      ASSERT_TRUE(test::ready(holder, "the holder's reply"));
      EXPECT_EQ(holder.get().status, 200);
    }

    auto next = synthesize(request("next"));
    ASSERT_EQ(next.exit_code, 0) << next.err;
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, pcm(kFull));
  }
  ASSERT_TRUE(wait_for_jobs());
  EXPECT_TRUE(logged(log::Level::Warn).empty());
  EXPECT_TRUE(logged(log::Level::Error).empty());
}

INSTANTIATE_TEST_SUITE_P(Protocols, SynthesizeBeforeGo, ::testing::Values(testing::kHttp1, testing::kH2c),
                         testing::protocol_name);

// Listeners that leave or stop reading: on HTTP/1.1 with a raw socket, on
// HTTP/2 with a client that resets its stream or never opens its window.
class SynthesizeListener : public ::testing::Test, protected testing::SynthesisFixture {};

using testing::kHttp1;

TEST_F(SynthesizeListener, AListenerThatHangsUpFreesTheLockWithoutALogLine) {
  std::promise<std::string> a_ended;
  engine_.set_synthesis(speak_first_until_stopped(a_ended, true));
  testing::RawHttpClient listener(server_.port());
  listener.post("/synthesize", request("first"));
  const std::string head_and_some = listener.read_at_least(20000);
  EXPECT_TRUE(head_and_some.starts_with("HTTP/1.1 200 OK\r\n")) << head_and_some.substr(0, 100);
  listener.close();

  EXPECT_EQ(test::get_within(a_ended.get_future(), "the first job's end"), "the listener hung up, flag set");
  auto b = post(kHttp1, "/synthesize", request("second"));
  ASSERT_EQ(b.exit_code, 0) << b.err;
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, pcm(kFull));
  ASSERT_TRUE(wait_for_jobs());
  EXPECT_TRUE(logged(log::Level::Warn).empty());
  EXPECT_TRUE(logged(log::Level::Error).empty());
}

TEST_F(SynthesizeListener, AStalledListenerIsCancelledByANewerRequestWhichThenStreams) {
  // The first chunk is larger than the connection can ever buffer, so the
  // session stays busy with it: the next 16 sends fill the channel and the
  // 18th waits for room that never comes.
  const std::vector<float> huge(3 << 20, 0.25f);
  const std::vector<float> tiny = {0.25f};
  Counter attempts;
  std::promise<std::string> a_ended;
  engine_.set_synthesis([&](std::string_view text, const model::CancelFlag& cancel,
                            const model::AudioCallback& on_audio) -> Result<void> {
    if (text != "first") return speak_in_full(on_audio);
    for (bool first = true;; first = false) {
      if (cancel->load()) {
        a_ended.set_value("stopped at a check");
        return {};
      }
      attempts.add();
      if (auto r = on_audio(first ? huge : tiny); !r) {
        a_ended.set_value(r.error().to_string());
        return r;
      }
    }
  });
  testing::RawHttpClient stalled(server_.port(), 4096);
  stalled.post("/synthesize", request("first"));
  ASSERT_TRUE(attempts.wait_for_at_least(PCM_CHANNEL_CAPACITY + 2));

  // Without the sink's wake this request would wait for the lock for good.
  auto b = post(kHttp1, "/synthesize", request("second"), {"--max-time", "60"});
  ASSERT_EQ(b.exit_code, 0) << b.err;
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, pcm(kFull));
  EXPECT_EQ(test::get_within(a_ended.get_future(), "the first job's end"),
            "the job was cancelled while its listener was not reading");
  stalled.close();
  ASSERT_TRUE(wait_for_jobs());
  EXPECT_TRUE(logged(log::Level::Warn).empty());
  EXPECT_TRUE(logged(log::Level::Error).empty());
}

TEST_F(SynthesizeListener, AnHttp2ListenerThatResetsItsStreamFreesTheLockWithoutALogLine) {
  std::promise<std::string> a_ended;
  engine_.set_synthesis(speak_first_until_stopped(a_ended, true));
  testing::H2Client client(server_.port());
  auto id = client.request("POST", "/synthesize", {kH2Auth}, request("first"));
  ASSERT_TRUE(client.run_until([&] { return client.responses[id].body.size() >= 20000; }));
  client.reset(id);
  client.run_until([] { return false; }, std::chrono::milliseconds(50));  // sends the reset

  EXPECT_EQ(test::get_within(a_ended.get_future(), "the first job's end"), "the listener hung up, flag set");
  auto b = post(testing::kH2c, "/synthesize", request("second"));
  ASSERT_EQ(b.exit_code, 0) << b.err;
  EXPECT_EQ(b.body, pcm(kFull));
  ASSERT_TRUE(wait_for_jobs());
  EXPECT_TRUE(logged(log::Level::Warn).empty());
  EXPECT_TRUE(logged(log::Level::Error).empty());
}

TEST_F(SynthesizeListener, AnHttp2ListenerThatNeverOpensItsWindowIsCancelledByANewerRequest) {
  Counter attempts;
  std::promise<std::string> a_ended;
  engine_.set_synthesis(speak_first_until_stopped(a_ended, false, &attempts));
  // The window takes less than the first chunk: the session keeps that one,
  // the channel fills with 16 more, and the 18th send waits.
  testing::H2Client stalled(server_.port(), {.initial_window = 1024, .window_updates = false});
  auto id = stalled.request("POST", "/synthesize", {kH2Auth}, request("first"));
  ASSERT_TRUE(stalled.run_until([&] { return stalled.responses[id].status == 200; }));
  ASSERT_TRUE(attempts.wait_for_at_least(PCM_CHANNEL_CAPACITY + 2));

  auto b = post(testing::kH2c, "/synthesize", request("second"), {"--max-time", "60"});
  ASSERT_EQ(b.exit_code, 0) << b.err;
  EXPECT_EQ(b.body, pcm(kFull));
  EXPECT_EQ(test::get_within(a_ended.get_future(), "the first job's end"),
            "the job was cancelled while its listener was not reading");
  ASSERT_TRUE(wait_for_jobs());
  EXPECT_TRUE(logged(log::Level::Warn).empty());
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The most threads this process had while it lived.
class ThreadPeak {
 public:
  ThreadPeak()
      : sampler_([this] {
          while (!stop_.load()) {
            peak_ = std::max(peak_.load(), thread_count());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~ThreadPeak() { stop(); }
  std::size_t stop() {
    stop_ = true;
    if (sampler_.joinable()) sampler_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> peak_{0};
  std::thread sampler_;
};

TEST_F(SynthesizeListener, AResetStormOnSynthesizeAddsNoThreads) {
  Gate& a_speaking = gate();
  Gate& release_a = gate();
  engine_.set_synthesis([&a_speaking, &release_a](std::string_view text, const model::CancelFlag&,
                                                  const model::AudioCallback& on_audio) -> Result<void> {
    if (text != "first") return speak_in_full(on_audio);
    TRY(on_audio(kBlockA));
    a_speaking.open();
    release_a.wait();
    return {};
  });
  // A holds the generation lock: every request of the storm has to wait.
  auto a = std::async(std::launch::async, [&] { return post(testing::kH2c, "/synthesize", request("first")); });
  ASSERT_TRUE(a_speaking.wait());

  ThreadPeak peak;
  const std::size_t before = thread_count();  // the server's, the runner's, the sampler
  testing::H2Client storm(server_.port());
  const int streams = 1000;
  for (int i = 0; i < streams; ++i) {
    const auto id = storm.request("POST", "/synthesize", {kH2Auth}, request("storm"));
    storm.run_until([] { return true; });  // HEADERS and DATA go out
    storm.reset(id);
  }
  // On the same connection, so read after every request of the storm; the
  // server handles a connection's requests in order, so once /health is
  // answered, "last" has registered.
  const auto last = storm.request("POST", "/synthesize", {kH2Auth}, request("last"));
  const auto probe = storm.request("GET", "/health", {kH2Auth});
  ASSERT_TRUE(storm.run_until([&] { return storm.responses[probe].closed; }, std::chrono::seconds(60)));
  EXPECT_EQ(server_.app()->runner.waiting(), 1u);  // "last"; the storm's requests answered 409
  release_a.open();
  ASSERT_TRUE(storm.run_until([&] { return storm.responses[last].closed; }, std::chrono::seconds(60)));
  EXPECT_EQ(storm.responses[last].status, 200);
  EXPECT_EQ(storm.responses[last].body, pcm(kFull));
  ASSERT_TRUE(test::ready(a, "the first reply"));
  EXPECT_EQ(a.get().body, pcm({kBlockA}));
  ASSERT_TRUE(wait_for_jobs());
  EXPECT_LE(peak.stop(), before);
  EXPECT_EQ(engine_.texts(), (std::vector<std::string>{"first", "last"}));
  EXPECT_TRUE(logged(log::Level::Error).empty());
}

}  // namespace
}  // namespace tavi_voice::server

// POST /voices/check end to end through curl, with the fake engine's voices
// in a real voice cache over a loader that reads the test's files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/server/h2_client.h"
#include "tests/server/synthesis_fixture.h"

namespace tavi_voice::server {
namespace {

using model::VoiceRequest;
using testing::error_body;
using testing::Gate;
using testing::Protocol;

const std::string kNotAVoice = error_body("bad_voice_file", "That file isn't a Corvel TTS voice.");

class VoicesCheck : public ::testing::TestWithParam<Protocol>, protected testing::SynthesisFixture {
 protected:
  // A file voice loads when its contents are "voice"; every load is counted.
  VoicesCheck() {
    engine_.use_voice_cache([this](const VoiceRequest& request) -> Result<model::VoiceState> {
      const auto* file = std::get_if<VoiceRequest::Path>(&request.value);
      if (file == nullptr) return model::VoiceState{};
      {
        std::lock_guard lock(mutex_);
        ++loads_[file->path];
      }
      std::ifstream in(file->path, std::ios::binary);
      std::ostringstream contents;
      contents << in.rdbuf();
      if (contents.str() == "panic") panic("layer 2 of 1");
      if (contents.str() != "voice") return fail(Error("missing layer 0").context("cannot read " + file->path));
      return model::VoiceState{};
    });
    engine_.set_blocks({{0.5f}});
  }
  // The loader above uses this fixture's members: its jobs end before they go.
  ~VoicesCheck() override { finish_jobs(); }

  std::string voice_file(const std::string& name, const std::string& contents) {
    const std::string path = dir_.file(name);
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  test::CurlResult check(const std::string& path) {
    return post(GetParam(), "/voices/check", json::write(json::Value{{"statePath", path}}));
  }
  test::CurlResult synthesize_with(const std::string& path) {
    return post(GetParam(), "/synthesize", json::write(json::Value{{"text", "hi"}, {"voicePath", path}}));
  }

  int loads(const std::string& path) {
    std::lock_guard lock(mutex_);
    return loads_[path];
  }

 private:
  std::mutex mutex_;
  std::map<std::string, int> loads_;
};

TEST_P(VoicesCheck, AGoodFileIsAcceptedAndCachedForTheNextSynthesis) {
  const std::string path = voice_file("good.safetensors", "voice");
  auto r = check(path);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, json::write(json::Value{{"statePath", path}}));

  auto spoken = synthesize_with(path);
  EXPECT_EQ(spoken.status, 200);
  EXPECT_EQ(loads(path), 1);  // the synthesis found it cached
  // A second check reads the file again, even though it is cached.
  EXPECT_EQ(check(path).status, 200);
  EXPECT_EQ(loads(path), 2);
  EXPECT_TRUE(logged(log::Level::Warn).empty());
}

TEST_P(VoicesCheck, AFileThatDoesNotLoadIs422WithTheFixedMessage) {
  const std::string path = voice_file("bad.safetensors", "not a voice");
  auto r = check(path);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, kNotAVoice);
  EXPECT_EQ(logged(log::Level::Warn),
            (std::vector<std::string>{"imported voice failed to load: cannot read " + path + ": missing layer 0"}));
}

TEST_P(VoicesCheck, AFileRewrittenBadLosesItsCacheEntry) {
  const std::string path = voice_file("changing.safetensors", "voice");
  ASSERT_EQ(check(path).status, 200);
  voice_file("changing.safetensors", "no longer a voice");
  auto r = check(path);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, kNotAVoice);
  // Nothing cached is left for the path: the synthesis reads the file anew.
  auto spoken = synthesize_with(path);
  EXPECT_EQ(spoken.status, 500);
  EXPECT_EQ(spoken.body, error_body("voice_failed", "cannot read " + path + ": missing layer 0"));
  EXPECT_EQ(loads(path), 3);
}

TEST_P(VoicesCheck, APathWithLineBreaksStaysOnOneLogLine) {
  const std::string path = voice_file("two\r\nlines.safetensors", "bad");
  auto r = check(path);
  EXPECT_EQ(r.status, 422);
  const std::string escaped = dir_.file("two\\r\\nlines.safetensors");
  EXPECT_EQ(logged(log::Level::Warn),
            (std::vector<std::string>{"imported voice failed to load: cannot read " + escaped + ": missing layer 0"}));
}

TEST_P(VoicesCheck, AJobThatBreaksIs500WithTheTasksText) {
  const std::string path = voice_file("panics.safetensors", "panic");
  auto r = check(path);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.status, 500);
  const json::Value body = json::Value::parse(r.body);
  EXPECT_EQ(body["error"], "internal");
  const std::string message = body["message"];
  EXPECT_TRUE(std::regex_match(message, std::regex(R"(task \d+ panicked with message "layer 2 of 1")"))) << message;
  EXPECT_EQ(logged(log::Level::Error), (std::vector<std::string>{"request failed: " + message}));
  // The lock was released: the next check runs.
  EXPECT_EQ(check(voice_file("fine.safetensors", "voice")).status, 200);
}

TEST_P(VoicesCheck, RefusesWhatIsNotAVoiceFilePath) {
  std::filesystem::create_directory(dir_.file("folder.safetensors"));
  struct Case {
    const char* name;
    json::Value body;
    std::string message;
  };
  const Case cases[] = {
      {"no statePath", json::Value{{"voicePath", "x.safetensors"}}, "expected a .safetensors path"},
      {"null", json::Value{{"statePath", nullptr}}, "expected a .safetensors path"},
      {"a number", json::Value{{"statePath", 7}}, "expected a .safetensors path"},
      {"a folder", json::Value{{"statePath", dir_.file("folder.safetensors")}}, "unknown voice file"},
      {"no such file", json::Value{{"statePath", dir_.file("none.safetensors")}}, "unknown voice file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post(GetParam(), "/voices/check", json::write(c.body));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, error_body("bad_request", c.message));
  }
}

TEST_P(VoicesCheck, NeitherRegistersNorCancelsASynthesis) {
  auto latest = [&]() -> model::CancelFlag {
    std::lock_guard lock(server_.app()->latest_job.mutex);
    auto& job = server_.app()->latest_job.job;
    return job ? job->flag() : nullptr;
  };
  ASSERT_EQ(check(voice_file("first.safetensors", "voice")).status, 200);
  EXPECT_EQ(latest(), nullptr);  // a check is no job of the slot's

  Gate& speaking = gate();
  Gate& release = gate();
  std::promise<bool> cancelled_at_end;
  engine_.set_synthesis([&](std::string_view, const model::CancelFlag& cancel,
                            const model::AudioCallback& on_audio) -> Result<void> {
    const float block[] = {0.5f};
    TRY(on_audio(block));
    speaking.open();
    release.wait();
    cancelled_at_end.set_value(cancel->load());
    return {};
  });
  auto spoken = std::async(std::launch::async, [&] {
    return post(GetParam(), "/synthesize", json::write(json::Value{{"text", "hi"}}));
  });
  speaking.wait();
  const model::CancelFlag synthesis_flag = latest();
  const std::string second = voice_file("second.safetensors", "voice");
  auto checked = std::async(std::launch::async, [&] { return check(second); });
  // The check queues behind the synthesis that holds the lock, and stays
  // there: it has not read its file, nor answered, until the lock is free.
  wait_until_jobs_wait(1);
  EXPECT_EQ(loads(second), 0);
  EXPECT_EQ(checked.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release.open();
  EXPECT_EQ(checked.get().status, 200);
  EXPECT_EQ(loads(second), 1);
  EXPECT_EQ(spoken.get().status, 200);
  EXPECT_FALSE(cancelled_at_end.get_future().get());
  EXPECT_EQ(latest(), synthesis_flag);
}

TEST_P(VoicesCheck, ACheckWhoseClientLeavesStopsWaitingAndNeverLoads) {
  Gate& speaking = gate();
  Gate& release = gate();
  engine_.set_synthesis([&speaking, &release](std::string_view, const model::CancelFlag&,
                                              const model::AudioCallback& on_audio) -> Result<void> {
    const float block[] = {0.5f};
    TRY(on_audio(block));
    speaking.open();
    release.wait();  // holds the generation lock
    return {};
  });
  auto spoken = std::async(std::launch::async, [&] {
    return post(GetParam(), "/synthesize", json::write(json::Value{{"text", "hi"}}));
  });
  speaking.wait();

  const std::string path = voice_file("left.safetensors", "voice");
  const std::string body = json::write(json::Value{{"statePath", path}});
  if (GetParam().name == std::string_view("h2c")) {
    testing::H2Client client(server_.port());
    const auto id = client.request("POST", "/voices/check", {{"authorization", "Bearer " + std::string(test::kTestToken)}},
                                   body);
    client.run_until([] { return true; });
    wait_until_jobs_wait(1);
    client.reset(id);
    client.run_until([] { return true; });
    wait_until_jobs_wait(0);
  } else {
    testing::RawHttpClient client(server_.port());
    client.post("/voices/check", body);
    wait_until_jobs_wait(1);
    client.close();
    wait_until_jobs_wait(0);
  }
  // Dropped while the synthesis still holds the lock.
  EXPECT_TRUE(engine_.removed_paths().empty());
  release.open();
  EXPECT_EQ(spoken.get().status, 200);
  wait_for_jobs();
  EXPECT_TRUE(engine_.removed_paths().empty());
  EXPECT_EQ(loads(path), 0);
  EXPECT_TRUE(logged(log::Level::Error).empty());
}

INSTANTIATE_TEST_SUITE_P(Protocols, VoicesCheck, ::testing::Values(testing::kHttp1, testing::kH2c),
                         testing::protocol_name);

}  // namespace
}  // namespace tavi_voice::server

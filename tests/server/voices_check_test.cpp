// POST /voices/check end to end through curl, with the fake engine's voices
// in a real voice cache over a loader that reads the test's files.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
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
      std::function<void(const std::string&)> hook;
      {
        std::lock_guard lock(mutex_);
        hook = after_read_;
      }
      if (hook) hook(file->path);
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

  // Runs `hook` in every file load, once the file is read.
  void after_read(std::function<void(const std::string& path)> hook) {
    std::lock_guard lock(mutex_);
    after_read_ = std::move(hook);
  }

  int loads(const std::string& path) {
    std::lock_guard lock(mutex_);
    return loads_[path];
  }

  // A synthesis whose job holds the generation lock until `release` opens.
  // Going out of scope opens it: a test that stops early does not wait
  // forever in the request's future, which waits for the job.
  struct HeldLock {
    Gate& release;
    std::future<test::CurlResult> spoken;
    bool held;  // the job took the lock within the guard
    ~HeldLock() { release.open(); }
  };
  HeldLock hold_the_lock() {
    Gate& release = gate();
    auto speaking = std::make_shared<std::atomic<bool>>(false);
    engine_.set_synthesis([speaking, &release](std::string_view, const model::CancelFlag&,
                                               const model::AudioCallback& on_audio) -> Result<void> {
      const float block[] = {0.5f};
      TRY(on_audio(block));
      speaking->store(true);
      release.wait();
      return {};
    });
    auto spoken = std::async(std::launch::async, [this] {
      return post(GetParam(), "/synthesize", json::write(json::Value{{"text", "hi"}}));
    });
    const bool held = test::wait_until([&] { return speaking->load(); }, "the synthesis holding the lock");
    return {release, std::move(spoken), held};
  }

  // How an HTTP/1.1 client leaves: `after`, bytes sent with the check in
  // its write; `urgent`: first that many urgent bytes once the check waits,
  // `urgent_gap` apart (back to back when zero), and then waits until the
  // server has read them; `reset`: with a reset rather than a close.
  struct Leaving {
    std::string after;
    std::size_t urgent;                    // 0 when left out
    std::chrono::microseconds urgent_gap;  // zero when left out
    bool reset;                            // false when left out
  };

  // Posts a check of `path`, which waits behind the job holding the lock,
  // and leaves before its turn: the connection closes (HTTP/1.1, as
  // `leaving` says) or the stream is reset (HTTP/2). True once the check has
  // left the queue and ended, which it does on the session's thread after
  // leaving. What its end did is for the test to see.
  bool check_then_leave(const std::string& path, const Leaving& leaving = {}) {
    JobRunner& runner = server_.app()->runner;
    const std::size_t unfinished = runner.unfinished();
    const std::string body = json::write(json::Value{{"statePath", path}});
    if (GetParam().name == std::string_view("h2c")) {
      testing::H2Client client(server_.port());
      const auto id = client.request("POST", "/voices/check",
                                     {{"authorization", "Bearer " + std::string(test::kTestToken)}}, body);
      client.run_until([] { return true; });
      if (!wait_until_jobs_wait(1)) return false;
      client.reset(id);
      client.run_until([] { return true; });
    } else {
      testing::RawHttpClient client(server_.port());
      client.send(testing::RawHttpClient::request("POST", "/voices/check", body) + leaving.after);
      if (!wait_until_jobs_wait(1)) return false;
      for (std::size_t i = 0; i < leaving.urgent; ++i) {
        client.send_urgent('!');
        // Spun, not slept: with sleeps between the bytes, a wake that finds
        // no urgent byte came far less often.
        for (const auto next = std::chrono::steady_clock::now() + leaving.urgent_gap;
             std::chrono::steady_clock::now() < next;) {
        }
      }
      // Leaving at once would let the reset come with the urgent bytes, often
      // before the server has looked at any of them, and show nothing of what
      // they do. Once all have arrived and the server's end holds none, the
      // server has read the last (one that wakes its watch, or comes while
      // the watch is being armed again, is read), so the urgent data has had
      // its whole effect: the reset is all that is left for the watch to see.
      if (leaving.urgent > 0 && !test::wait_until([&] { return client.urgent_data_read(); },
                                                  "the server to read the urgent data, as a watch that goes on does")) {
        return false;
      }
      leaving.reset ? client.reset() : client.close();
    }
    return wait_until_jobs_wait(0) &&
           test::wait_until([&] { return runner.unfinished() == unfinished; }, "the withdrawn check's end");
  }

 private:
  std::mutex mutex_;
  std::map<std::string, int> loads_;
  std::function<void(const std::string&)> after_read_;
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

  std::future<test::CurlResult> checked;  // declared first: it waits for the lock's release
  HeldLock lock = hold_the_lock();
  ASSERT_TRUE(lock.held) << "the synthesis never took the lock";
  const model::CancelFlag synthesis_flag = latest();
  ASSERT_NE(synthesis_flag, nullptr);
  const std::string second = voice_file("second.safetensors", "voice");
  checked = std::async(std::launch::async, [this, second] { return check(second); });
  // The check queues behind the synthesis that holds the lock, and stays
  // there: it has not read its file, nor answered, until the lock is free.
  ASSERT_TRUE(wait_until_jobs_wait(1)) << "the check never queued";
  EXPECT_EQ(loads(second), 0);
  EXPECT_EQ(checked.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  lock.release.open();
  ASSERT_TRUE(test::ready(checked, "the check's end"));
  EXPECT_EQ(checked.get().status, 200);
  EXPECT_EQ(loads(second), 1);
  ASSERT_TRUE(test::ready(lock.spoken, "the synthesis's end"));
  EXPECT_EQ(lock.spoken.get().status, 200);
  EXPECT_FALSE(synthesis_flag->load());
  EXPECT_EQ(latest(), synthesis_flag);
}

TEST_P(VoicesCheck, ACheckWhoseClientLeavesStopsWaitingAndNeverLoads) {
  HeldLock lock = hold_the_lock();
  ASSERT_TRUE(lock.held) << "the synthesis never took the lock";
  const std::string path = voice_file("left.safetensors", "voice");
  ASSERT_TRUE(check_then_leave(path)) << "the check never left the queue";
  // Dropped while the synthesis still holds the lock; what was cached for the
  // path is gone all the same.
  EXPECT_EQ(engine_.removed_paths(), (std::vector<std::string>{path}))
      << "the withdrawn check did not forget the path's voice";
  lock.release.open();
  ASSERT_TRUE(test::ready(lock.spoken, "the synthesis's end"));
  EXPECT_EQ(lock.spoken.get().status, 200);
  wait_for_jobs();
  EXPECT_EQ(engine_.removed_paths(), (std::vector<std::string>{path}));
  EXPECT_EQ(loads(path), 0);
  EXPECT_TRUE(logged(log::Level::Error).empty());
}

TEST_P(VoicesCheck, ACheckWhoseClientLeavesStillForgetsTheCachedVoice) {
  const std::string path = voice_file("rewritten.safetensors", "voice");
  ASSERT_EQ(check(path).status, 200);
  voice_file("rewritten.safetensors", "no longer a voice");
  {
    HeldLock lock = hold_the_lock();
    ASSERT_TRUE(lock.held) << "the synthesis never took the lock";
    ASSERT_TRUE(check_then_leave(path)) << "the check never left the queue";
    lock.release.open();
    ASSERT_TRUE(test::ready(lock.spoken, "the synthesis's end"));
    EXPECT_EQ(lock.spoken.get().status, 200);
  }
  // The old voice is not spoken: the synthesis reads the file anew.
  auto spoken = synthesize_with(path);
  EXPECT_EQ(spoken.status, 500) << "the old voice was spoken: the withdrawn check left it cached";
  EXPECT_EQ(spoken.body, error_body("voice_failed", "cannot read " + path + ": missing layer 0"));
  EXPECT_EQ(loads(path), 2);
}

TEST_P(VoicesCheck, ACheckWithdrawnWhileASynthesisLoadsThePathLeavesNoStaleVoice) {
  const std::string path = voice_file("loading.safetensors", "voice");
  // The synthesis's load has read the file, and waits.
  Gate& loaded = gate();
  auto read = std::make_shared<std::atomic<bool>>(false);
  after_read([&loaded, read, path](const std::string& read_path) {
    if (read_path == path && !read->exchange(true)) loaded.wait();
  });
  auto spoken = std::async(std::launch::async, [&] { return synthesize_with(path); });
  ASSERT_TRUE(test::wait_until([&] { return read->load(); }, "the synthesis's load of the file"));
  voice_file("loading.safetensors", "no longer a voice");
  ASSERT_TRUE(check_then_leave(path)) << "the check never left the queue";
  loaded.open();
  ASSERT_TRUE(test::ready(spoken, "the synthesis's end"));
  EXPECT_EQ(spoken.get().status, 200);  // with the voice it read
  // The load began before the check dropped the path: it keeps nothing.
  auto again = synthesize_with(path);
  EXPECT_EQ(again.status, 500) << "the old voice was spoken: the load that spanned the check stored it";
  EXPECT_EQ(again.body, error_body("voice_failed", "cannot read " + path + ": missing layer 0"));
  EXPECT_EQ(loads(path), 2);
}

INSTANTIATE_TEST_SUITE_P(Protocols, VoicesCheck, ::testing::Values(testing::kHttp1, testing::kH2c),
                         testing::protocol_name);

// A client that shuts down its sending side once its request is written
// (nc -N, socat) has ended its input, which counts as leaving.
using VoicesCheckHalfClosed = VoicesCheck;

TEST_P(VoicesCheckHalfClosed, GetsTheAnswerOrAClosedConnectionNeverA500) {
  const std::string path = voice_file("good.safetensors", "voice");
  const std::string body = json::write(json::Value{{"statePath", path}});
  // What the client received, every byte until the server closed the
  // connection, and whether it closed it in order.
  auto half_closed_exchange = [&](std::string_view version) {
    testing::RawHttpClient client(server_.port());
    client.post("/voices/check", body, false, version);
    client.end_input();
    const std::string bytes = client.read_to_end();
    return std::pair{bytes, client.ended_in_order()};
  };
  for (const std::string_view version : {"HTTP/1.1", "HTTP/1.0"}) {
    SCOPED_TRACE(version);
    {
      // Behind a synthesis the check certainly waits when its client leaves.
      HeldLock lock = hold_the_lock();
      ASSERT_TRUE(lock.held) << "the synthesis never took the lock";
      const auto [withdrawn, withdrawn_ended] = half_closed_exchange(version);
      EXPECT_TRUE(withdrawn_ended) << "the connection stayed open";
      EXPECT_EQ(withdrawn, "");
      lock.release.open();
      ASSERT_TRUE(test::ready(lock.spoken, "the synthesis's end"));
    }
    // On an idle service the check may run before the end of the input is
    // seen, or be withdrawn.
    const auto [idle, idle_ended] = half_closed_exchange(version);
    EXPECT_TRUE(idle_ended) << "the connection stayed open";
    EXPECT_TRUE(idle.empty() || idle.starts_with("HTTP/1.1 200 ")) << idle;
  }
  wait_for_jobs();
  EXPECT_TRUE(logged(log::Level::Error).empty());
}

// A next request already sent shows the client is still there, however the
// bytes arrive: both requests are answered, in order, before the close.
TEST_P(VoicesCheckHalfClosed, APipelinedRequestKeepsTheCheckAndBothAreAnswered) {
  const std::string path = voice_file("good.safetensors", "voice");
  const std::string check =
      testing::RawHttpClient::request("POST", "/voices/check", json::write(json::Value{{"statePath", path}}));
  const std::string health = testing::RawHttpClient::request("GET", "/health", std::nullopt);
  const JobRunner& runner = server_.app()->runner;
  for (const bool one_write : {true, false}) {
    SCOPED_TRACE(one_write ? "sent in one write" : "the second sent once the check waits");
    HeldLock lock = hold_the_lock();
    ASSERT_TRUE(lock.held) << "the synthesis never took the lock";
    const int loaded = loads(path);
    testing::RawHttpClient client(server_.port());
    if (one_write) {
      client.send(check + health);
      client.end_input();
      // A check withdrawn at once may never show as waiting; it forgets its
      // path (which only a withdrawn check does while the lock is held).
      const std::size_t removed = engine_.removed_paths().size();
      ASSERT_TRUE(test::wait_until(
          [&] { return runner.waiting() == 1 || engine_.removed_paths().size() > removed; },
          "the check queued, or withdrawn"));
    } else {
      client.send(check);
      ASSERT_TRUE(wait_until_jobs_wait(1)) << "the check never queued";
      client.send(health);
      client.end_input();
    }
    lock.release.open();
    ASSERT_TRUE(test::ready(lock.spoken, "the synthesis's end"));
    const std::string received = client.read_to_end();
    wait_for_jobs();
    EXPECT_EQ(loads(path), loaded + 1)
        << "the check was withdrawn: the end of the input counted as gone with a next request sent";
    EXPECT_TRUE(client.ended_in_order()) << "the connection did not end in order";
    const auto replies = testing::parse_http1_replies(received);
    ASSERT_EQ(replies.size(), 2u) << "not both requests were answered: " << received;
    EXPECT_EQ(replies[0].status, 200);
    EXPECT_EQ(replies[0].body, json::write(json::Value{{"statePath", path}}));
    EXPECT_EQ(replies[1].status, 200);
    EXPECT_TRUE(replies[1].body.find(R"("status":"ready")") != std::string::npos) << replies[1].body;
  }
  EXPECT_TRUE(logged(log::Level::Error).empty());
}

// A reset is a client gone even with a next request sent: nobody reads the
// answers.
TEST_P(VoicesCheckHalfClosed, AResetWithAPipelinedRequestWithdrawsTheCheck) {
  const std::string path = voice_file("junk.safetensors", "not a voice");
  const std::string health = testing::RawHttpClient::request("GET", "/health", std::nullopt);
  struct Case {
    const char* name;
    std::string after;                // sent with the check, in the same write
    std::size_t urgent = 0;           // urgent bytes before the reset
    std::chrono::microseconds gap{};  // between two urgent bytes
  } cases[] = {
      {"a next request", health},
      {"a stray byte", "x"},
      {"an empty line", "\r\n"},
      {"a next request, then an urgent byte", health, 1},
      {"a next request, then 5 urgent bytes", health, 5},
      {"a next request, then 100 urgent bytes", health, 100},
      // Back to back, urgent bytes mostly reach the server together and wake
      // it a few times in all. Apart, they keep waking it, and a wake may
      // find no urgent byte (the reactor reported one that the wake before
      // had read): which is no reason to stop watching.
      {"a next request, then 10000 urgent bytes, 100 us apart", health, 10000, std::chrono::microseconds(100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldLock lock = hold_the_lock();
    ASSERT_TRUE(lock.held) << "the synthesis never took the lock";
    const std::size_t removed = engine_.removed_paths().size();
    ASSERT_TRUE(check_then_leave(path, {.after = c.after, .urgent = c.urgent, .urgent_gap = c.gap, .reset = true}))
        << "the check still waits: the reset did not count as gone";
    EXPECT_EQ(engine_.removed_paths().size(), removed + 1) << "the withdrawn check did not forget the path";
    lock.release.open();
    ASSERT_TRUE(test::ready(lock.spoken, "the synthesis's end"));
    wait_for_jobs();
    EXPECT_EQ(loads(path), 0) << "the check ran after its client reset the connection";
    EXPECT_TRUE(logged(log::Level::Warn).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Http1, VoicesCheckHalfClosed, ::testing::Values(testing::kHttp1), testing::protocol_name);

// HTTP/1.1 only: what HTTP/2's frames leave no room for.
using VoicesCheckHttp1 = VoicesCheck;

// Empty lines before a request line (some clients send one after a body) are
// skipped: every request is answered, and the connection stays open.
TEST_P(VoicesCheckHttp1, EmptyLinesBeforeARequestAreSkipped) {
  const std::string path = voice_file("good.safetensors", "voice");
  const std::string check =
      testing::RawHttpClient::request("POST", "/voices/check", json::write(json::Value{{"statePath", path}}));
  const std::string health = testing::RawHttpClient::request("GET", "/health", std::nullopt);
  struct Step {
    std::string bytes;     // sent in one write
    std::size_t replies;  // in all, once they are answered
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<int> statuses;
  } cases[] = {
      {"before the first request", {{"\r\n" + health, 1}}, {200}},
      {"bare line feeds before the first request", {{"\n\r\n\n" + health, 1}}, {200}},
      {"between two requests", {{health + "\r\n" + health, 2}}, {200, 200}},
      {"between two requests, apart", {{health, 1}, {"\r\n", 1}, {health, 2}}, {200, 200}},
      {"after a body", {{check + "\r\n" + health, 2}}, {200, 200}},
      {"after a body, the next request later", {{check + "\r\n", 1}, {health, 2}}, {200, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawHttpClient client(server_.port());
    for (const auto& step : c.steps) {
      client.send(step.bytes);
      client.read_replies(step.replies);
    }
    // Still open: one more request is answered.
    client.send(health);
    const auto replies = client.read_replies(c.statuses.size() + 1);
    std::vector<int> statuses;
    for (const auto& r : replies) statuses.push_back(r.status);
    auto expected = c.statuses;
    expected.push_back(200);
    EXPECT_EQ(statuses, expected) << "a request after empty lines was refused, or the connection closed";
  }
  EXPECT_TRUE(logged(log::Level::Error).empty());
}

INSTANTIATE_TEST_SUITE_P(Http1, VoicesCheckHttp1, ::testing::Values(testing::kHttp1), testing::protocol_name);

}  // namespace
}  // namespace tavi_voice::server

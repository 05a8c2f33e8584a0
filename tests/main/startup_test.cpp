/*
 * Tests the start-up pieces in-process, without starting the program: reading settings from the
 * environment, checking the default voice, capping compute threads, the ready line's text and its
 * write, the loopback listener, and warm-up against a fake engine. The settings and thread-cap
 * cases each set or unset their variables inside a fresh ScopedEnv, so a case does not depend on
 * what the test's own environment holds.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/main/environment.h"
#include "src/main/listener.h"
#include "src/main/ready_line.h"
#include "src/main/startup.h"
#include "src/main/thread_cap.h"
#include "src/model/voice_catalog.h"
#include "tensor/tensor.h"
#include "tests/support/fake_engine.h"
#include "tests/support/hub_sandbox.h"

namespace tavi_voice::main {
namespace {

// A missing, empty or non-UTF-8 token gives no settings at all. An unset or non-UTF-8 language or
// voice falls back to english_18m_2026-10 and DEFAULT_VOICE_NAME. Spaces and letter case are kept
// as given, and an empty language stays empty rather than taking the default.
TEST(Settings, FromTheEnvironment) {
  const std::string voice(model::DEFAULT_VOICE_NAME);
  struct Case {
    const char* name;
    std::optional<std::string> token, language, default_voice;
    std::optional<Settings> expected;
  } cases[] = {
      {"no token", std::nullopt, "english", "alba", std::nullopt},
      {"empty token", "", "english", "alba", std::nullopt},
      {"token not UTF-8", "abc\xFF", "english", "alba", std::nullopt},
      {"defaults", "t", std::nullopt, std::nullopt, Settings{"t", "english_18m_2026-10", voice}},
      {"kept as given", " t ", " english", "Alba ", Settings{" t ", " english", "Alba "}},
      {"empty language kept", "t", "", "", Settings{"t", "", ""}},
      {"not UTF-8 counts as unset", "t", "engl\xC3", "\xED\xA0\x80",
       Settings{"t", "english_18m_2026-10", voice}},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env;
    // The pairs point at the case's optionals; a nullopt unsets the variable so that nothing from
    // outside reaches the case.
    const std::pair<const char*, const std::optional<std::string>*> vars[] = {
        {TOKEN_VARIABLE, &c.token}, {LANGUAGE_VARIABLE, &c.language}, {DEFAULT_VOICE_VARIABLE, &c.default_voice}};
    for (const auto& [name, value] : vars) {
      if (*value) {
        env.set(name, **value);
      } else {
        env.unset(name);
      }
    }
    const auto settings = read_settings();
    ASSERT_EQ(settings.has_value(), c.expected.has_value()) << c.name;
    // Both sides already agree on having a value, so dereferencing c.expected below is only
    // reached when it holds one.
    if (!settings) continue;
    EXPECT_EQ(settings->token, c.expected->token) << c.name;
    EXPECT_EQ(settings->language, c.expected->language) << c.name;
    EXPECT_EQ(settings->default_voice, c.expected->default_voice) << c.name;
  }
}

TEST(DefaultVoice, MustBeACatalogueNameExactly) {
  EXPECT_TRUE(check_default_voice(model::DEFAULT_VOICE_NAME).has_value());
  struct Case {
    std::string name, message;
  } cases[] = {
      {"Eleanor", "unknown default voice \"Eleanor\""},
      {"eleanor ", "unknown default voice \"eleanor \""},
      {"", "unknown default voice \"\""},
      {"a\"b\\c\n", "unknown default voice \"a\\\"b\\\\c\\n\""},
  };
  for (const auto& c : cases) {
    const auto checked = check_default_voice(c.name);
    ASSERT_FALSE(checked.has_value()) << c.name;
    EXPECT_EQ(checked.error().to_string(), c.message);
  }
}

TEST(ThreadCap, UnsetCapsTheCountAndSetsTheVariable) {
  struct Case {
    std::size_t processors, expected;
  } cases[] = {{16, 4}, {4, 4}, {3, 3}, {1, 1}, {0, 1}};
  for (const auto& c : cases) {
    test::ScopedEnv env;
    env.unset(THREAD_COUNT_VARIABLE);
    // Setting 7 first shows that the cap set the tensor thread count itself, rather than leaving a
    // value that happened to match.
    tensor::set_num_threads(7);
    EXPECT_EQ(cap_compute_threads(c.processors), c.expected) << c.processors;
    EXPECT_EQ(tensor::num_threads(), static_cast<int>(c.expected)) << c.processors;
    const char* value = std::getenv(THREAD_COUNT_VARIABLE);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(value), std::to_string(c.expected));
  }
}

// The processors counted are those the process may run on, not all the
// machine has: a thread bound to one or two of them sees one or two.
TEST(ThreadCap, LogicalProcessorsAreThoseThisProcessMayRunOn) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  ASSERT_FALSE(cpus.empty());
  EXPECT_EQ(logical_processors(), cpus.size());
  // bound takes the value 1, and also 2 when at least two processors are allowed.
  for (std::size_t bound = 1; bound <= std::min<std::size_t>(2, cpus.size()); ++bound) {
    // On its own thread, so that this thread keeps its processors.
    std::size_t seen = 0;
    std::thread([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (std::size_t k = 0; k < bound; ++k) CPU_SET(cpus[k], &set);
      // If the affinity call fails, seen stays 0 and the check below fails instead of passing by
      // chance.
      if (sched_setaffinity(0, sizeof set, &set) == 0) seen = logical_processors();
    }).join();
    EXPECT_EQ(seen, bound);
  }
}

TEST(ThreadCap, ASetVariableIsLeftAlone) {
  // Any set value, even a non-number like "x" or an empty one, makes the cap return nullopt and
  // leaves both the thread count and the variable untouched.
  for (const char* value : {"x", "", "2", "64"}) {
    test::ScopedEnv env;
    env.set(THREAD_COUNT_VARIABLE, value);
    tensor::set_num_threads(3);
    EXPECT_EQ(cap_compute_threads(16), std::nullopt) << value;
    EXPECT_EQ(tensor::num_threads(), 3) << value;
    EXPECT_EQ(std::string(std::getenv(THREAD_COUNT_VARIABLE)), value);
  }
}

TEST(ReadyLine, ExactText) {
  EXPECT_EQ(ready_line(50123, 24000), "{\"port\":50123,\"sampleRate\":24000,\"type\":\"ready\"}\n");
  EXPECT_EQ(ready_line(1, 8000), "{\"port\":1,\"sampleRate\":8000,\"type\":\"ready\"}\n");
  EXPECT_EQ(ready_type_value(), json::Value("ready"));
}

TEST(ReadyLine, AFailedWriteIsAnError) {
  // /dev/full opens, but its writes fail with ENOSPC, and the error's text is the system message
  // for that code.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  const auto written = write_ready_line(full, 1, 24000);
  std::fclose(full);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().to_string(), std::error_code(ENOSPC, std::system_category()).message());

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::FILE* out = ::fdopen(fds[1], "w");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(write_ready_line(out, 4242, 24000).has_value());
  std::fclose(out);
  // One read is enough here: the line is far shorter than 256 bytes and was flushed when out was
  // closed.
  std::string text(256, '\0');
  text.resize(static_cast<std::size_t>(::read(fds[0], text.data(), text.size())));
  ::close(fds[0]);
  EXPECT_EQ(text, ready_line(4242, 24000));
}

TEST(Listener, LoopbackNonBlockingWithoutReuseAddress) {
  int released = -1;
  {
    auto listener = listen_on_loopback();
    ASSERT_TRUE(listener.has_value()) << listener.error().to_string();
    ASSERT_GT(listener->port(), 0);
    const int fd = listener->fd();

    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    EXPECT_EQ(bound.sin_family, AF_INET);
    EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(bound.sin_port), listener->port());

    int reuse = -1;
    length = sizeof reuse;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &length), 0);
    EXPECT_EQ(reuse, 0);
    int listening = 0;
    length = sizeof listening;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length), 0);
    EXPECT_EQ(listening, 1);
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    // The socket must be non-blocking and close-on-exec.
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

    // A client gets through.
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&bound), sizeof bound), 0);
    ::close(client);

    released = listener->release();
    EXPECT_EQ(released, fd);
  }
  // Released, the descriptor outlives the Listener.
  EXPECT_NE(::fcntl(released, F_GETFD), -1);
  ::close(released);
}

TEST(WarmUp, LoadsTheDefaultVoiceAndSpeaksReady) {
  test::FakeEngine engine;
  // One block of two samples lets the spoken warm-up produce audio.
  engine.set_blocks({{0.25f, -0.25f}});
  ASSERT_TRUE(warm_up(engine).has_value());
  ASSERT_EQ(engine.voice_requests().size(), 1u);
  EXPECT_EQ(engine.voice_requests()[0], model::VoiceRequest(model::VoiceRequest::Default{}));
  EXPECT_EQ(engine.texts(), std::vector<std::string>{"Ready."});
}

TEST(WarmUp, AVoiceFailureCarriesTheContext) {
  test::FakeEngine engine;
  // to_string joins contexts outermost first with ": ", and warm-up adds "warming up" in front;
  // after a voice failure no text is spoken.
  engine.set_voice_error(Error("cannot download hf://o/r/v.safetensors").context("loading the voice"));
  const auto warmed = warm_up(engine);
  ASSERT_FALSE(warmed.has_value());
  EXPECT_EQ(warmed.error().to_string(), "warming up: loading the voice: cannot download hf://o/r/v.safetensors");
  EXPECT_TRUE(engine.texts().empty());
}

}  // namespace
}  // namespace tavi_voice::main

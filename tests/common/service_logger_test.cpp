// The process logger writes whole lines through its own thread and never
// makes a caller wait for standard error.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "tests/support/hang_guard.h"
#include "tests/support/no_timers.h"
#include "tests/support/stalled_reader.h"

namespace tavi_voice::log {
namespace {

using namespace std::chrono_literals;

// Hang guard for flushes that must succeed.
constexpr auto kGuard = 30s;

struct PipeFds {
  int read = -1, write = -1;
  PipeFds() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
  }
  ~PipeFds() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  // Reads until every write end is closed.
  std::string read_all() const {
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = ::read(read, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  EXPECT_EQ(start, text.size()) << "a line was cut";
  return lines;
}

// A writer thread that never gets a processor: held before it takes a line
// until the test lets it go.
struct HeldWriter {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool open = false;

  std::function<void()> start() {
    return [r = released] { r.wait(); };
  }
  void let_go() {
    if (!std::exchange(open, true)) release.set_value();
  }
  ~HeldWriter() { let_go(); }
};

TEST(ServiceLogger, WritesKeptRecordsAsWholeLinesInOrder) {
  PipeFds pipe;
  {
    ServiceLogger logger(pipe.write);
    logger.log(Level::Info, "tavi_voice", "listening on 127.0.0.1:80");
    logger.log(Level::Debug, "tavi_voice::model", "falling back");
    logger.log(Level::Error, "other", "not ours");
    logger.log(Level::Warn, "tavi_voice::server", "a\tb");
    EXPECT_TRUE(logger.flush(kGuard));
    EXPECT_EQ(logger.dropped(), 0u);
  }
  pipe.close_write();
  EXPECT_EQ(pipe.read_all(), "[tts] listening on 127.0.0.1:80\n[tts] a\tb\n");
}

TEST(ServiceLogger, LinesOfConcurrentThreadsNeverMix) {
  constexpr int kThreads = 4, kLines = 200;
  PipeFds pipe;
  std::string text;
  std::thread reader([&] { text = pipe.read_all(); });
  {
    ServiceLogger logger(pipe.write, std::size_t(1) << 24);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i)
          logger.log(Level::Info, "tavi_voice", fmt::format("{} {} {}", t, i, std::string(300, 'x')));
      });
    for (auto& th : threads) th.join();
    EXPECT_TRUE(logger.flush(kGuard));
    EXPECT_EQ(logger.dropped(), 0u);
  }
  pipe.close_write();
  reader.join();
  const auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), std::size_t(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    int t = -1, i = -1;
    char rest[512];
    ASSERT_EQ(std::sscanf(line.c_str(), "[tts] %d %d %511s", &t, &i, rest), 3) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[t]++) << "one thread's lines keep their order";
    EXPECT_EQ(std::string(rest), std::string(300, 'x'));
  }
}

TEST(ServiceLogger, AHostThatStopsReadingNeverStallsTheCaller) {
  constexpr int kLines = 2000;
  PipeFds pipe;
  // The host has stopped reading and the pipe is full (of whole lines, as
  // each small write is atomic).
  test::fill(pipe.write, "[tts] -1\n");

  ServiceLogger logger(pipe.write, 4096);
  // The queue fills, then lines are dropped; each call still returns.
  for (int i = 0; i < kLines; ++i) logger.log(Level::Info, "tavi_voice", fmt::format("{} {}", i, std::string(100, 'y')));
  const std::uint64_t dropped = logger.dropped();
  // At most a queue full is kept: a line leaves the queue once it is written.
  EXPECT_GE(dropped, kLines - 4096 / 100);
  EXPECT_FALSE(logger.flush(10ms)) << "the writer is stuck on the full pipe";

  // Once the host reads again, what was kept comes out whole and in order.
  std::string text;
  std::thread reader([&] { text = pipe.read_all(); });
  EXPECT_TRUE(logger.flush(kGuard));
  pipe.close_write();
  reader.join();
  std::size_t logged = 0;
  int last = -1;
  for (const auto& line : lines_of(text)) {
    if (line == "[tts] -1") continue;
    int i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "[tts] %d", &i), 1) << line;
    EXPECT_GT(i, last);
    last = i;
    ++logged;
  }
  EXPECT_EQ(logged, kLines - dropped);
}

TEST(ServiceLogger, AFlushWritesWhatAStarvedWriterHasNotTaken) {
  PipeFds pipe;
  HeldWriter writer;
  {
    ServiceLogger logger(pipe.write, ServiceLogger::QUEUE_BYTES, {.writer_starts = writer.start()});
    logger.log(Level::Info, "tavi_voice", "loading");
    logger.log(Level::Error, "tavi_voice", std::string(3 * PIPE_BUF, 'z'));  // out in several writes
    // No time at all for a descriptor that takes no bytes: this one takes them.
    EXPECT_TRUE(logger.flush(0ms)) << "the flush waited for the writer thread";
    // Written once: the writer, once it runs, finds nothing left of them.
    writer.let_go();
    logger.log(Level::Info, "tavi_voice", "after");
    EXPECT_TRUE(logger.flush(kGuard));
  }
  pipe.close_write();
  EXPECT_EQ(pipe.read_all(), "[tts] loading\n[tts] " + std::string(3 * PIPE_BUF, 'z') + "\n[tts] after\n");
}

// The writes the logger begins, seen through its seam. Each begins `late`
// after its timer was armed, as on a thread that lost the processor there.
class Writes {
 public:
  explicit Writes(std::chrono::milliseconds late = 0ms) : state_(std::make_shared<State>(late)) {}

  // The seam. It holds the state: the writer thread may outlive the test.
  std::function<void()> enters() const {
    return [s = state_] {
      s->last_ns.store(now_ns());
      if (s->late > 0ms) std::this_thread::sleep_for(s->late);  // resumed after each of the timer's signals
    };
  }

  // The flush's result. Nothing when no write began for the hang guard, the
  // flush still under way: a write that never returns. However slow the
  // machine, a flush begins a write at least every slice of its own running
  // time, or waits for room no longer than its timeout.
  std::optional<bool> await(std::future<bool>& flushed) const {
    const std::int64_t since = now_ns();
    while (flushed.wait_for(100ms) != std::future_status::ready) {
      const auto quiet = std::chrono::nanoseconds(now_ns() - std::max(since, state_->last_ns.load()));
      if (quiet > test::kHangGuard) {
        ADD_FAILURE() << "hung: the logger began no write for " << test::kHangGuard.count()
                      << " s, and the flush goes on: a write does not return";
        return std::nullopt;
      }
    }
    return flushed.get();
  }

 private:
  static std::int64_t now_ns() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
  struct State {
    explicit State(std::chrono::milliseconds l) : late(l) {}
    const std::chrono::milliseconds late;
    std::atomic<std::int64_t> last_ns{0};
  };
  std::shared_ptr<State> state_;
};

// The lines logged onto a stalled descriptor; the second is longer than a
// pipe's atomic write.
const std::string kStalledLines = "[tts] loading\n[tts] " + std::string(3 * PIPE_BUF, 'z') + "\n";

// Logs kStalledLines, then runs `flush` (of `timeout`) on another thread:
// it must give up, not before the timeout, with no more out than where the
// lines begin. Then `resume` runs (a held writer let go), the host reads
// again, and the lines come out whole and once each.
void expect_a_flush_gives_up(ServiceLogger& logger, test::StalledReader& reader, const Writes& writes,
                             std::chrono::milliseconds timeout, const std::function<bool()>& flush,
                             const std::function<void()>& resume = {}) {
  logger.log(Level::Info, "tavi_voice", "loading");
  logger.log(Level::Error, "tavi_voice", std::string(3 * PIPE_BUF, 'z'));
  const auto start = std::chrono::steady_clock::now();
  auto flushed = std::async(std::launch::async, flush);
  const auto ended = writes.await(flushed);
  if (!ended) test::stop_hung();
  EXPECT_FALSE(*ended);
  EXPECT_GE(std::chrono::steady_clock::now() - start, timeout)
      << "gave up before the descriptor had taken nothing for the timeout";
  const std::string taken = reader.what_arrived();
  EXPECT_TRUE(kStalledLines.starts_with(taken)) << "not where the lines begin: " << taken.substr(0, 64);
  if (resume) resume();
  EXPECT_EQ(reader.read_until(kStalledLines), kStalledLines);
  EXPECT_TRUE(logger.flush(kGuard));
}

// A host that stops reading: the flush gives up once the descriptor has
// taken no bytes for its timeout, whether it waits for room or the
// descriptor holds its write in the kernel (a terminal with a little room),
// and whether the writer thread runs or not; also when each write begins
// after its timer has fired, and when the flush has no time at all. What the
// descriptor took is where the lines begin; once the host reads again, they
// come out whole and once each.
TEST(ServiceLogger, AFlushOnAStalledDescriptorEndsAfterItsTimeoutAndLosesNothing) {
  using Kind = test::StalledReader::Kind;
  const struct {
    const char* name;
    Kind kind;
    std::size_t room;
  } cases[] = {
      {"a full pipe", Kind::Pipe, 0},
      {"a full socket", Kind::Socket, 0},
      {"a terminal with a little room", Kind::Terminal, 1024},
  };
  for (const auto& c : cases) {
    for (const bool held : {true, false}) {
      for (const auto late : {0ms, 25ms}) {
        for (const auto timeout : {100ms, 0ms}) {
          SCOPED_TRACE(fmt::format("{}, the writer thread {}, writes {} ms late, a flush of {} ms", c.name,
                                   held ? "held" : "free", late.count(), timeout.count()));
          test::StalledReader reader(c.kind, c.room);
          HeldWriter writer;
          Writes writes(late);
          ServiceLogger logger(reader.fd(), ServiceLogger::QUEUE_BYTES,
                               {.writer_starts = held ? writer.start() : nullptr, .write_enters = writes.enters()});
          expect_a_flush_gives_up(
              logger, reader, writes, timeout, [&] { return logger.flush(timeout); }, [&] { writer.let_go(); });
        }
      }
    }
  }
}

// A flush that finds the writer thread holding the descriptor, the thread
// having lost the processor just before its write, waits for it without
// counting that time: only a descriptor that takes nothing costs a flush.
TEST(ServiceLogger, AFlushCountsNoneOfTheTimeAHolderWaitsForAProcessor) {
  PipeFds pipe;
  std::string text;
  std::thread reader([&] { text = pipe.read_all(); });
  std::promise<void> holding;
  auto held = holding.get_future();
  const auto first = std::make_shared<std::atomic<bool>>(true);
  {
    ServiceLogger logger(pipe.write, ServiceLogger::QUEUE_BYTES,
                         {.write_enters = [first, &holding] {
                           if (!first->exchange(false)) return;
                           holding.set_value();
                           // Preempted, and for longer than the flush's timeout.
                           std::this_thread::sleep_for(300ms);
                         }});
    logger.log(Level::Info, "tavi_voice", "one");
    ASSERT_TRUE(test::ready(held, "the writer thread's first write"));
    logger.log(Level::Info, "tavi_voice", "two");
    auto flushed = std::async(std::launch::async, [&] { return logger.flush(100ms); });
    const auto ended = test::get_within(flushed, "a flush behind a preempted holder");
    if (!ended) test::stop_hung();
    EXPECT_TRUE(*ended) << "the holder's wait for a processor was counted";
  }
  pipe.close_write();
  reader.join();
  EXPECT_EQ(text, "[tts] one\n[tts] two\n");
}

// Without a timer the logger still writes and a flush still ends within its
// timeout, all of it counted: the writer thread's write on a stalled
// terminal is then cut short by nothing.
TEST(ServiceLogger, WithoutTimersItStillWritesAndAFlushStillEnds) {
  constexpr auto kTimeout = 100ms;
  const struct {
    const char* name;
    bool writer_timer, flush_timer;
  } cases[] = {
      {"the writer thread without a timer", false, true},
      {"the flush without a timer", true, false},
      {"neither with a timer", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::StalledReader reader(test::StalledReader::Kind::Terminal, 1024);
    std::promise<void> started;
    auto writer_started = started.get_future();
    std::optional<test::NoTimers> none;
    if (!c.writer_timer) none.emplace();
    // The writer makes its timer, or fails to, before the seam runs.
    Writes writes;
    ServiceLogger logger(reader.fd(), ServiceLogger::QUEUE_BYTES,
                         {.writer_starts = [&started] { started.set_value(); }, .write_enters = writes.enters()});
    ASSERT_TRUE(test::ready(writer_started, "the writer thread's start"));
    none.reset();
    expect_a_flush_gives_up(logger, reader, writes, kTimeout, [&] {
      std::optional<test::NoTimers> none;
      if (!c.flush_timer) none.emplace();
      return logger.flush(kTimeout);
    });
  }
}

// SIGPIPE is blocked around a flush's write, and the one the write raised
// taken back; one already pending on the thread stays for its owner.
TEST(ServiceLogger, AFlushTakesBackOnlyTheSigpipeItRaised) {
  for (const bool pending_before : {false, true}) {
    SCOPED_TRACE(pending_before ? "a SIGPIPE pending before" : "none pending before");
    PipeFds pipe;
    pipe.close_read();
    HeldWriter writer;  // the flush writes, on the test's thread
    ServiceLogger logger(pipe.write, ServiceLogger::QUEUE_BYTES, {.writer_starts = writer.start()});
    logger.log(Level::Error, "tavi_voice", "nobody hears this");
    bool pending_after = false;
    std::thread([&] {
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      if (pending_before) pthread_kill(pthread_self(), SIGPIPE);
      EXPECT_TRUE(logger.flush(kGuard));
      sigset_t pending;
      sigpending(&pending);
      pending_after = sigismember(&pending, SIGPIPE) == 1;
      const timespec now{};
      sigtimedwait(&pipe_signal, nullptr, &now);  // none left behind
    }).join();
    EXPECT_EQ(pending_after, pending_before);
  }
}

TEST(ServiceLogger, AClosedPipeLosesLinesWithoutSigpipe) {
  PipeFds pipe;
  pipe.close_read();
  ServiceLogger logger(pipe.write);
  logger.log(Level::Error, "tavi_voice", "nobody hears this");
  // Written and lost: the process is still here (SIGPIPE would have ended it).
  EXPECT_TRUE(logger.flush(kGuard));
  logger.log(Level::Error, "tavi_voice", "nor this");
  EXPECT_TRUE(logger.flush(kGuard));
}

TEST(ServiceLogger, FacadeFlushReachesTheInstalledLogger) {
  PipeFds pipe;
  install(std::make_shared<ServiceLogger>(pipe.write));
  info("tavi_voice", "one");
  // A value cannot start a line of its own.
  warn("tavi_voice::server", "cannot read {}", "/tmp/a\r\n[tts] forged");
  EXPECT_TRUE(flush(kGuard));
  install(nullptr);
  EXPECT_TRUE(flush(0ms)) << "nothing to wait for without a logger";
  pipe.close_write();
  EXPECT_EQ(pipe.read_all(), "[tts] one\n[tts] cannot read /tmp/a\\r\\n[tts] forged\n");
}

}  // namespace
}  // namespace tavi_voice::log

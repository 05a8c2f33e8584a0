#include "common/log.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/quoted.h"
#include "common/utf8.h"

namespace tavi_voice::log {
namespace {

// The installed logger. Never destroyed: threads that outlive main (a
// detached thread, a job still running while the process exits) may log, or
// flush, while static objects are being destroyed.
struct Registry {
  std::mutex mutex;
  std::shared_ptr<Logger> logger;  // guarded by mutex
};

Registry& registry() {
  static Registry* const r = new Registry;
  return *r;
}

std::shared_ptr<Logger> current() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.logger;
}

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// How long one write may keep the descriptor before its alarm cuts it
// short. A descriptor can poll writable and then hold a write in the kernel
// (a terminal or a socket whose reader stalls): no writer holds it longer,
// so a flush never waits long for another writer's write.
constexpr nanoseconds kWriteSlice = std::chrono::milliseconds(10);
// The shortest slice, whatever is left of a flush's time: one that ends
// before the write can start would guard nothing.
constexpr nanoseconds kLeastSlice = std::chrono::milliseconds(1);

// How often a flush that waits for another writer looks again.
constexpr std::chrono::milliseconds kLockStep{10};

timespec to_timespec(nanoseconds t) {
  return {static_cast<time_t>(t.count() / 1'000'000'000), static_cast<long>(t.count() % 1'000'000'000)};
}

// The alarm's signal, a real-time one that nothing else here uses.
int alarm_signal() { return SIGRTMAX; }

// A timer of the thread that makes it, armed around each write: a write the
// descriptor holds in the kernel returns when it fires, with the bytes taken
// so far or EINTR, since the signal's handler does nothing and is installed
// without SA_RESTART. It fires again every slice until it is disarmed: a
// thread may lose the processor between arming it and entering the write,
// and an expiry that came before the write would leave that write with no
// timer at all. Use it on that thread only.
//
// Without a timer (none to be had: RLIMIT_SIGPENDING) a write is not cut
// short; error() says so.
class WriteAlarm {
 public:
  WriteAlarm() {
    static const int handler = [] {
      struct sigaction action {};
      action.sa_handler = [](int) {};
      sigemptyset(&action.sa_mask);
      return ::sigaction(alarm_signal(), &action, nullptr) == 0 ? 0 : errno;
    }();
    if ((error_ = handler) != 0) return;
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = alarm_signal();
    event._sigev_un._tid = ::gettid();  // glibc names no member for it
    if (::timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) error_ = errno;
  }
  ~WriteAlarm() {
    if (error_ == 0) ::timer_delete(timer_);
  }
  WriteAlarm(const WriteAlarm&) = delete;
  WriteAlarm& operator=(const WriteAlarm&) = delete;

  // 0, or why there is no alarm.
  int error() const { return error_; }

  // write(2), cut short after `slice` once it has begun. `enters` runs just before the call. It never raises SIGPIPE: a
  // flush runs on a thread whose process may not ignore it. A SIGPIPE this
  // write raised is taken back; one already pending stays.
  ssize_t write(int fd, const char* data, std::size_t size, nanoseconds slice,
                const std::function<void()>& enters) {
    sigset_t pipe_signal, alarm, before, pending;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigemptyset(&alarm);
    sigaddset(&alarm, alarm_signal());
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
    sigpending(&pending);
    const bool pipe_pending = sigismember(&pending, SIGPIPE) == 1;
    const timespec every = to_timespec(slice);
    if (error_ == 0) {
      const itimerspec armed{every, every};
      ::timer_settime(timer_, 0, &armed, nullptr);
    }
    if (enters) enters();
    const ssize_t n = ::write(fd, data, size);
    const int error = errno;
    if (error_ == 0) {
      // Still unblocked here: a signal the timer raised meanwhile is handled
      // now, and interrupts nothing later on this thread.
      const itimerspec disarmed{};
      ::timer_settime(timer_, 0, &disarmed, nullptr);
    }
    if (n < 0 && error == EPIPE && !pipe_pending) {
      const timespec now{};
      sigtimedwait(&pipe_signal, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = error;
    return n;
  }

 private:
  timer_t timer_{};
  int error_ = 0;
};

// Waits at most `most` (none: as long as it takes) until `fd` takes bytes
// or reports a failure, which the write then meets; true when it does.
bool await_room(int fd, std::optional<nanoseconds> most) {
  pollfd p{fd, POLLOUT, 0};
  const timespec wait = to_timespec(most.value_or(nanoseconds(0)));
  return ::ppoll(&p, 1, most ? &wait : nullptr, nullptr) > 0;
}

// The time a flush may spend, in all, on a descriptor that takes no bytes.
class Patience {
 public:
  explicit Patience(nanoseconds limit) : left_(std::max(limit, nanoseconds(0))) {}
  nanoseconds left() const { return left_; }
  bool spent() const { return left_ == nanoseconds(0); }
  void spend(nanoseconds t) { left_ -= std::clamp(t, nanoseconds(0), left_); }

 private:
  nanoseconds left_;
};

}  // namespace

struct ServiceLogger::Queue {
  Queue(int f, std::size_t cap, LoggerSeams s) : fd(f), capacity(cap), seams(std::move(s)) {}

  const int fd;
  const std::size_t capacity;
  const LoggerSeams seams;

  // The time holders of the descriptor spent, in all, on a descriptor that
  // took no bytes. A flush that waits for a holder counts only this: a
  // holder that waits for a processor costs it nothing.
  std::atomic<std::int64_t> stalled_ns{0};

  std::mutex mutex;
  std::condition_variable wake;   // the writer: lines queued, a flush over, or stopping
  std::condition_variable freed;  // a flush: the descriptor no longer held
  std::deque<std::string> lines;  // guarded by mutex: not yet written, oldest first
  std::size_t front_written = 0;  // guarded by mutex: bytes of lines.front() already out
  std::size_t bytes = 0;          // guarded by mutex: sum of the queued lines' sizes
  std::uint64_t queued = 0;       // guarded by mutex: lines accepted so far
  std::uint64_t done = 0;         // guarded by mutex: lines written (or lost) so far
  int flushing = 0;               // guarded by mutex: flushes under way; the writer leaves the descriptor to them
  bool stopping = false;          // guarded by mutex
  // Whoever writes to the descriptor (the writer thread or a flush) holds
  // it, so that each byte goes out once and in order. The holder waits for
  // the descriptor in poll (the writer thread only without it), or in a
  // write its alarm cuts short within a slice; `unguarded`: in a write with
  // no alarm, which only the writer thread makes.
  bool held = false;       // guarded by mutex
  bool unguarded = false;  // guarded by mutex
  std::atomic<std::uint64_t> dropped{0};

  bool written(std::uint64_t until) {
    std::lock_guard lock(mutex);
    return done >= until;
  }

  nanoseconds stalled(nanoseconds t) {
    stalled_ns.fetch_add(t.count(), std::memory_order_relaxed);
    return t;
  }

  // REQUIRES: mutex is held, and `held` is not.
  void take(const WriteAlarm& alarm) {
    held = true;
    unguarded = alarm.error() != 0;
  }
  // Gives the descriptor back. REQUIRES: mutex is not held.
  void release() {
    {
      std::lock_guard lock(mutex);
      held = false;
    }
    freed.notify_all();
  }

  // Writes the front of the queue once, at most PIPE_BUF bytes, cut short
  // after `most`. What the descriptor takes leaves the queue. A chunk it
  // refuses (a closed pipe, a bad descriptor) is lost: a lost log line must
  // never stop the process. Returns the time spent on a descriptor that took
  // nothing: zero when it took bytes.
  // REQUIRES: the descriptor is held.
  nanoseconds write_front(WriteAlarm& alarm, nanoseconds most) {
    most = std::max(most, kLeastSlice);
    std::string chunk;
    {
      std::lock_guard lock(mutex);
      std::size_t skip = front_written;
      for (auto it = lines.begin(); it != lines.end() && chunk.size() < PIPE_BUF; ++it, skip = 0) {
        chunk.append(std::string_view(*it).substr(skip, PIPE_BUF - chunk.size()));
      }
    }
    if (chunk.empty()) return {};
    const auto start = Clock::now();
    const ssize_t n = alarm.write(fd, chunk.data(), chunk.size(), most, seams.write_enters);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      // Time beyond `most` went to waiting for a processor (the write may
      // have begun late, and been cut short only by a later expiry).
      return stalled(std::min<nanoseconds>(Clock::now() - start, most));
    }
    std::lock_guard lock(mutex);
    consume(n > 0 ? static_cast<std::size_t>(n) : chunk.size());
    return {};
  }

  // Writes queued lines, oldest first, until `until` lines in all are out;
  // false once the descriptor has taken no bytes for all of `patience`.
  // REQUIRES: the descriptor is held.
  bool write_out(std::uint64_t until, Patience& patience, WriteAlarm& alarm) {
    while (!written(until)) {
      // A descriptor with room costs nothing, whatever the scheduler does
      // meanwhile; only a wait for room that did not come at once counts.
      if (!await_room(fd, nanoseconds(0))) {
        if (patience.spent()) return false;
        const auto start = Clock::now();
        const nanoseconds most = patience.left();
        await_room(fd, most);
        patience.spend(stalled(std::min<nanoseconds>(Clock::now() - start, most)));
        continue;
      }
      const nanoseconds stall = write_front(alarm, std::min(patience.left(), kWriteSlice));
      patience.spend(stall);
      if (stall > nanoseconds(0) && patience.spent()) return false;
    }
    return true;
  }

  // Drops `n` bytes, written or lost, from the front of the queue.
  // REQUIRES: mutex is held.
  void consume(std::size_t n) {
    while (n > 0 && !lines.empty()) {
      const std::size_t rest = lines.front().size() - front_written;
      if (n < rest) {
        front_written += n;
        return;
      }
      n -= rest;
      bytes -= lines.front().size();
      lines.pop_front();
      front_written = 0;
      ++done;
    }
  }

  // The writer thread's body: writes what is queued, until the logger stops
  // and the queue is empty.
  void run() {
    // Signals belong to the other threads; the alarm's is let through only
    // around a write.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    // Without one (no timer to be had) this thread still writes, and a flush
    // counts all the time it waits for such a write.
    WriteAlarm alarm;
    if (seams.writer_starts) seams.writer_starts();
    for (;;) {
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return lines.empty() ? stopping : flushing == 0; });
        if (lines.empty()) return;
      }
      // Room is awaited without the descriptor held: a flush may take it.
      await_room(fd, std::nullopt);
      {
        std::lock_guard lock(mutex);
        if (held || flushing > 0) continue;
        take(alarm);
      }
      const nanoseconds stall = write_front(alarm, kWriteSlice);
      release();
      // A descriptor that polls writable and refuses at once (a full one
      // set non-blocking) is tried again a slice later, not in a spin.
      if (stall > nanoseconds(0)) std::this_thread::sleep_for(kWriteSlice - stall);
    }
  }

  // Waits, `timeout` in all, for the writer thread to write the first
  // `until` lines: for a flush without an alarm of its own.
  bool await_writer(std::uint64_t until, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!written(until)) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(kLockStep);
    }
    return true;
  }
};

ServiceLogger::ServiceLogger(int fd, std::size_t queue_bytes, LoggerSeams seams)
    : queue_(std::make_shared<Queue>(fd, queue_bytes, std::move(seams))) {
  // The thread holds the queue: it may still wait for the descriptor when
  // the logger goes.
  std::thread([q = queue_] { q->run(); }).detach();
}

ServiceLogger::~ServiceLogger() {
  flush(SHUTDOWN_WAIT);
  {
    std::lock_guard lock(queue_->mutex);
    queue_->stopping = true;
  }
  queue_->wake.notify_all();
}

bool ServiceLogger::enabled(Level level, std::string_view target) const {
  return level <= Level::Info && target.starts_with("tavi_voice");
}

void ServiceLogger::log(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  std::string line;
  line.reserve(message.size() + 7);
  line += "[tts] ";
  line += message;
  line += '\n';
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->stopping || line.size() > queue_->capacity - queue_->bytes) {
      queue_->dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    queue_->bytes += line.size();
    queue_->lines.push_back(std::move(line));
    ++queue_->queued;
  }
  queue_->wake.notify_one();
}

bool ServiceLogger::flush(std::chrono::milliseconds timeout) {
  Queue& q = *queue_;
  std::uint64_t until = 0;
  {
    std::lock_guard lock(q.mutex);
    until = q.queued;
    if (q.done >= until) return true;
  }
  WriteAlarm alarm;
  // Without an alarm a write could hold this thread for good: the writer
  // thread writes them instead.
  if (alarm.error() != 0) return q.await_writer(until, timeout);
  {
    std::lock_guard lock(q.mutex);
    ++q.flushing;
  }
  struct Over {
    Queue& q;
    ~Over() {
      {
        std::lock_guard lock(q.mutex);
        --q.flushing;
      }
      q.wake.notify_all();
    }
  } over{q};

  Patience patience(timeout);
  // Another writer holds the descriptor for one write at most (the writer
  // thread then leaves it to this flush). Only the time it spends on a
  // descriptor that takes nothing counts, not its wait for a processor; but
  // all of a write with no alarm, which nothing else ends.
  auto since = Clock::now();
  auto seen = q.stalled_ns.load(std::memory_order_relaxed);
  const auto charge_holder = [&](bool unguarded) {
    const auto now = Clock::now();
    const auto stalled = q.stalled_ns.load(std::memory_order_relaxed);
    patience.spend(unguarded ? now - since : std::min<nanoseconds>(now - since, nanoseconds(stalled - seen)));
    since = now;
    seen = stalled;
  };
  {
    std::unique_lock lock(q.mutex);
    while (q.held) {
      if (q.done >= until) return true;
      q.freed.wait_for(lock, kLockStep);
      charge_holder(q.unguarded);
      if (patience.spent()) return false;
    }
    charge_holder(false);
    q.take(alarm);
  }
  struct Release {
    Queue& q;
    ~Release() { q.release(); }
  } release{q};
  // What the writer thread has not taken, this thread writes: a starved
  // writer loses no line.
  return q.write_out(until, patience, alarm);
}

std::uint64_t ServiceLogger::dropped() const { return queue_->dropped.load(std::memory_order_relaxed); }

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t start = 0; const auto c = utf8::next(text, pos); start = pos) {
    const std::string_view bytes = text.substr(start, pos - start);
    if (*c < 0x20 || (*c >= 0x7f && *c <= 0x9f) || *c == 0x2028 || *c == 0x2029) {
      append_escape(out, *c);
    } else if (*c == utf8::REPLACEMENT_CHARACTER && bytes != "\xEF\xBF\xBD") {
      // Bytes that are not UTF-8 stay what they were, but for 0x80..0x9F. A
      // terminal that reads UTF-8 and takes a byte it cannot decode for the
      // 8-bit character of that value would find a C1 control there (0x9B
      // starts a control sequence); in well-formed UTF-8 the same bytes only
      // continue a character, and stay. (A terminal set to 8-bit characters
      // is not reading this log as UTF-8 at all: no escape helps it.) The
      // overlong forms of the C0 controls hold one of them too, so a lenient
      // decoder finds none.
      for (const char b : bytes) {
        const auto u = static_cast<unsigned char>(b);
        if (u >= 0x80 && u <= 0x9f) {
          out += fmt::format("\\x{:02x}", u);
        } else {
          out += b;
        }
      }
    } else {
      out += bytes;
    }
  }
  return out;
}

void install(std::shared_ptr<Logger> logger) {
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  std::swap(r.logger, logger);
  lock.unlock();
  // `logger` now holds the old one, released outside the lock: its
  // destructor may wait for its writer.
}

bool enabled(Level level, std::string_view target) {
  auto logger = current();
  return logger && logger->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (auto logger = current(); logger && logger->enabled(level, target)) {
    logger->log(level, target, one_line(message));
  }
}

bool flush(std::chrono::milliseconds timeout) {
  auto logger = current();
  return !logger || logger->flush(timeout);
}

}  // namespace tavi_voice::log

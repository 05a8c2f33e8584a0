#include "common/log.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <limits>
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

// How often a flush that waits for the writer thread looks at the
// descriptor.
constexpr std::chrono::milliseconds kFlushStep{10};

// write(2) that never raises SIGPIPE: a flush runs on the caller's thread,
// whose process may not ignore it. A signal this write raised is taken back.
ssize_t write_quietly(int fd, const char* data, std::size_t size) {
  sigset_t pipe_signal, before;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
  const ssize_t n = ::write(fd, data, size);
  const int error = errno;
  if (n < 0 && error == EPIPE) {
    const timespec now{};
    sigtimedwait(&pipe_signal, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = error;
  return n;
}

// The time a writer may spend, in all, waiting for the descriptor to take
// bytes; none: as long as it takes. Time spent on anything else (waiting
// for a processor, copying) is not counted.
class Patience {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Patience(std::optional<std::chrono::milliseconds> limit) : left_(limit) {
    if (left_) left_ = std::max(*left_, std::chrono::milliseconds(0));
  }

  // Waits, at most `most` (none: no bound of its own) and the time left,
  // until the descriptor takes bytes or reports a failure (which the write
  // then meets); true when it does. The time waited is spent.
  bool wait(int fd, std::optional<std::chrono::milliseconds> most = std::nullopt) {
    const auto wait = left_ ? std::min(most.value_or(*left_), *left_) : most;
    pollfd p{fd, POLLOUT, 0};
    const auto before = Clock::now();
    const int ready = ::poll(&p, 1, wait ? static_cast<int>(wait->count()) : -1);
    if (left_) *left_ -= std::min(*left_, std::chrono::ceil<std::chrono::milliseconds>(Clock::now() - before));
    return ready > 0;
  }

  bool spent() const { return left_ && left_->count() == 0; }

 private:
  std::optional<std::chrono::milliseconds> left_;
};

}  // namespace

struct ServiceLogger::Queue {
  Queue(int f, std::size_t cap, std::function<void()> start)
      : fd(f), capacity(cap), writer_starts(std::move(start)) {}

  const int fd;
  const std::size_t capacity;
  const std::function<void()> writer_starts;

  // Held by whoever writes to the descriptor, the writer thread or a flush,
  // so that each byte goes out once and in order. Its holder waits for the
  // descriptor only in poll, and writes no more than a pipe that polls
  // writable takes at once (PIPE_BUF): a flush that waits for it waits for
  // a descriptor that takes no bytes, or for a thread to get a processor.
  std::timed_mutex writing;

  std::mutex mutex;
  std::condition_variable wake;   // the writer: lines queued, or stopping
  std::deque<std::string> lines;  // guarded by mutex: not yet written, oldest first
  std::size_t front_written = 0;  // guarded by mutex: bytes of lines.front() already out
  std::size_t bytes = 0;          // guarded by mutex: sum of the queued lines' sizes
  std::uint64_t queued = 0;       // guarded by mutex: lines accepted so far
  std::uint64_t done = 0;         // guarded by mutex: lines written (or lost) so far
  bool stopping = false;          // guarded by mutex
  std::atomic<std::uint64_t> dropped{0};

  bool written(std::uint64_t until) {
    std::lock_guard lock(mutex);
    return done >= until;
  }

  // Writes queued lines, oldest first, until `until` lines in all are out or
  // none is left; false when the descriptor took no bytes within `patience`.
  // A chunk the descriptor refuses (a closed pipe, a bad descriptor) is lost:
  // a lost log line must never stop the process.
  // REQUIRES: `writing` is held.
  bool write_out(std::uint64_t until, Patience& patience) {
    std::string chunk;
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (done >= until || lines.empty()) return true;
        chunk.clear();
        std::size_t skip = front_written;
        for (auto it = lines.begin(); it != lines.end() && chunk.size() < PIPE_BUF; ++it, skip = 0) {
          chunk.append(std::string_view(*it).substr(skip, PIPE_BUF - chunk.size()));
        }
      }
      while (!patience.wait(fd)) {
        if (patience.spent()) return false;
      }
      const ssize_t n = write_quietly(fd, chunk.data(), chunk.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      std::lock_guard lock(mutex);
      consume(n > 0 ? static_cast<std::size_t>(n) : chunk.size());
    }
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
    // Signals belong to the other threads.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    if (writer_starts) writer_starts();
    for (;;) {
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return !lines.empty() || stopping; });
        if (lines.empty()) return;
      }
      std::lock_guard hold(writing);
      Patience forever(std::nullopt);
      write_out(std::numeric_limits<std::uint64_t>::max(), forever);
    }
  }
};

ServiceLogger::ServiceLogger(int fd, std::size_t queue_bytes, std::function<void()> writer_starts)
    : queue_(std::make_shared<Queue>(fd, queue_bytes, std::move(writer_starts))) {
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
  }
  Patience patience(timeout);
  std::unique_lock hold(q.writing, std::defer_lock);
  // The writer thread holds the descriptor. While the descriptor takes
  // bytes, the writer is only waiting for a processor and its lines are on
  // their way: only the time the descriptor takes none counts.
  while (!hold.try_lock_for(kFlushStep)) {
    if (q.written(until)) return true;
    if (!patience.wait(q.fd, kFlushStep) && patience.spent()) return false;
  }
  // What the writer thread has not taken, this thread writes: a starved
  // writer loses no line.
  return q.write_out(until, patience);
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

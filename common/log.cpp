#include "common/log.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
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

// Writes all of `bytes`, or gives up on the first error: a lost log line must
// never stop the process.
void write_all(int fd, const std::string& bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

struct ServiceLogger::Queue {
  Queue(int f, std::size_t cap) : fd(f), capacity(cap) {}

  const int fd;
  const std::size_t capacity;

  std::mutex mutex;
  std::condition_variable wake;     // the writer: lines queued, or stopping
  std::condition_variable written;  // flushers: `done` moved on
  std::deque<std::string> lines;    // guarded by mutex
  std::size_t bytes = 0;            // guarded by mutex: sum of the queued lines' sizes
  std::uint64_t queued = 0;         // guarded by mutex: lines accepted so far
  std::uint64_t done = 0;           // guarded by mutex: lines written (or lost) so far
  bool stopping = false;            // guarded by mutex
  std::atomic<std::uint64_t> dropped{0};

  // The writer thread's body: takes everything queued, writes it in one go,
  // until the logger stops and the queue is empty.
  void run() {
    // Signals belong to the other threads; a write to a closed pipe then fails
    // with EPIPE here instead of raising SIGPIPE.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::string batch;
    for (;;) {
      std::uint64_t taken = 0;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return !lines.empty() || stopping; });
        if (lines.empty()) return;
        batch.clear();
        for (const auto& line : lines) batch += line;
        taken = lines.size();
        lines.clear();
        bytes = 0;
      }
      write_all(fd, batch);
      {
        std::lock_guard lock(mutex);
        done += taken;
      }
      written.notify_all();
    }
  }
};

ServiceLogger::ServiceLogger(int fd, std::size_t queue_bytes)
    : queue_(std::make_shared<Queue>(fd, queue_bytes)) {
  // The thread holds the queue: it may still be blocked in a write when the
  // logger goes.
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
  std::unique_lock lock(queue_->mutex);
  const std::uint64_t target = queue_->queued;
  return queue_->written.wait_for(lock, timeout, [&] { return queue_->done >= target; });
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
      // Bytes that are not UTF-8 stay what they were, but for 0x80..0x9F: a
      // terminal that reads 8-bit characters takes those for C1 controls
      // (0x9B starts a control sequence). The overlong forms of the C0
      // controls hold one of them too, so a lenient decoder finds none.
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

// The logging facade: records with a level and a target (the emitting
// module's path, e.g. "tavi_voice::model"), handed to one installed logger.
//
// Until a logger is installed every record is dropped. install() may be called
// at any time; records are then delivered to the new logger. The installed
// logger stays alive through the process's exit (static destruction included);
// flush it before the process ends. Safe to use from any thread.
//
// Every record reaches the logger as one line (see one_line): a value from
// outside (a client's path, an environment variable) can neither start a line
// of its own in the log nor send a terminal control sequence.
//
//   log::install(std::make_shared<log::ServiceLogger>());
//   log::info("tavi_voice", "listening on 127.0.0.1:{}", port);
//   log::flush(std::chrono::milliseconds(500));  // before the process exits
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tavi_voice::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(Level level, std::string_view target, std::string_view message) = 0;
  // Waits until what was logged before the call is out, or `timeout` has
  // passed; true when it is out. Loggers that write at once have nothing to do.
  virtual bool flush(std::chrono::milliseconds timeout) { return true; }
};

// Where a test steps into the process logger.
struct LoggerSeams {
  // Runs first on the writer thread (a test holds it there, as a thread that
  // gets no processor).
  std::function<void()> writer_starts = nullptr;
  // Runs on the writing thread, its timer armed, just before each write (a
  // test delays it there, as a thread preempted at that point).
  std::function<void()> write_enters = nullptr;
};

// The process logger: keeps records whose target begins with "tavi_voice" at
// info or more severe, and writes "[tts] " + message + "\n" to a file
// descriptor (standard error by default), whole lines only, never mixed.
//
// log() never waits for the descriptor: it hands the line to a writer thread
// through a queue of at most `queue_bytes` bytes and drops the line when the
// queue is full, so a host that stops reading standard error never stalls a
// thread that logs (the synthesis included). A line that cannot be written
// (a closed pipe, a bad descriptor) is lost.
//
// flush() does not rely on the writer thread getting a processor: the lines
// it has not taken, the flushing thread writes itself. Whatever the threads'
// scheduling, a line logged before a flush is out when the flush returns
// true. `timeout` bounds, in all, the time the descriptor takes no bytes:
// waits for it to poll writable, and writes it holds in the kernel (a
// stalled terminal or socket), which a per-thread timer cuts short. The
// timer fires every slice (10 ms, or what is left of the flush's time, but
// no less than 1 ms) until the write returns, so a write that begins late,
// its thread having lost the processor after arming it, is still cut short
// within a slice. A write that took some bytes is progress, even when the
// descriptor then held it until its timer; time the threads wait for a
// processor is not counted. So once the descriptor stops taking bytes, a
// flush ends within `timeout` and 10 ms more (the write that took the last
// bytes); another holder of the descriptor keeps it for one write, which
// its timer cuts short within a slice once it has begun, so a flush never
// waits on it for good. What is left: a write the kernel holds in a wait
// that only SIGKILL ends (a file on a hard-mounted network file system
// that stopped answering) holds the flush until it ends, whoever makes it.
// The timers raise SIGRTMAX, whose handler (installed by the first logger,
// and doing nothing) the rest of the process leaves alone.
//
// Without timers to be had (RLIMIT_SIGPENDING spent) the logger still
// writes, but nothing cuts a write short: the writer thread stays in a
// write that the descriptor holds, the lines behind it wait (and, the queue
// full, are dropped), and a flush no longer writes itself but waits for the
// writer thread, counting all the time that passes, a wait for a processor
// included, so it still ends within `timeout`.
//
// The writer thread shares the queue with the logger and outlives it when it
// still waits for the descriptor: the destructor flushes within
// SHUTDOWN_WAIT, and no longer.
class ServiceLogger final : public Logger {
 public:
  static constexpr std::size_t QUEUE_BYTES = std::size_t(1) << 20;
  static constexpr std::chrono::milliseconds SHUTDOWN_WAIT{500};

  // Starts the writer thread; throws std::system_error when it cannot.
  explicit ServiceLogger(int fd = 2, std::size_t queue_bytes = QUEUE_BYTES, LoggerSeams seams = {});
  ~ServiceLogger() override;
  ServiceLogger(const ServiceLogger&) = delete;
  ServiceLogger& operator=(const ServiceLogger&) = delete;

  bool enabled(Level level, std::string_view target) const override;
  void log(Level level, std::string_view target, std::string_view message) override;
  bool flush(std::chrono::milliseconds timeout) override;

  // Lines dropped so far because the queue was full.
  std::uint64_t dropped() const;

  struct Queue;

 private:
  std::shared_ptr<Queue> queue_;
};

// `text` as one line of ordinary text. Line feed, carriage return, tab and
// NUL are written as the two characters \n, \r, \t and \0; the other control
// characters (C0, DEL, C1) and the separators U+2028 and U+2029, which some
// readers also break lines at, as \u{hex}, the way the quoted form writes them.
// A byte 0x80..0x9F outside a well-formed UTF-8 sequence, which a terminal
// that falls back to 8-bit characters for bytes it cannot decode takes for
// a C1 control, is written as \x and two lowercase hex digits. Everything
// else is kept as it is, backslashes and the other bytes that are not UTF-8
// included: ordinary messages read the same.
//
//   one_line("a\r\nb\x1b") == R"(a\r\nb\u{1b})"
//   one_line("csi\x9b" "31m") == R"(csi\x9b31m)"
std::string one_line(std::string_view text);

// Installs `logger` as the process's logger (nullptr: drop every record).
void install(std::shared_ptr<Logger> logger);

// Whether the installed logger wants records of this level and target.
bool enabled(Level level, std::string_view target);

// Hands a formatted record, made one line, to the installed logger, when it
// wants it.
void write(Level level, std::string_view target, std::string_view message);

// Flushes the installed logger (see Logger::flush); true without a logger.
bool flush(std::chrono::milliseconds timeout);

template <typename... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Error, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Info, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Debug, target, f, std::forward<Args>(args)...);
}

}  // namespace tavi_voice::log

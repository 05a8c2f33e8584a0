// A program run by a test as a child process, with an environment of the
// test's choosing (nothing inherited), standard input on a pipe, /dev/null or
// closed, and standard output and error each collected by a reader thread (so
// the child never blocks on them).
//
// The timeouts below only guard a test against a hang; they assert no speed.
//
// Owns the child: the destructor kills it (SIGKILL) if it still runs, and
// reaps it. Use from the test's thread; out() and err() may be read at any
// time.
//
//   ChildProcess child(TAVI_VOICE_PROGRAM, {.env = {{"TAVI_TTS_TOKEN", "t"}}});
//   auto line = child.wait_stdout_line(std::chrono::seconds(60));
//   child.close_input();
//   EXPECT_EQ(child.wait(std::chrono::seconds(10)), 0);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavi_voice::test {

class ChildProcess {
 public:
  enum class Input { Pipe, DevNull, Closed };

  struct Options {
    std::vector<std::string> args;            // after the program name
    std::map<std::string, std::string> env;   // the whole environment
    Input input = Input::Pipe;
    // Standard error goes to the standard output pipe, so the order of the
    // two is kept; err() then stays empty.
    bool merge_stderr = false;
    // Standard error goes to this descriptor of the test's (a terminal, say);
    // err() then stays empty.
    int stderr_fd = -1;
  };

  // Starts `program`; throws std::runtime_error when it cannot.
  ChildProcess(const std::string& program, Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Closes the test's end of the child's standard input (Input::Pipe).
  void close_input();

  // The first line of standard output, its '\n' included, once it is whole;
  // nothing when the output ends first or `timeout` passes.
  std::optional<std::string> wait_stdout_line(std::chrono::milliseconds timeout);

  // Whether standard output (error) comes to contain `text` before it ends or
  // `timeout` passes.
  bool wait_stdout(std::string_view text, std::chrono::milliseconds timeout);
  bool wait_stderr(std::string_view text, std::chrono::milliseconds timeout);

  // The exit code (128 + the signal number for a child killed by a signal),
  // once the child has ended and its output has been read to the end;
  // nothing when it still runs after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);

  // Standard output and standard error as read so far.
  std::string out() const;
  std::string err() const;

 private:
  struct Stream {
    int fd = -1;
    std::string text;
    bool ended = false;
    std::thread reader;
  };
  void read_all(Stream& stream);
  bool wait_stream(const Stream& stream, std::chrono::milliseconds timeout, auto done);

  pid_t pid_ = -1;
  int input_fd_ = -1;
  std::optional<int> exit_code_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Stream out_;
  Stream err_;
};

}  // namespace tavi_voice::test

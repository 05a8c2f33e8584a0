/*
 * Spawns a program with posix_spawn and wires its standard input, output and error to pipes or
 * files. One reader thread per output pipe appends to that stream's text under a shared mutex and
 * signals a condition variable. The wait_* methods block on that variable until a test over the
 * text holds, the stream ends, or the timeout passes. wait() polls waitpid and joins the readers;
 * the destructor kills and reaps a child whose exit code was never recorded.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tavi_voice::test {
namespace {

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    // O_CLOEXEC keeps these ends out of other children spawned meanwhile; the dup2 in the file
    // actions clears the flag on the child's copies.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read = fds[0];
    write = fds[1];
  }
};

}  // namespace

ChildProcess::ChildProcess(const std::string& program, Options options) {
  Pipe out, err;
  std::optional<Pipe> in;
  if (options.input == Input::Pipe) in.emplace();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  switch (options.input) {
    case Input::Pipe:
      posix_spawn_file_actions_adddup2(&actions, in->read, STDIN_FILENO);
      break;
    case Input::DevNull:
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
      break;
    case Input::Closed:
      posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
      break;
  }
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  // merge_stderr wins, then a caller descriptor of 0 or more, else the err pipe; in the first two
  // cases the err pipe's write end is closed unused below, so its reader sees end-of-file at once.
  const int err_to = options.merge_stderr ? out.write : options.stderr_fd >= 0 ? options.stderr_fd : err.write;
  posix_spawn_file_actions_adddup2(&actions, err_to, STDERR_FILENO);

  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  // The child's environment is exactly this map; an empty map gives it an empty environment.
  for (const auto& [name, value] : options.env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out.write);
  ::close(err.write);
  if (in) ::close(in->read);
  if (spawned != 0) {
    ::close(out.read);
    ::close(err.read);
    if (in) ::close(in->write);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));
  }
  // Ends move into members only after a successful spawn; from here on the destructor closes them.
  if (in) input_fd_ = in->write;
  out_.fd = out.read;
  err_.fd = err.read;
  // The threads start last, once the fields they read through this are set.
  out_.reader = std::thread([this] { read_all(out_); });
  err_.reader = std::thread([this] { read_all(err_); });
}

ChildProcess::~ChildProcess() {
  if (!exit_code_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  close_input();
  // The readers end on end-of-file, which comes once the child is dead and every write end is
  // closed.
  for (Stream* s : {&out_, &err_}) {
    if (s->reader.joinable()) s->reader.join();
    if (s->fd >= 0) ::close(s->fd);
  }
}

void ChildProcess::read_all(Stream& stream) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(stream.fd, buffer, sizeof buffer);
    // An interrupted read is retried before the lock is taken.
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mutex_);
    // End-of-file (0) and a read error both end the stream and wake waiters.
    if (n <= 0) {
      stream.ended = true;
      changed_.notify_all();
      return;
    }
    stream.text.append(buffer, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
}

void ChildProcess::close_input() {
  if (input_fd_ >= 0) ::close(input_fd_);
  input_fd_ = -1;
}

bool ChildProcess::wait_stream(const Stream& stream, std::chrono::milliseconds timeout, auto done) {
  std::unique_lock lock(mutex_);
  // The result is checked again with done(), so a stream that ended without the text gives false.
  changed_.wait_for(lock, timeout, [&] { return done() || stream.ended; });
  return done();
}

std::optional<std::string> ChildProcess::wait_stdout_line(std::chrono::milliseconds timeout) {
  if (!wait_stream(out_, timeout, [&] { return out_.text.find('\n') != std::string::npos; }))
    return std::nullopt;
  std::lock_guard lock(mutex_);
  // The line is not removed from the text, so a second call returns the same line.
  return out_.text.substr(0, out_.text.find('\n') + 1);
}

bool ChildProcess::wait_stdout(std::string_view text, std::chrono::milliseconds timeout) {
  return wait_stream(out_, timeout, [&] { return out_.text.find(text) != std::string::npos; });
}

bool ChildProcess::wait_stderr(std::string_view text, std::chrono::milliseconds timeout) {
  return wait_stream(err_, timeout, [&] { return err_.text.find(text) != std::string::npos; });
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  // A recorded code is returned without calling waitpid, since the child is already reaped.
  if (exit_code_) return exit_code_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    // WNOHANG polls; the 5 ms sleep keeps the loop from spinning until the deadline.
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // For example, exit(3) gives 3, and death by SIGKILL (9) gives 137.
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // The child is gone: its ends of the pipes are closed, so the readers end.
  for (Stream* s : {&out_, &err_})
    if (s->reader.joinable()) s->reader.join();
  return exit_code_;
}

std::string ChildProcess::out() const {
  std::lock_guard lock(mutex_);
  return out_.text;
}

std::string ChildProcess::err() const {
  std::lock_guard lock(mutex_);
  return err_.text;
}

}  // namespace tavi_voice::test

/*
 * Blocks on standard input on a detached thread and discards the bytes it reads. A zero read (end
 * of input) or any error other than EINTR flushes output and the log, then ends the process with
 * code 0.
 */
#include "src/main/stdin_watchdog.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "common/log.h"

namespace tavi_voice::main {

void watch_stdin() {
  std::array<char, STDIN_READ_SIZE> buffer;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  std::fflush(stdout);
  log::flush(EXIT_LOG_FLUSH);
  ::_exit(0);
}

void start_stdin_watchdog() { std::thread(watch_stdin).detach(); }

}  // namespace tavi_voice::main

// The standard-input watchdog: the host keeps the service alive by keeping
// its standard input open. When the input ends (or cannot be read) the
// process ends at once with exit code 0, abandoning open connections,
// running jobs and queued audio.
//
// The process ends by _exit, not exit: exit would run the destructors of
// static objects under threads that still use them. Standard output and the
// log are flushed first (the log until standard error has taken no bytes
// for EXIT_LOG_FLUSH in all, so that a host that stopped reading it does not
// keep the process alive).
//
// The watchdog thread touches no shared state and is detached; it lives until
// it ends the process.
//
//   start_stdin_watchdog();  // after the ready line
#pragma once

#include <chrono>
#include <cstddef>

namespace tavi_voice::main {

inline constexpr std::size_t STDIN_READ_SIZE = 1024;

// How long, in all, an exit waits for standard error to take queued log
// lines while it takes none.
inline constexpr std::chrono::milliseconds EXIT_LOG_FLUSH{500};

// Reads and ignores standard input, STDIN_READ_SIZE bytes at a time; at end
// of input or on a read error, flushes and ends the process with code 0.
[[noreturn]] void watch_stdin();

// Runs watch_stdin on a new detached thread. Throws std::system_error when
// the thread cannot be started.
void start_stdin_watchdog();

}  // namespace tavi_voice::main

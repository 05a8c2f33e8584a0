// Process-wide settings made first thing in main, before any file, socket or
// thread exists.
//
// - Standard descriptors: a process started with fd 0, 1 or 2 closed would
//   hand that number to the next file or socket it opens, and the ready line
//   or a log line could then land in it. Each closed one gets /dev/null.
// - SIGPIPE: a peer that hangs up, or a host that closes our standard output
//   or error, must give a write error, not kill the process.
//
// Main thread only, before other threads start.
//
//   reserve_standard_fds();
//   ignore_sigpipe();
#pragma once

namespace tavi_voice::main {

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed
// (read-only for 0, write-only for 1 and 2).
void reserve_standard_fds();

// Ignores SIGPIPE for the whole process.
void ignore_sigpipe();

}  // namespace tavi_voice::main

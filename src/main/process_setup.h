// Process-wide settings made first thing in main, before any file, socket or
// thread exists.
//
// - Standard descriptors: a process started with fd 0, 1 or 2 closed would
//   hand that number to the next file or socket it opens, and the ready line
//   or a log line could then land in it. Each closed one gets /dev/null.
// - SIGPIPE: a peer that hangs up, or a host that closes our standard output
//   or error, must give a write error, not kill the process.
// - Open files: every connection is a descriptor, and the usual soft limit
//   (1024) is far below the hard one; connections that wait for their
//   deadline must not keep a new client out.
//
// Main thread only, before other threads start.
//
//   reserve_standard_fds();
//   ignore_sigpipe();
//   auto raised = raise_open_files_limit();  // then log it
#pragma once

#include <cstdint>

#include "common/error.h"

namespace tavi_voice::main {

struct OpenFilesLimit {
  std::uint64_t before = 0;
  std::uint64_t after = 0;
};

// Raises the soft RLIMIT_NOFILE to the hard limit (to the kernel's
// per-process ceiling when the hard limit is unlimited). Fails when the limit
// cannot be read or set; the limit is then unchanged.
Result<OpenFilesLimit> raise_open_files_limit();

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed
// (read-only for 0, write-only for 1 and 2).
void reserve_standard_fds();

// Ignores SIGPIPE for the whole process.
void ignore_sigpipe();

}  // namespace tavi_voice::main

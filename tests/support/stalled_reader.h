// A descriptor whose reader has stalled, for a logger or a program's
// standard error: a pipe, a socket or a pseudo-terminal, filled, then
// `room` bytes read back. A terminal with a little room polls writable and
// then holds a longer write in the kernel.
//
// A terminal keeps its default settings, so a line feed reaches the reader
// as CR LF; the text read is given back as written. Owns both ends. Use from
// one thread.
//
//   StalledReader tty(StalledReader::Kind::Terminal, 1024);
//   ServiceLogger logger(tty.fd());
//   ...
//   EXPECT_TRUE(expected.starts_with(tty.what_arrived()));
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavi_voice::test {

// Writes copies of `filler` to `fd` until it takes no more; the descriptor is
// non-blocking only meanwhile. On a pipe, a filler of at most PIPE_BUF bytes
// goes in whole or not at all.
void fill(int fd, std::string_view filler);

class StalledReader {
 public:
  enum class Kind { Pipe, Socket, Terminal };

  // Throws std::runtime_error when the descriptor cannot be made or filled.
  StalledReader(Kind kind, std::size_t room);
  ~StalledReader();
  StalledReader(const StalledReader&) = delete;
  StalledReader& operator=(const StalledReader&) = delete;

  // The writing end.
  int fd() const { return writer_; }

  // Reads what is there now, without waiting (the reader resumes, so the
  // descriptor takes bytes again), and returns all that was written since
  // the fill.
  std::string what_arrived();

  // Reads until what was written since the fill ends with `tail`, or the
  // hang guard passes (a failure); returns it all.
  std::string read_until(std::string_view tail);

 private:
  void read_available(int timeout_ms);
  std::string written() const;

  int reader_ = -1;
  int writer_ = -1;
  std::string received_;  // as read, the rest of the filler included
};

}  // namespace tavi_voice::test

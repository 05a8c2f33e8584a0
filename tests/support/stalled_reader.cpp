/*
 * Builds a descriptor pair whose writing end is full except for `room` bytes, and collects what is
 * later written into it. The constructor fills the writer with dots, then reads back exactly room
 * bytes so that much space opens. Later reads gather everything into received_, and written()
 * drops the leading filler and the CR of each terminal CR LF.
 */
#include "tests/support/stalled_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/hang_guard.h"

namespace tavi_voice::test {
namespace {

// Filler that no log line holds.
constexpr char kFiller = '.';

}  // namespace

void fill(int fd, std::string_view filler) {
  const int flags = ::fcntl(fd, F_GETFL);
  // Non-blocking only while filling, so write returns -1 once the buffer is full instead of
  // hanging. The old flags are put back afterwards.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) throw std::runtime_error("cannot fill the descriptor");
  while (::write(fd, filler.data(), filler.size()) > 0) {
  }
  ::fcntl(fd, F_SETFL, flags);
}

StalledReader::StalledReader(Kind kind, std::size_t room) {
  int fds[2];
  bool made = false;
  switch (kind) {
    case Kind::Pipe:
      made = ::pipe2(fds, O_CLOEXEC) == 0;
      break;
    case Kind::Socket:
      made = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0;
      break;
    case Kind::Terminal:
      made = ::openpty(&fds[0], &fds[1], nullptr, nullptr, nullptr) == 0;
      // openpty takes no close-on-exec flag, so it is set on both ends afterwards.
      for (const int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      break;
  }
  if (!made) throw std::runtime_error("cannot make the descriptor");
  reader_ = fds[0];
  writer_ = fds[1];
  // Writes 4096-byte blocks until the descriptor takes no more; room bytes are then drained below.
  fill(writer_, std::string(4096, kFiller));
  std::string back(room, '\0');
  for (std::size_t got = 0; got < room;) {
    // Each read first waits through readable, under the hang guard, because the reading end is
    // blocking and would otherwise wait forever.
    if (!readable(reader_, "the filler")) throw std::runtime_error("the descriptor holds no filler");
    const ssize_t n = ::read(reader_, back.data() + got, room - got);
    if (n <= 0) throw std::runtime_error("cannot read the filler");
    got += static_cast<std::size_t>(n);
  }
}

StalledReader::~StalledReader() {
  ::close(writer_);
  ::close(reader_);
}

void StalledReader::read_available(int timeout_ms) {
  char buffer[65536];
  // The first poll waits up to timeout_ms and later polls use 0, so the loop drains what is
  // already there and stops as soon as nothing more is ready.
  for (pollfd p{reader_, POLLIN, 0}; ::poll(&p, 1, timeout_ms) > 0; p.revents = 0, timeout_ms = 0) {
    const ssize_t n = ::read(reader_, buffer, sizeof buffer);
    if (n <= 0) return;
    received_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string StalledReader::written() const {
  std::string text;
  // Filler is told from written text by the first byte that is not '.'.
  const std::size_t start = received_.find_first_not_of(kFiller);
  if (start == std::string::npos) return text;
  for (std::size_t i = start; i < received_.size(); ++i) {
    // A terminal's CR LF, as the line feed it was.
    if (received_[i] == '\r' && i + 1 < received_.size() && received_[i + 1] == '\n') continue;
    text += received_[i];
  }
  return text;
}

std::string StalledReader::what_arrived() {
  read_available(0);
  return written();
}

std::string StalledReader::read_until(std::string_view tail) {
  wait_until(
      [&] {
        // Each check waits up to 10 ms for more bytes before testing the tail again.
        read_available(10);
        return written().ends_with(tail);
      },
      "the lines to arrive");
  return written();
}

}  // namespace tavi_voice::test

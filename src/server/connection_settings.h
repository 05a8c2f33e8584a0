// How long a connection may take over each of its phases, and how large a
// request's head may be, on both protocols. A client that overruns a deadline
// loses its request (HTTP/2: the stream) or its connection; nothing of the
// service waits on it any longer.
//
// - first_bytes: from accept until the HTTP/2 connection preface, or the
//   first HTTP/1.1 request's head, has arrived. One deadline in total: bytes
//   that trickle in do not extend it.
// - request: from a request's first byte (HTTP/1.1) or its HEADERS frame
//   (HTTP/2) until its head and body are complete. The first HTTP/1.1 request
//   counts from accept.
// - idle: how long a connection with no request in progress and nothing left
//   to send stays open.
// - write_progress: how long a reply may make no progress. HTTP/1.1: one
//   write (a head, a chunk, a whole reply) must complete within it. HTTP/2:
//   the same for the connection's writes, and a stream whose data is ready
//   must get some of it out (flow control) within it. A reply past it counts
//   as a listener gone: its body source is released.
// - linger: after a reply that closes the connection, how long unread input
//   is still read and discarded (so the client reads the reply, not a reset).
//
// The defaults follow what widely trusted HTTP servers use; tests shorten
// them. Plain value; copy freely.
//
//   ConnectionSettings fast{.first_bytes = 200ms, .request = 200ms, .idle = 200ms};
//   Server::start(fd, state, router, 2, fast);
#pragma once

#include <chrono>
#include <cstddef>

namespace tavi_voice::server {

// The largest request head: HTTP/1.1's request line and header fields, and
// HTTP/2's header list as SETTINGS_MAX_HEADER_LIST_SIZE counts it (each field
// is its name's and value's length plus 32).
inline constexpr std::size_t MAX_HEAD_BYTES = 16 * 1024;

struct ConnectionSettings {
  std::chrono::milliseconds first_bytes = std::chrono::seconds(20);
  std::chrono::milliseconds request = std::chrono::seconds(30);
  std::chrono::milliseconds idle = std::chrono::seconds(30);
  std::chrono::milliseconds write_progress = std::chrono::seconds(30);
  std::chrono::milliseconds linger = std::chrono::seconds(2);
};

}  // namespace tavi_voice::server

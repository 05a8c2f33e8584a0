// The service's listening socket: TCP on 127.0.0.1, a port the system picks.
//
// Opened, bound and put to listening by hand so that no socket option is set:
// in particular not SO_REUSEADDR, which Asio's endpoint-taking acceptor turns
// on. Backlog LISTEN_BACKLOG; non-blocking; close-on-exec.
//
// Listener owns its descriptor until release(), which hands it to the server.
// Not shared between threads.
//
//   Listener listener = TRY(listen_on_loopback());
//   std::uint16_t port = listener.port();
//   return server::run_server(listener.release(), state);
#pragma once

#include <cstdint>

#include "common/error.h"

namespace tavi_voice::main {

inline constexpr const char* LISTEN_HOST = "127.0.0.1";
inline constexpr int LISTEN_BACKLOG = 128;

class Listener {
 public:
  Listener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  ~Listener();
  Listener(Listener&& other) noexcept : fd_(other.fd_), port_(other.port_) { other.fd_ = -1; }
  Listener& operator=(Listener&&) = delete;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }
  // Gives up ownership of the descriptor.
  int release();

 private:
  int fd_;
  std::uint16_t port_;
};

// A listening socket on 127.0.0.1 with a port the system picks. Failures:
// creating, binding or listening: "cannot listen on 127.0.0.1" over the
// system's message; switching to non-blocking mode or reading the bound
// address: the system's message alone.
Result<Listener> listen_on_loopback();

}  // namespace tavi_voice::main

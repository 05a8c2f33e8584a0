// The HTTP server: serves a bound, listening socket on a pool of worker
// threads (one io_context), one session per connection, until serving as a
// whole fails. A failed connection never ends the server; accept errors that
// come from a lack of resources (descriptors, memory) back off and retry.
//
// Ownership: the server owns the listening socket and its threads; every
// connection lives on its own strand, kept alive by its pending operations.
// Thread-safety: start/wait/stop may be called from any one thread.
//
//   int fd = ...;  // bound to 127.0.0.1:0 and listening, by start-up
//   auto state = std::make_shared<const ServerState>(ServerState{token, app});
//   return run_server(fd, state);  // returns only when serving fails
#pragma once

#include <cstdint>
#include <memory>

#include "common/error.h"
#include "src/server/app_state.h"
#include "src/server/connection_settings.h"
#include "src/server/router.h"

namespace tavi_voice::server {

class Server {
 public:
  // Takes `listener` (a listening IPv4 or IPv6 TCP socket; closed on failure
  // too) and serves it with `router` on `threads` worker threads (0: one per
  // processor), each connection within `settings`.
  static Result<std::unique_ptr<Server>> start(int listener, std::shared_ptr<const ServerState> state,
                                               Router router, unsigned threads = 0,
                                               ConnectionSettings settings = {});

  // Stops serving and joins the worker threads; open connections are dropped.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Blocks until serving fails (that error) or stop() was called (success).
  Result<void> wait();

  // Ends wait(); from any thread.
  void stop();

  // The port the listener is bound to.
  std::uint16_t port() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Serves `listener` with the service's routes on one worker thread per
// processor; returns only when serving fails, with that error.
Result<void> run_server(int listener, std::shared_ptr<const ServerState> state);

}  // namespace tavi_voice::server

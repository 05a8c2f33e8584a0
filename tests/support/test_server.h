// The HTTP server on 127.0.0.1 (a port the system picks) for one test, with a
// fake engine and a router of the test's choice; stopped when the object goes,
// after every job of its runner (synthesis, voice check) has ended (a job
// still running after the hang guard fails the test and aborts the program).
//
// Owns the server and its threads. Create and destroy on the test's thread.
//
//   TestServer server;  // the service's routes, FakeEngine, token kTestToken
//   auto r = run_curl({"--http1.1", "-H", bearer(kTestToken), server.url("/health")});
//   server.engine().set_blocks({{0.5f}});
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "src/server/server.h"
#include "tests/support/fake_engine.h"

namespace tavi_voice::test {

inline constexpr std::string_view kTestToken = "s3cret-Token_42";

class TestServer {
 public:
  TestServer();
  explicit TestServer(server::Router router, std::string token = std::string(kTestToken),
                      server::ConnectionSettings settings = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port><path>"
  std::string url(std::string_view path) const;

  FakeEngine& engine() { return *engine_; }
  const std::shared_ptr<server::AppState>& app() const { return app_; }
  server::Server& server() { return *server_; }

  // Waits until no job of the runner waits or runs (true), or fails the test
  // at the hang guard (false).
  bool wait_for_jobs();

 private:
  FakeEngine* engine_;
  std::shared_ptr<server::AppState> app_;
  std::unique_ptr<server::Server> server_;
  std::uint16_t port_ = 0;
};

// A listening socket on 127.0.0.1 with a port the system picks.
int bind_loopback_listener();

}  // namespace tavi_voice::test

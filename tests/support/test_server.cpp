#include "tests/support/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "src/server/blocking_jobs.h"
#include "src/server/routes.h"
#include "tests/support/hang_guard.h"

namespace tavi_voice::test {

int bind_loopback_listener() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("cannot make a socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  return fd;
}

TestServer::TestServer() : TestServer(server::service_router()) {}

TestServer::TestServer(server::Router router, std::string token, server::ConnectionSettings settings) {
  auto engine = std::make_unique<FakeEngine>();
  engine_ = engine.get();
  app_ = std::make_shared<server::AppState>(std::move(engine));
  auto state = std::make_shared<const server::ServerState>(server::ServerState{std::move(token), app_});
  auto started = server::Server::start(bind_loopback_listener(), state, std::move(router), 2, settings);
  if (!started) throw std::runtime_error(started.error().to_string());
  server_ = std::move(*started);
  port_ = server_->port();
}

bool TestServer::wait_for_jobs() {
  if (app_->runner.wait_idle(kHangGuard)) return true;
  ADD_FAILURE() << "hung: a job of the server's runner never ended";
  return false;
}

TestServer::~TestServer() {
  // Jobs answer through the server: they end before it goes. A job queued
  // after that is refused, which also lets go of what it holds. A job that
  // never ends leaves no safe way on: the test stops here, failed.
  if (!wait_for_jobs()) stop_hung();
  server_.reset();
  app_->runner.shutdown();
}

std::string TestServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace tavi_voice::test

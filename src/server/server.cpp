#include "src/server/server.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "common/log.h"
#include "src/server/connection.h"
#include "src/server/routes.h"

namespace tavi_voice::server {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr std::string_view kTarget = "tavi_voice::server";
// Out of descriptors, accept waits and tries again: soon, since a connection
// closing at its deadline frees one, but not so often that it spins.
constexpr auto kFirstBackoff = std::chrono::milliseconds(5);
constexpr auto kLastBackoff = std::chrono::milliseconds(100);

enum class AcceptFailure { Connection, Resources, Fatal };

// What an accept error means for the listener: a connection that failed on
// its way in (try the next one), a lack of resources (wait, then retry), or a
// listener that cannot serve any more.
AcceptFailure classify(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return AcceptFailure::Resources;
  switch (ec.value()) {
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETDOWN:
    case ENETUNREACH:
    case EAGAIN:
    case EINTR:
      return AcceptFailure::Connection;
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EFAULT:
      return AcceptFailure::Fatal;
    default:
      return AcceptFailure::Resources;
  }
}

}  // namespace

struct Server::Impl {
  Impl(std::shared_ptr<const ServerState> s, Router r, ConnectionSettings c)
      : acceptor(net::make_strand(io)),
        backoff_timer(acceptor.get_executor()),
        state(std::move(s)),
        router(std::make_shared<const Router>(std::move(r))),
        settings(c) {}

  void accept() {
    acceptor.async_accept(net::make_strand(io), [this](boost::system::error_code ec, tcp::socket socket) {
      if (!ec) {
        backoff = {};
        // Replies are small writes (heads, audio chunks) that must go out at
        // once: with Nagle's algorithm one waits for the client's delayed ACK.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        start_connection(std::move(socket), state, router, settings);
        return accept();
      }
      if (ec == net::error::operation_aborted) return;
      switch (classify(ec)) {
        case AcceptFailure::Connection:
          return accept();
        case AcceptFailure::Fatal:
          return end(Error(ec.message()).context("cannot accept connections"));
        case AcceptFailure::Resources:
          if (backoff == std::chrono::milliseconds{})
            log::warn(kTarget, "cannot accept a connection ({}); retrying", ec.message());
          backoff = std::min<std::chrono::milliseconds>(kLastBackoff, std::max(kFirstBackoff, backoff * 2));
          backoff_timer.expires_after(backoff);
          backoff_timer.async_wait([this](boost::system::error_code wait_ec) {
            if (!wait_ec) accept();
          });
          return;
      }
    });
  }

  // A worker thread: runs the io_context until it is stopped. An exception
  // that escapes a connection's handler ends that connection (its handler and
  // its references are gone), never the thread.
  void work() {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        log::error(kTarget, "a connection failed: {}", e.what());
      } catch (...) {
        log::error(kTarget, "a connection failed");
      }
    }
  }

  void end(std::optional<Error> failure) {
    std::lock_guard lock(mutex);
    if (ended) return;
    ended = true;
    result = std::move(failure);
    ended_cv.notify_all();
  }

  net::io_context io;
  tcp::acceptor acceptor;
  net::steady_timer backoff_timer;
  std::chrono::milliseconds backoff{};
  std::shared_ptr<const ServerState> state;
  std::shared_ptr<const Router> router;
  ConnectionSettings settings;
  std::vector<std::thread> threads;
  std::uint16_t port = 0;

  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
  std::optional<Error> result;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Server>> Server::start(int listener, std::shared_ptr<const ServerState> state, Router router,
                                              unsigned threads, ConnectionSettings settings) {
  auto impl = std::make_unique<Impl>(std::move(state), std::move(router), settings);
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    Error error(std::error_code(errno, std::system_category()).message());
    ::close(listener);
    return fail(std::move(error));
  }
  const auto protocol = address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
  boost::system::error_code ec;
  impl->acceptor.assign(protocol, listener, ec);
  if (ec) {
    ::close(listener);
    return fail(ec.message());
  }
  impl->acceptor.non_blocking(true, ec);
  if (ec) return fail(ec.message());
  auto endpoint = impl->acceptor.local_endpoint(ec);
  if (ec) return fail(ec.message());
  impl->port = endpoint.port();

  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  impl->accept();
  for (unsigned i = 0; i < threads; ++i) impl->threads.emplace_back([raw = impl.get()] { raw->work(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() {
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
}

Result<void> Server::wait() {
  std::unique_lock lock(impl_->mutex);
  impl_->ended_cv.wait(lock, [&] { return impl_->ended; });
  if (impl_->result) return fail(*impl_->result);
  return {};
}

void Server::stop() { impl_->end(std::nullopt); }

std::uint16_t Server::port() const { return impl_->port; }

Result<void> run_server(int listener, std::shared_ptr<const ServerState> state) {
  auto server = TRY(Server::start(listener, std::move(state), service_router()));
  return server->wait();
}

}  // namespace tavi_voice::server

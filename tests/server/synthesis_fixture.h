// What the synthesize and voice-check tests share: a server with the
// service's routes and a fake engine, curl requests, a raw HTTP/1.1 client
// that reads only what the test asks for, and gates for scripted syntheses.
#pragma once

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cctype>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "common/json.h"
#include "src/server/pcm_stream_sink.h"
#include "tests/server/protocols.h"
#include "tests/support/capture_logger.h"
#include "tests/support/curl_client.h"
#include "tests/support/hang_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace tavi_voice::server::testing {

// A one-way gate: wait() returns once open() has been called (ever), or fails
// the test at the hold guard (a job may wait on it while the test's steps run).
class Gate {
 public:
  // Notifies under the lock: a waiter may destroy the gate as soon as it
  // sees it open.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return test::wait_until(cv_, lock, [&] { return open_; }, "a gate to open", test::kHoldGuard);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A counter a test can wait on.
class Counter {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
    cv_.notify_all();
  }
  bool wait_for_at_least(std::size_t n) {
    std::unique_lock lock(mutex_);
    return test::wait_until(cv_, lock, [&] { return count_ >= n; }, "a count to grow");
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t count_ = 0;
};

inline std::string pcm(std::vector<std::vector<float>> blocks) {
  std::string out;
  for (const auto& b : blocks) out += pcm16_le(b);
  return out;
}

inline std::string error_body(std::string_view code, std::optional<std::string_view> message = std::nullopt) {
  json::Value v{{"error", code}};
  if (message) v["message"] = *message;
  return json::write(v);
}

struct Http1Reply;

// A blocking HTTP/1.1 client on one connection that reads only on request.
// A read that waits for the hang guard fails the test and returns what came.
class RawHttpClient {
 public:
  // `receive_buffer`: the socket's receive buffer in bytes (0: the default).
  RawHttpClient(std::uint16_t port, int receive_buffer = 0) : socket_(io_) {
    socket_.open(boost::asio::ip::tcp::v4());
    if (receive_buffer > 0)
      ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }

  // The bytes of a request with the test token; a body goes with its
  // Content-Length. `version`: the request line's, "HTTP/1.1" or "HTTP/1.0".
  static std::string request(std::string_view method, std::string_view path, std::optional<std::string_view> body,
                             bool close = false, std::string_view version = "HTTP/1.1") {
    std::string request(method);
    request += ' ';
    request += path;
    request += ' ';
    request += version;
    request += "\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ";
    request += test::kTestToken;
    if (body) request += "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body->size());
    request += close ? "\r\nConnection: close\r\n\r\n" : "\r\n\r\n";
    if (body) request += *body;
    return request;
  }

  // `close`: asks the server to close the connection after its reply.
  void post(std::string_view path, std::string_view body, bool close = false,
            std::string_view version = "HTTP/1.1") {
    send(request("POST", path, body, close, version));
  }
  // Writes `bytes` as they are, in one write.
  void send(std::string_view bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }

  // Reads until the server closes the connection; returns all it sent.
  std::string read_to_end() {
    while (read_some()) {
    }
    return received_;
  }

  // Reads until `n` whole replies have arrived in all, or the connection
  // ends; returns the replies.
  std::vector<Http1Reply> read_replies(std::size_t n);

  // Reads until at least `n` bytes have arrived in all; returns them all.
  std::string read_at_least(std::size_t n) {
    while (received_.size() < n && read_some()) {
    }
    return received_;
  }

  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  // Sends one byte of urgent data (MSG_OOB), outside the request bytes.
  void send_urgent(char byte) { ::send(socket_.native_handle(), &byte, 1, MSG_OOB); }

  // Whether the server has read the urgent data sent: every byte sent has
  // reached it (none is left unacknowledged), and its end of the connection,
  // found among this process's descriptors, no longer reports an urgent byte
  // waiting. Of urgent bytes sent back to back it may read only the last: a
  // newer one takes the place of one not yet read.
  bool urgent_data_read();

  // Closes the connection with a reset (SO_LINGER 0), as a client does that
  // aborts it on purpose. A client that crashes or is killed does not: its
  // system closes the connection in order (FIN), which the server sees as a
  // half-close.
  void reset() {
    const linger abort{1, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close();
  }

  // Shuts down the sending side, as `nc -N` does once its request is written.
  void end_input() {
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  }

  // Whether the connection has ended in order (end of file), not by a reset
  // or the hang guard.
  bool ended_in_order() const { return ended_in_order_; }

 private:
  // False once the connection has ended (or the hang guard passed).
  bool read_some() {
    if (!test::readable(socket_.native_handle(), "the server's reply")) return false;
    char buffer[4096];
    boost::system::error_code ec;
    received_.append(buffer, socket_.read_some(boost::asio::buffer(buffer), ec));
    ended_in_order_ = ec == boost::asio::error::eof;
    return !ec;
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string received_;
  bool ended_in_order_ = false;
};

// A whole HTTP/1.1 reply as received: its status and its body, a chunked one
// decoded, one with a Content-Length cut at that length, any other taken to
// the end (`complete`: all of it arrived).
struct Http1Reply {
  int status = 0;
  std::string body;
  bool complete = false;
};

// The reply at the start of `raw`; `used`, when given, is set to the bytes it
// took (once it is complete).
inline Http1Reply parse_http1_reply(std::string_view raw, std::size_t* used = nullptr) {
  Http1Reply r;
  const std::size_t head_end = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/1.1 ") || head_end == std::string_view::npos) return r;
  r.status = std::stoi(std::string(raw.substr(9, 3)));
  std::string head(raw.substr(0, head_end));
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t at = head_end + 4;
  const auto done = [&](std::size_t end) {
    r.complete = true;
    if (used != nullptr) *used = end;
    return r;
  };
  if (head.find("\r\ntransfer-encoding: chunked") == std::string::npos) {
    const std::size_t length_at = head.find("\r\ncontent-length:");
    if (length_at == std::string::npos) {
      r.body = raw.substr(at);
      return done(raw.size());
    }
    const std::size_t size = std::stoul(head.substr(length_at + 17));
    if (raw.size() - at < size) return r;
    r.body = raw.substr(at, size);
    return done(at + size);
  }
  for (;;) {
    const std::size_t line_end = raw.find("\r\n", at);
    if (line_end == std::string_view::npos) return r;
    const std::size_t size = std::stoul(std::string(raw.substr(at, line_end - at)), nullptr, 16);
    if (size == 0) return done(line_end + 4);
    if (line_end + 2 + size > raw.size()) return r;
    r.body += raw.substr(line_end + 2, size);
    at = line_end + 2 + size + 2;
  }
}

// Every complete reply in `raw`, in order (replies pipelined on one
// connection); one cut short ends the list.
inline std::vector<Http1Reply> parse_http1_replies(std::string_view raw) {
  std::vector<Http1Reply> replies;
  for (std::size_t used = 0;; raw.remove_prefix(used)) {
    Http1Reply r = parse_http1_reply(raw, &used);
    if (!r.complete || used == 0) return replies;
    replies.push_back(std::move(r));
  }
}

inline std::vector<Http1Reply> RawHttpClient::read_replies(std::size_t n) {
  auto replies = parse_http1_replies(received_);
  while (replies.size() < n && read_some()) replies = parse_http1_replies(received_);
  return replies;
}

inline bool RawHttpClient::urgent_data_read() {
  // Until the last byte has arrived, the server's end may hold no urgent
  // byte only because the last one is still on its way.
  int unacknowledged = 0;
  if (::ioctl(socket_.native_handle(), SIOCOUTQ, &unacknowledged) != 0 || unacknowledged != 0) return false;
  sockaddr_storage mine{};
  socklen_t size = sizeof mine;
  if (::getsockname(socket_.native_handle(), reinterpret_cast<sockaddr*>(&mine), &size) != 0) return false;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 || peer_size != size ||
        std::memcmp(&peer, &mine, size) != 0) {
      continue;
    }
    pollfd p{fd, POLLPRI, 0};
    return ::poll(&p, 1, 0) == 0;
  }
  return false;
}

class SynthesisFixture {
 protected:
  ~SynthesisFixture() { finish_jobs(); }

  // Opens every gate and waits until no job is left. Jobs answer through the
  // server and log into `logs_`, and may call into the test's own members:
  // a fixture whose jobs use its members calls this in its own destructor.
  void finish_jobs() {
    for (auto& g : gates_) g->open();
    wait_for_jobs();
  }

  // Waits until no job waits or runs.
  bool wait_for_jobs() { return server_.wait_for_jobs(); }

  // Waits until exactly `n` jobs wait for the generation lock.
  bool wait_until_jobs_wait(std::size_t n) {
    return test::wait_until([&] { return server_.app()->runner.waiting() == n; },
                            std::to_string(n) + " jobs waiting for the lock");
  }

  // Opened when the test ends, so that no scripted job is left waiting.
  Gate& gate() { return *gates_.emplace_back(std::make_unique<Gate>()); }

  test::CurlResult post(const Protocol& protocol, std::string_view path, const std::string& body,
                        std::vector<std::string> extra = {}) {
    std::vector<std::string> args{protocol.flag, "-H", test::bearer(test::kTestToken), "--data-binary",
                                  body_file(body)};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(server_.url(path));
    return test::run_curl(args);
  }

  // A file holding `body`, as a curl --data-binary argument.
  std::string body_file(const std::string& body) {
    std::lock_guard lock(files_mutex_);
    std::string path = dir_.file("body" + std::to_string(files_++));
    std::ofstream(path, std::ios::binary) << body;
    return "@" + path;
  }

  std::vector<std::string> logged(log::Level level) const { return logs_.messages(level); }

  test::TempDir dir_;
  test::CaptureLogger logs_;
  test::TestServer server_;
  test::FakeEngine& engine_ = server_.engine();

 private:
  std::mutex files_mutex_;
  int files_ = 0;
  std::vector<std::unique_ptr<Gate>> gates_;
};

}  // namespace tavi_voice::server::testing

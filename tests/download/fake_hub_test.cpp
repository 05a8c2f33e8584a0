// The stand-in hub's own connection handling, which the download tests take
// for granted: connections kept between requests, HEAD without a body, and a
// stop() that ends kept connections instead of leaving a client waiting.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "tests/support/curl_client.h"
#include "tests/support/fake_hub.h"

namespace tavi_voice::test {
namespace {

// A blocking connection to 127.0.0.1; reads give up after 10 s so that a
// fault fails the test instead of hanging it.
class Connection {
 public:
  explicit Connection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connect_errno_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int connect_errno() const { return connect_errno_; }

  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // Up to `n` bytes: fewer when the peer closes, the read fails or times out.
  std::string receive(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }

  // Whether the peer closed the connection (rather than staying silent).
  bool closed() {
    char byte;
    ssize_t r;
    do r = ::recv(fd_, &byte, 1, 0);
    while (r < 0 && errno == EINTR);
    return r == 0 || (r < 0 && errno == ECONNRESET);
  }

 private:
  int fd_;
  int connect_errno_ = 0;
};

TEST(FakeHubConnections, CurlKeepsOneConnectionForSeveralRequests) {
  FakeHub hub;
  hub.add_file("/a.bin", "a");
  auto r = run_curl({"--http1.1", "-o", "/dev/null", "-w", "%{http_code} %{num_connects}\n", hub.url() + "/a.bin",
                     hub.url() + "/missing.bin"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "200 1\n404 0\n");
  EXPECT_EQ(hub.total_hits(), 2u);
}

TEST(FakeHubConnections, StopEndsAKeptConnectionAndRefusesNewOnes) {
  FakeHub hub;
  hub.add_file("/a.bin", "hello");
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  Connection kept(hub.port());
  ASSERT_EQ(kept.connect_errno(), 0);
  // The HEAD reply announces the length but sends no body: the GET reply follows it directly.
  ASSERT_TRUE(kept.send("HEAD /a.bin HTTP/1.1\r\nHost: x\r\n\r\nGET /a.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(kept.receive(2 * head.size() + 5), head + head + "hello");

  hub.stop();
  EXPECT_TRUE(kept.closed());
  EXPECT_EQ(Connection(hub.port()).connect_errno(), ECONNREFUSED);
  EXPECT_EQ(hub.total_hits(), 2u);
}

}  // namespace
}  // namespace tavi_voice::test

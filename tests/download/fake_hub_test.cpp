// The stand-in hub's own connection handling, which the download tests take
// for granted: connections kept between requests, HEAD without a body, and a
// stop() that ends kept connections instead of leaving a client waiting; and
// its files: sent whole as they are read, with digests computed once per
// version of a file.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "src/download/sha256.h"
#include "tests/download/download_test_util.h"
#include "tests/support/curl_client.h"
#include "tests/support/fake_hub.h"
#include "tests/support/hang_guard.h"

namespace tavi_voice::test {
namespace {

namespace fs = std::filesystem;

// A blocking connection to 127.0.0.1; a read gives up at the hang guard so
// that a fault fails the test instead of hanging it.
class Connection {
 public:
  // A `receive_buffer` of bytes (0: the system's, which grows as it likes).
  explicit Connection(std::uint16_t port, int receive_buffer = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval limit{kHangGuard.count(), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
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

  // The bytes the system may hold for this end before the test reads them.
  std::size_t receive_buffer() const {
    int bytes = 0;
    socklen_t length = sizeof bytes;
    ::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, &length);
    return static_cast<std::size_t>(bytes);
  }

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

std::string quoted_digest(std::string_view bytes) {
  std::string quoted = "\"";
  quoted += download::sha256_hex(bytes);
  quoted += '"';
  return quoted;
}

TEST(FakeHubFiles, AHubFileComesWholeWithItsDigestAndLength) {
  FakeHub hub;
  const std::string bytes = download::testing::sample_bytes(3'000'000 + 17, 3);  // several pieces and a short one
  hub.add_hub_file("o/r", "main", "w.bin", bytes);
  EXPECT_EQ(hub.digests_computed(), 1u);
  const std::string url = hub.url() + FakeHub::hub_path("o/r", "main", "w.bin");
  for (const bool head : {false, true}) {
    SCOPED_TRACE(head ? "HEAD" : "GET");
    auto r = head ? run_curl({"--http1.1", "--head", url}) : run_curl({"--http1.1", url});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("etag"), quoted_digest(bytes));
    EXPECT_EQ(r.header("content-length"), std::to_string(bytes.size()));
    EXPECT_EQ(r.header("x-repo-commit"), hub.commit_of("o/r", "main"));
    // (curl --head writes the head where a body would go; the raw HEAD test
    // above shows that none follows.)
    if (!head) {
      EXPECT_EQ(r.body.size(), bytes.size());
      EXPECT_TRUE(r.body == bytes) << "the body differs from the file";
    }
  }
  // Kept since add_hub_file wrote the file: no request hashed it again.
  EXPECT_EQ(hub.digests_computed(), 1u);
}

TEST(FakeHubFiles, AFileRewrittenAfterARequestGetsItsNewDigest) {
  const struct {
    std::string_view change;
    std::string second;
    bool touch;  // a later modification time set outright, the size kept
  } cases[] = {
      {"a new size", "second, longer", false},
      {"a new modification time, the same size", "second", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    FakeHub hub;
    // Put there as the fake_hub program finds its files: not through add_hub_file.
    const fs::path file = hub.root() / "o/r/resolve/main/w.bin";
    download::testing::write_text(file, "first!");
    const std::string url = hub.url() + FakeHub::hub_path("o/r", "main", "w.bin");
    for (int i = 0; i < 2; ++i) {
      auto r = run_curl({"--http1.1", url});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.body, "first!");
      EXPECT_EQ(r.header("etag"), quoted_digest("first!"));
      EXPECT_EQ(hub.digests_computed(), 1u) << "request " << i + 1;
    }

    const auto first_time = fs::last_write_time(file);
    download::testing::write_text(file, c.second);
    // Set outright: a rewrite within one tick of the file system's clock keeps the time.
    if (c.touch) fs::last_write_time(file, first_time + std::chrono::seconds(1));
    auto r = run_curl({"--http1.1", url});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.body, c.second);
    EXPECT_EQ(r.header("etag"), quoted_digest(c.second));
    EXPECT_EQ(hub.digests_computed(), 2u);
  }
}

// The largest send buffer the system lets a socket grow to by itself.
std::size_t largest_send_buffer() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t least = 0, initial = 0, most = 0;
  return (in >> least >> initial >> most) ? most : std::size_t{64} << 20;
}

// The head, then the body of a file larger than the two ends of a connection
// can hold (with megabytes to spare), read by a client that stops reading
// after the head: once the hub waits on the full connection, it can have read
// only the file's start.
class LargeFileReply : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(client.connect_errno(), 0);
    size = largest_send_buffer() + client.receive_buffer() + (4 << 20);
    hub.add_file("/big.bin", std::string(size, 'a'));
    ASSERT_TRUE(client.send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    ASSERT_EQ(client.receive(head.size()), head);
    ASSERT_TRUE(wait_until([&] { return hub.full_socket_waits() > 0; }, "the hub to wait on the full connection"));
  }

  FakeHub hub;
  Connection client{hub.port(), 64 * 1024};  // set, so that it does not grow
  std::size_t size = 0;
};

TEST_F(LargeFileReply, TheBodyIsReadAsItIsSent) {
  // The file's last megabyte lies beyond what both ends hold, so no hub that
  // reads as it sends has reached it yet.
  const std::size_t tail = 1 << 20;
  ASSERT_LE(hub.file_bytes_read(), size - tail) << "the hub read the whole file before sending it";
  // Rewritten in place: a hub that kept the file's bytes some way that it does
  // not count would still send the old end.
  {
    std::fstream file(hub.root() / "big.bin", std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(size - tail));
    file << std::string(tail, 'b');
    ASSERT_TRUE(file.flush());
  }
  const std::string body = client.receive(size);
  ASSERT_EQ(body.size(), size);
  EXPECT_TRUE(body == std::string(size - tail, 'a') + std::string(tail, 'b'))
      << "the hub sent the file's old end: it had read it before the rewrite, not as it sent it";
}

TEST_F(LargeFileReply, StopDropsTheReplyHalfSent) {
  hub.stop();
  EXPECT_LT(client.receive(size).size(), size);
  EXPECT_TRUE(client.closed());
}

}  // namespace
}  // namespace tavi_voice::test

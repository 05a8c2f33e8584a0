// Clients that try to hold the server's resources: connections and streams
// that never complete, readers that never read, header lists far over the
// limit, and more connections than descriptors. Deadlines are shortened
// through the server's settings where they are the subject; what is checked
// is the outcome (closed, reset, refused), and for a deadline that it came
// not before the deadline and before the hang guard, so that a slow machine
// only makes a test slower.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/h2_client.h"
#include "tests/server/test_routes.h"
#include "tests/support/hang_guard.h"
#include "tests/support/scarce_descriptors.h"
#include "tests/support/test_server.h"

namespace tavi_voice::server {
namespace {

using namespace std::chrono_literals;
using testing::H2Client;

using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = 400ms;
// How long a test waits for an outcome before it counts as hung.
constexpr std::chrono::milliseconds kGuard = test::kHangGuard;

// Since `start`: a deadline counted from a later moment has passed.
std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

const std::string kAuthLine = "Authorization: Bearer " + std::string(test::kTestToken) + "\r\n";
const std::pair<std::string, std::string> kAuth = {"authorization", "Bearer " + std::string(test::kTestToken)};
const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// An empty SETTINGS frame: the rest of a client's connection preface.
const std::string kEmptySettings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);

ConnectionSettings short_deadlines() {
  return {.first_bytes = kDeadline, .request = kDeadline, .idle = kDeadline, .write_progress = kDeadline,
          .linger = 100ms};
}

// A plain socket on 127.0.0.1 for bytes of the test's choosing.
class RawSocket {
 public:
  explicit RawSocket(int fd) : fd_(fd) {}
  RawSocket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool connect(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }

  // False once the server has closed the connection.
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // Reads for up to `wait`; whether the server closed the connection (end of
  // file or reset) meanwhile. What it sent is kept in received().
  bool closed_within(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[16384];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
      received_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  int fd() const { return fd_; }
  const std::string& received() const { return received_; }

 private:
  int fd_;
  std::string received_;
};

class Hostile : public ::testing::Test {
 protected:
  Hostile() : server_(testing::test_router(feed_), std::string(test::kTestToken), short_deadlines()) {}
  testing::StreamFeed feed_{4};
  test::TestServer server_;
};

// Each client sends `upfront` at once, then `dribble` one byte at a time,
// within the deadline between two bytes but seconds past it in all, then
// nothing. The server closes each connection, not before the deadline; a
// dribbling one before its last byte, since a byte that trickles in does not
// extend the deadline.
TEST_F(Hostile, ConnectionsThatNeverCompleteAreClosedAtTheirDeadline) {
  std::string empty_lines;
  for (int i = 0; i < 20; ++i) empty_lines += "\r\n";
  struct Case {
    const char* name;
    std::string upfront;
    std::string dribble;
  };
  const Case cases[] = {
      {"silent from the start", "", ""},
      {"HTTP/2 preface byte by byte", "", kPreface.substr(0, kPreface.size() - 1)},
      {"HTTP/2 without a stream", kPreface + kEmptySettings, ""},
      {"HTTP/1.1 head byte by byte", "", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n"},
      {"HTTP/1.1 body byte by byte",
       "POST /synthesize HTTP/1.1\r\nHost: x\r\n" + kAuthLine + "Content-Length: 64\r\n\r\n{", std::string(40, ' ')},
      {"HTTP/1.1 idle after a reply", "GET /health HTTP/1.1\r\nHost: x\r\n" + kAuthLine + "\r\n", ""},
      {"HTTP/1.1 empty lines byte by byte", "", empty_lines},
      {"HTTP/1.1 empty lines after a reply", "GET /health HTTP/1.1\r\nHost: x\r\n" + kAuthLine + "\r\n",
       empty_lines},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket client;
    const auto start = Clock::now();
    ASSERT_TRUE(client.connect(server_.port()));
    ASSERT_TRUE(client.send(c.upfront));
    bool closed = false;
    std::size_t sent = 0;
    while (!closed && sent < c.dribble.size()) {
      closed = !client.send(c.dribble.substr(sent++, 1)) || client.closed_within(kDeadline / 2);
    }
    if (!c.dribble.empty()) {
      EXPECT_TRUE(closed) << "the whole dribble went in";
      EXPECT_LT(sent, c.dribble.size());
    }
    ASSERT_TRUE(closed || client.closed_within(kGuard));
    EXPECT_GE(since(start), kDeadline);
  }
}

// HTTP/2 streams that hold the connection open: a request whose body never
// comes, and a reply the peer's flow control (a window of 0) never lets out.
// Each stream is reset (CANCEL) at its deadline; the connection, left without
// streams, then ends with GOAWAY.
TEST_F(Hostile, Http2StreamsThatStallAreResetAndTheConnectionEnds) {
  struct Case {
    const char* name;
    H2Client::Options options;
    bool half_open;
    std::string path;
    int status;  // of the reply's head, 0: none came
    bool body;   // some of the reply's body came
  };
  const Case cases[] = {
      {"half-open /synthesize", {}, true, "/synthesize", 0, false},
      {"half-open /health, answered in full", {}, true, "/health", 200, true},
      {"zero window on /health", {.initial_window = 0}, false, "/health", 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    H2Client client(server_.port(), c.options);
    const auto id = c.half_open ? client.open(c.path == "/synthesize" ? "POST" : "GET", c.path, {kAuth})
                                : client.request("GET", c.path, {kAuth});
    ASSERT_TRUE(client.run_until([&] { return client.responses[id].closed; }, kGuard));
    EXPECT_GE(since(start), kDeadline);
    EXPECT_EQ(client.responses[id].status, c.status);
    EXPECT_EQ(client.responses[id].error_code, NGHTTP2_CANCEL);
    EXPECT_EQ(client.responses[id].body.empty(), !c.body);
    // The idle deadline counts from the stream's end.
    ASSERT_TRUE(client.until_closed(kGuard));
    EXPECT_GE(since(start), 2 * kDeadline);
    EXPECT_EQ(client.goaway, NGHTTP2_NO_ERROR);
  }
}

// A listener that stops reading counts as gone once its reply has made no
// progress for the deadline: its body source is released, so a producer
// waiting to send learns it at once (a synthesis stops and frees the
// generation lock).
TEST_F(Hostile, AListenerThatStopsReadingIsTreatedAsGone) {
  const auto producer_gives_up = [&] {
    return std::async(std::launch::async, [&] {
      ChunkSender tx = feed_.next_sender();
      for (int i = 0; i < 4000; ++i)
        if (!tx.send(std::string(64 * 1024, 'p'))) return tx.receiver_gone();
      return false;  // 256 MB went out: nobody stalled
    });
  };
  // Each producer is declared before its client: should the test end early,
  // the client goes first, and its going releases the producer.
  {
    SCOPED_TRACE("HTTP/2, window 0");
    std::future<bool> gone;
    const auto start = Clock::now();
    H2Client client(server_.port(), {.initial_window = 0, .window_updates = false});
    gone = producer_gives_up();
    auto id = client.request("GET", "/stream");
    client.run_until([&] { return gone.wait_for(0s) == std::future_status::ready; }, kGuard);
    ASSERT_TRUE(test::ready(gone, "the producer to give up", kGuard));
    EXPECT_GE(since(start), kDeadline);
    EXPECT_TRUE(gone.get());
    EXPECT_TRUE(client.run_until([&] { return client.responses[id].closed; }, kGuard));
  }
  {
    SCOPED_TRACE("HTTP/1.1, nothing read");
    std::future<bool> gone;
    const auto start = Clock::now();
    RawSocket client;
    const int small = 4096;
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(client.connect(server_.port()));
    gone = producer_gives_up();
    ASSERT_TRUE(client.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(test::ready(gone, "the producer to give up", kGuard));
    EXPECT_GE(since(start), kDeadline);
    EXPECT_TRUE(gone.get());
  }
}

// The header list is counted as it is decoded and none of it is kept past the
// limit: a list far over it, cheap to send when its fields repeat an entry of
// the dynamic table, is refused on its own stream (431), and the connection
// goes on. Sent literally it takes more CONTINUATION frames than nghttp2
// accepts, which ends the connection. No deadline is the subject here: this
// server keeps the default ones, far beyond the client's own work (encoding
// 2 MB of fields takes a while under the sanitizers).
TEST_F(Hostile, AHeaderListOverTheLimitIsRefused) {
  test::TestServer server(testing::test_router(feed_));
  const auto padding = [](std::size_t fields) {
    std::vector<std::pair<std::string, std::string>> headers = {kAuth};
    for (std::size_t i = 0; i < fields; ++i) headers.emplace_back("x-pad", std::string(3000, 'a'));
    return headers;
  };
  constexpr std::size_t kTwoMegabytes = 700;  // fields of about 3 KB
  {
    SCOPED_TRACE("indexed");
    H2Client client(server.port(), {.max_header_block = 8 << 20});
    auto within = client.request("GET", "/health", padding(4));
    auto over = client.request("GET", "/health", padding(6));
    auto huge = client.request("GET", "/health", padding(kTwoMegabytes));
    ASSERT_TRUE(client.finish(within) && client.finish(over) && client.finish(huge));
    EXPECT_EQ(client.responses[within].status, 200);
    EXPECT_EQ(client.responses[over].status, 431);
    EXPECT_EQ(client.responses[huge].status, 431);
    EXPECT_EQ(client.responses[huge].body, "");
    auto after = client.request("GET", "/health", {kAuth});
    ASSERT_TRUE(client.finish(after));
    EXPECT_EQ(client.responses[after].status, 200);
    EXPECT_EQ(client.remote_setting(NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE), MAX_HEAD_BYTES);
  }
  {
    SCOPED_TRACE("literal");
    H2Client client(server.port(), {.max_header_block = 8 << 20, .index_headers = false});
    auto huge = client.request("GET", "/health", padding(kTwoMegabytes));
    EXPECT_TRUE(client.until_closed(kGuard));
    EXPECT_EQ(client.responses[huge].status, 0);
  }
}

// Descriptors run short: the server can hold only a few connections, and
// half-open ones take them all. Each is closed at its deadline, the server
// accepts again, and a client that sends a whole request is served.
TEST_F(Hostile, HalfOpenConnectionsGiveWayToANewClient) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs descriptors the sanitizers would take";
#endif
  // Every socket is made while descriptors are plenty.
  std::vector<std::unique_ptr<RawSocket>> half_open;
  for (int i = 0; i < 12; ++i) half_open.push_back(std::make_unique<RawSocket>());
  RawSocket legitimate;
  test::ScarceDescriptors scarce(3);
  ASSERT_TRUE(scarce.lowered());

  for (std::size_t i = 0; i < half_open.size(); ++i) {
    ASSERT_TRUE(half_open[i]->connect(server_.port()));
    half_open[i]->send(i % 2 == 0 ? kPreface : "GET /health HTTP/1.1\r\nHo");
  }
  ASSERT_TRUE(legitimate.connect(server_.port()));
  ASSERT_TRUE(legitimate.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + kAuthLine + "\r\n"));
  const bool answered = legitimate.closed_within(kGuard);
  ASSERT_TRUE(scarce.restore());
  EXPECT_TRUE(answered);
  EXPECT_TRUE(legitimate.received().starts_with("HTTP/1.1 200 OK\r\n")) << legitimate.received();
}

}  // namespace
}  // namespace tavi_voice::server

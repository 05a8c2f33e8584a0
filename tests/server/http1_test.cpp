// HTTP/1.1 connection handling that curl cannot show: what follows an unread
// body, 100-continue, malformed input, and accept errors.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/json.h"
#include "tests/server/test_routes.h"
#include "tests/support/capture_logger.h"
#include "tests/support/curl_client.h"
#include "tests/support/hang_guard.h"
#include "tests/support/scarce_descriptors.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace tavi_voice::server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

const std::string kAuth = "Authorization: Bearer " + std::string(test::kTestToken) + "\r\n";

// A plain blocking HTTP/1.1 client on one connection. A read that waits for
// the hang guard fails the test (as an end of the connection; read() throws).
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  }

  void write(std::string_view bytes) { net::write(socket_, net::buffer(bytes.data(), bytes.size())); }

  // The next response; `head` for a response to HEAD (no body follows).
  http::response<http::string_body> read(bool head = false) {
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    parser.body_limit(1 << 24);
    GuardedReads stream{socket_};
    http::read(stream, buffer_, parser);
    return parser.release();
  }

  // Everything until the server closes the connection.
  std::string read_to_end() {
    std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    GuardedReads stream{socket_};
    beast::error_code ec;
    char chunk[4096];
    for (;;) {
      std::size_t n = stream.read_some(net::buffer(chunk), ec);
      out.append(chunk, n);
      if (ec) return out;
    }
  }

  // Whether the server has closed the connection (no further response).
  bool closed() {
    beast::error_code ec;
    http::response<http::string_body> response;
    GuardedReads stream{socket_};
    http::read(stream, buffer_, response, ec);
    return ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset;
  }

 private:
  net::io_context io_;
  // The socket as Beast reads it, each read under the hang guard. (Asio's
  // own reads wait again when a socket's receive timeout fires.)
  struct GuardedReads {
    tcp::socket& socket;
    template <typename Buffers>
    std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
      if (!test::readable(socket.native_handle(), "the server's reply")) {
        ec = net::error::timed_out;
        return 0;
      }
      return socket.read_some(buffers, ec);
    }
    template <typename Buffers>
    std::size_t read_some(const Buffers& buffers) {
      beast::error_code ec;
      const std::size_t n = read_some(buffers, ec);
      if (ec) throw beast::system_error(ec);
      return n;
    }
  };

  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

class Http1 : public ::testing::Test {
 protected:
  Http1() : server_(testing::test_router(feed_)) {}
  testing::StreamFeed feed_;
  test::TestServer server_;
};

TEST_F(Http1, ServesRequestsOneAfterAnotherOnOneConnection) {
  RawClient client(server_.port());
  for (int i = 0; i < 3; ++i) {
    client.write("GET /health HTTP/1.1\r\nHost: x\r\n" + kAuth + "\r\n");
    auto r = client.read();
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_TRUE(r.keep_alive());
  }
  client.write("HEAD /health HTTP/1.1\r\nHost: x\r\n" + kAuth + "\r\n");
  auto head = client.read(/*head=*/true);
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_NE(head[http::field::content_length], "0");
  // Nothing of a body followed the head: the next response parses.
  client.write("GET /nope HTTP/1.1\r\nHost: x\r\n" + kAuth + "\r\n");
  EXPECT_EQ(client.read().result_int(), 404);
}

TEST_F(Http1, CurlKeepsTheConnectionForTheNextRequest) {
  auto r = test::run_curl({"--http1.1", "-o", "/dev/null", "-w", "%{http_code} %{num_connects}\n", "-H",
                           test::bearer(test::kTestToken), server_.url("/health"), server_.url("/health?again")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "200 1\n200 0\n");
}

TEST_F(Http1, CurlGetsBothAnswersWhenABodyIsIgnored) {
  test::TempDir dir;
  std::ofstream(dir.file("body"), std::ios::binary) << "0123456789";
  auto r = test::run_curl({"--http1.1", "-X", "GET", "--data-binary", std::string("@").append(dir.file("body")),
                           "-o", "/dev/null", "-w", "%{http_code}\n", "-H", test::bearer(test::kTestToken),
                           server_.url("/health"), server_.url("/health")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "200\n200\n");
}

TEST_F(Http1, AnUnreadBodyIsNeverParsedAsTheNextRequest) {
  // The second request sits right behind the ignored 10-byte body.
  RawClient client(server_.port());
  client.write("GET /health HTTP/1.1\r\nHost: x\r\n" + kAuth + "Content-Length: 10\r\n\r\n0123456789" +
               "GET /health HTTP/1.1\r\nHost: x\r\n" + kAuth + "\r\n");
  auto first = client.read();
  EXPECT_EQ(first.result_int(), 200);
  EXPECT_FALSE(first.keep_alive());
  EXPECT_TRUE(client.closed());
}

TEST_F(Http1, RefusalsWithoutReadingTheBodyCloseTheConnection) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"405 with a body", "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nabcd", 405},
      {"413 by its announced length",
       "POST /synthesize HTTP/1.1\r\nHost: x\r\nContent-Length: 64001\r\n\r\n" + std::string(1000, 'x'), 413},
      {"fallback with a chunked body",
       "POST /nope HTTP/1.1\r\nHost: x\r\n" + kAuth + "Transfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_.port());
    client.write(c.request + "GET /health HTTP/1.1\r\nHost: x\r\n" + kAuth + "\r\n");
    auto r = client.read();
    EXPECT_EQ(r.result_int(), c.status);
    EXPECT_FALSE(r.keep_alive());
    EXPECT_TRUE(client.closed());
  }
}

TEST_F(Http1, RefusalsWithoutABodyKeepTheConnection) {
  RawClient client(server_.port());
  client.write("DELETE /synthesize HTTP/1.1\r\nHost: x\r\n\r\n");
  auto refused = client.read();
  EXPECT_EQ(refused.result_int(), 405);
  EXPECT_EQ(refused[http::field::allow], "POST");
  EXPECT_EQ(refused.body(), "");
  client.write("GET /health HTTP/1.1\r\nHost: x\r\n" + kAuth + "\r\n");
  EXPECT_EQ(client.read().result_int(), 200);
}

TEST_F(Http1, AnswersContinueOnlyForABodyWithinTheLimit) {
  RawClient client(server_.port());
  client.write("POST /synthesize HTTP/1.1\r\nHost: x\r\n" + kAuth +
               "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  EXPECT_EQ(client.read().result_int(), 100);
  client.write("[]");
  auto r = client.read();
  EXPECT_EQ(r.result_int(), 400);
  EXPECT_EQ(r.body(), R"({"error":"bad_request","message":"expected an object"})");
  EXPECT_TRUE(r.keep_alive());

  RawClient big(server_.port());
  big.write("POST /synthesize HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 64001\r\n\r\n");
  auto refused = big.read();
  EXPECT_EQ(refused.result_int(), 413);
  EXPECT_EQ(refused.body(), "Failed to buffer the request body: length limit exceeded");
}

TEST_F(Http1, BodiesOverTheLimitOrUnreadableAreRefusedBeforeAuthentication) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
  };
  std::string chunked_big = "POST /synthesize HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 65; ++i) chunked_big += "3e8\r\n" + std::string(1000, 'x') + "\r\n";
  chunked_big += "0\r\n\r\n";
  const Case cases[] = {
      {"chunked past the limit", chunked_big, 413, "Failed to buffer the request body: length limit exceeded"},
      {"a broken chunk", "POST /voices/check HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
       "Failed to buffer the request body: bad chunk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_.port());
    client.write(c.request);
    auto r = client.read();
    EXPECT_EQ(r.result_int(), c.status);
    EXPECT_EQ(r[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(r.body(), c.body);
    EXPECT_FALSE(r.keep_alive());
  }
}

TEST_F(Http1, AMalformedRequestEndsOnlyItsOwnConnection) {
  RawClient garbage(server_.port());
  garbage.write(std::string("\x01\x02 nonsense\r\n\r\n", 15));
  EXPECT_EQ(garbage.read().result_int(), 400);
  EXPECT_TRUE(garbage.closed());

  RawClient half(server_.port());
  half.write("GET /health HTTP/1.1\r\nHost");  // and then nothing more, for now

  auto r = test::run_curl({"--http1.1", "-H", test::bearer(test::kTestToken), server_.url("/health")});
  EXPECT_EQ(r.status, 200);
}

// Empty lines before a request line count towards the head's size: a client
// that sends nothing else is refused once they fill it.
TEST_F(Http1, EmptyLinesCountTowardsTheHeadLimit) {
  const std::string request = "GET /health HTTP/1.1\r\nHost: x\r\n" + kAuth + "\r\n";
  const auto empty_lines = [](std::size_t n) {
    std::string lines;
    for (std::size_t i = 0; i < n; ++i) lines += "\r\n";
    return lines;
  };
  const std::size_t room = (MAX_HEAD_BYTES - request.size()) / 2;  // empty lines beside the head
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  } cases[] = {
      {"a head with empty lines within the limit", empty_lines(room - 1) + request, 200},
      {"a head with empty lines far over the limit", empty_lines(MAX_HEAD_BYTES / 2 - 8) + request, 400},
      {"nothing but empty lines", empty_lines(MAX_HEAD_BYTES / 2), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_.port());
    client.write(c.bytes);
    auto r = client.read();
    EXPECT_EQ(r.result_int(), c.status);
    if (c.status == 400) {
      EXPECT_TRUE(client.closed());
    }
  }
}

// RFC 9112 6.3: with a Transfer-Encoding whose final coding is not chunked the
// body's length cannot be known. Its bytes must not be read as a next request.
TEST_F(Http1, ATransferEncodingNotEndingInChunkedIsRefusedAndCloses) {
  const std::string next = "GET /health HTTP/1.1\r\nHost: x\r\n" + kAuth + "\r\n";
  for (const std::string coding : {"gzip", "identity", "chunked, identity", "chunked, gzip"}) {
    SCOPED_TRACE(coding);
    RawClient client(server_.port());
    client.write("POST /synthesize HTTP/1.1\r\nHost: x\r\n" + kAuth + "Transfer-Encoding: " + coding + "\r\n\r\n" +
                 next);
    auto r = client.read();
    EXPECT_EQ(r.result_int(), 400);
    EXPECT_EQ(r.body(), "");
    EXPECT_FALSE(r.keep_alive());
    EXPECT_TRUE(client.closed());
  }
  // Chunked last is read as chunked, whatever came before it.
  RawClient client(server_.port());
  client.write("POST /synthesize HTTP/1.1\r\nHost: x\r\n" + kAuth +
               "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\n[]\r\n0\r\n\r\n");
  auto r = client.read();
  EXPECT_EQ(r.result_int(), 400);
  EXPECT_EQ(r.body(), R"({"error":"bad_request","message":"expected an object"})");
}

// HTTP/1.0 has no chunked coding: a streamed body goes out as it is and ends
// with the connection, whatever the request asked about keeping it.
TEST_F(Http1, AStreamToAnHttp10ClientEndsByClosing) {
  for (const std::string connection : {"", "Connection: keep-alive\r\n"}) {
    SCOPED_TRACE(connection);
    RawClient client(server_.port());
    client.write("GET /stream HTTP/1.0\r\n" + connection + "\r\n");
    {
      ChunkSender tx = feed_.next_sender();
      ASSERT_TRUE(tx.send("abc"));
      ASSERT_TRUE(tx.send("def"));
    }
    const std::string raw = client.read_to_end();
    const std::size_t end_of_head = raw.find("\r\n\r\n");
    ASSERT_NE(end_of_head, std::string::npos) << raw;
    std::string head = raw.substr(0, end_of_head + 2);
    std::ranges::transform(head, head.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_TRUE(head.starts_with("http/1.1 200 ok\r\n")) << head;
    EXPECT_EQ(head.find("transfer-encoding"), std::string::npos) << head;
    EXPECT_EQ(head.find("content-length"), std::string::npos) << head;
    EXPECT_NE(head.find("connection: close\r\n"), std::string::npos) << head;
    EXPECT_EQ(raw.substr(end_of_head + 4), "abcdef");
  }
}

TEST_F(Http1, AnAbortedStreamEndsWithoutTheLastChunk) {
  RawClient client(server_.port());
  client.write("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  {
    ChunkSender tx = feed_.next_sender();
    ASSERT_TRUE(tx.send("abc"));
    tx.abort();
  }
  std::string raw = client.read_to_end();
  EXPECT_NE(raw.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << raw;
  EXPECT_TRUE(raw.ends_with("\r\n\r\n3\r\nabc\r\n")) << raw;
}

TEST_F(Http1, AClientThatLeavesMidStreamReleasesTheProducer) {
  auto client = std::make_unique<RawClient>(server_.port());
  client->write("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  ChunkSender tx = feed_.next_sender();
  ASSERT_TRUE(tx.send("first"));
  client.reset();
  // The server notices at its next write; from then on every send fails. Sent
  // chunks may still sit in the queue until then, so keep sending: the queue
  // holds at most 4, and the producer must not wait forever.
  int sent = 0;
  while (tx.send(std::string(64 * 1024, 'z'))) ASSERT_LT(++sent, 1000);
  EXPECT_TRUE(tx.receiver_gone());
}

// Descriptors run out: accept fails with EMFILE; the server waits and tries
// again instead of spinning or giving up, and serves once descriptors return.
TEST_F(Http1, AcceptRetriesWhenDescriptorsRunOut) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers check memory through a pipe of their own: without free
  // descriptors they report sound objects as bad.
  GTEST_SKIP() << "needs descriptors the sanitizers would take";
#endif
  test::CaptureLogger logs;
  // Make the clients' sockets first, then leave the server only a couple of
  // descriptors: connections complete in the backlog, and accept runs out.
  std::vector<int> clients;
  for (int i = 0; i < 16; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(std::ranges::count(clients, -1), 0);
  test::ScarceDescriptors scarce(2);
  ASSERT_TRUE(scarce.lowered());
  for (int fd : clients) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(server_.port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  // Wait until the server has hit the limit (it logs once when it starts to back off).
  test::wait_until([&] { return !logs.messages(log::Level::Warn).empty(); }, "the server to back off");
  ASSERT_TRUE(scarce.restore());
  for (int fd : clients) ::close(fd);
  auto warnings = logs.messages(log::Level::Warn);
  ASSERT_FALSE(warnings.empty());
  EXPECT_NE(warnings[0].find("cannot accept a connection"), std::string::npos) << warnings[0];

  RawClient client(server_.port());
  client.write("GET /health HTTP/1.1\r\nHost: x\r\n" + kAuth + "\r\n");
  EXPECT_EQ(client.read().result_int(), 200);
}

}  // namespace
}  // namespace tavi_voice::server

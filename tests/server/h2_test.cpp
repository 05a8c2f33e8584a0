// HTTP/2 over cleartext on the same port: the preface decides, flow control
// holds a producer back, resets release it, and both protocols are served at
// once.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/json.h"
#include "src/server/connection.h"
#include "tests/server/h2_client.h"
#include "tests/server/test_routes.h"
#include "tests/support/curl_client.h"
#include "tests/support/hang_guard.h"
#include "tests/support/test_server.h"

namespace tavi_voice::server {
namespace {

using testing::H2Client;

const std::pair<std::string, std::string> kAuth = {"authorization", "Bearer " + std::string(test::kTestToken)};

TEST(SniffProtocol, ThePrefaceAloneMeansHttp2) {
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  struct Case {
    std::string bytes;
    Protocol protocol;
  };
  const Case cases[] = {
      {"P", Protocol::Undecided},
      {"PRI * HTTP/2.0\r\n", Protocol::Undecided},
      {preface.substr(0, 23), Protocol::Undecided},
      {preface, Protocol::Http2},
      {preface + "\x00\x00\x12\x04", Protocol::Http2},
      {"GET /health HTTP/1.1\r\n\r\n", Protocol::Http1},
      {"POST /synthesize HTTP/1.1\r\n", Protocol::Http1},
      {"PRI * HTTP/1.1\r\n", Protocol::Http1},
      {preface.substr(0, 23) + "X", Protocol::Http1},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_protocol(c.bytes), c.protocol) << c.bytes;
}

class H2 : public ::testing::Test {
 protected:
  H2() : server_(testing::test_router(feed_)) {}
  testing::StreamFeed feed_{4};
  test::TestServer server_;
};

TEST_F(H2, ATrailingBlankInTheTokenIsRefusedNotReset) {
  H2Client client(server_.port());
  auto blank = client.request("GET", "/health", {{"authorization", kAuth.second + " "}});
  auto tab = client.request("GET", "/health", {{"authorization", kAuth.second + "\t"}});
  auto good = client.request("GET", "/health", {kAuth});
  ASSERT_TRUE(client.finish(blank) && client.finish(tab) && client.finish(good));
  for (auto id : {blank, tab}) {
    EXPECT_EQ(client.responses[id].status, 401);
    EXPECT_EQ(client.responses[id].body, R"({"error":"unauthorized"})");
    EXPECT_EQ(client.responses[id].error_code, NGHTTP2_NO_ERROR);
  }
  EXPECT_EQ(client.responses[good].status, 200);
  EXPECT_EQ(client.remote_setting(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS), 100u);
}

// One request after another on one connection, the first with a body its
// route ignores. (curl 7.88 cannot reuse a prior-knowledge connection, so this
// client stands in for it.)
TEST_F(H2, ServesRequestsOneAfterAnotherOnOneConnection) {
  H2Client client(server_.port());
  auto with_body = client.request("GET", "/health", {kAuth}, std::string("0123456789"));
  ASSERT_TRUE(client.finish(with_body));
  auto head = client.request("HEAD", "/health", {kAuth});
  ASSERT_TRUE(client.finish(head));
  auto next = client.request("GET", "/health?x=1", {kAuth});
  ASSERT_TRUE(client.finish(next));
  const std::string health = R"({"sampleRate":24000,"status":"ready","voices":["Marius","alba","bruno","eve","zoe"]})";
  EXPECT_EQ(client.responses[with_body].status, 200);
  EXPECT_EQ(client.responses[with_body].body, health);
  EXPECT_EQ(client.responses[head].status, 200);
  EXPECT_EQ(client.responses[head].body, "");
  EXPECT_EQ(client.responses[next].status, 200);
  EXPECT_EQ(client.responses[next].body, health);
}

TEST_F(H2, ABodyOverTheLimitIsRefusedWhetherAnnouncedOrCounted) {
  H2Client client(server_.port());
  const std::string big(json::MAX_BODY_BYTES + 1, 'x');
  auto counted = client.request("POST", "/synthesize", {}, big);
  auto announced = client.request("POST", "/voices/check", {{"content-length", std::to_string(big.size())}}, big);
  auto within = client.request("POST", "/synthesize", {kAuth}, std::string(json::MAX_BODY_BYTES, 'x'));
  ASSERT_TRUE(client.finish(counted) && client.finish(announced) && client.finish(within));
  for (auto id : {counted, announced}) {
    EXPECT_EQ(client.responses[id].status, 413);
    EXPECT_EQ(client.responses[id].body, "Failed to buffer the request body: length limit exceeded");
  }
  EXPECT_EQ(client.responses[within].status, 400);
  EXPECT_EQ(client.responses[within].body,
            R"({"error":"bad_request","message":"expected value at line 1 column 1"})");
}

TEST_F(H2, AnAbortedStreamIsResetWithInternalError) {
  H2Client client(server_.port());
  auto id = client.request("GET", "/stream");
  ASSERT_TRUE(client.run_until([&] { return client.responses[id].status != 0; }));  // the head came first
  {
    ChunkSender tx = feed_.next_sender();
    ASSERT_TRUE(tx.send("partial"));
    tx.abort();
  }
  ASSERT_TRUE(client.finish(id));
  EXPECT_EQ(client.responses[id].status, 200);
  EXPECT_EQ(client.responses[id].body, "partial");
  EXPECT_EQ(client.responses[id].error_code, NGHTTP2_INTERNAL_ERROR);
}

// A reader that stops reading: with a 1000-byte window and no window updates,
// the server takes one chunk to fill the window and leaves the rest with the
// producer, who waits with the channel full (4 chunks). Resetting the stream
// releases the producer at once.
TEST_F(H2, AStalledReaderHoldsTheProducerBackAndItsResetReleasesIt) {
  constexpr std::size_t kCapacity = 4;
  constexpr std::uint32_t kWindow = 1000;
  // Before the client: should the test end early, the client goes first,
  // and its going releases the producer.
  std::atomic<int> sent{0};
  std::future<void> producer;
  H2Client client(server_.port(), {.initial_window = kWindow, .window_updates = false});
  auto id = client.request("GET", "/stream");
  producer = std::async(std::launch::async, [&] {
    ChunkSender tx = feed_.next_sender();
    while (sent < 10000 && tx.send(std::string(4000, 'p'))) ++sent;
  });
  ASSERT_TRUE(client.run_until([&] {
    return client.responses[id].body.size() >= kWindow && sent.load() >= static_cast<int>(kCapacity) + 1;
  }));
  // Give a server that pulled too eagerly the chance to show it.
  client.run_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(client.responses[id].body.size(), kWindow);
  EXPECT_EQ(producer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);  // still waiting

  client.reset(id);
  client.run_until([] { return false; }, std::chrono::milliseconds(50));  // sends the reset
  ASSERT_TRUE(test::ready(producer, "the producer's release"));
  producer.get();
  EXPECT_EQ(sent.load(), static_cast<int>(kCapacity) + 1);
}

TEST_F(H2, ServesHttp1AndHttp2ConnectionsAtTheSameTime) {
  auto h1 = std::async(std::launch::async, [&] { return test::run_curl({"--http1.1", server_.url("/stream")}); });
  auto h2 = std::async(std::launch::async,
                       [&] { return test::run_curl({"--http2-prior-knowledge", server_.url("/stream")}); });
  // Both streams are open before either ends.
  ChunkSender first = feed_.next_sender();
  ChunkSender second = feed_.next_sender();
  for (const char* flag : {"--http1.1", "--http2-prior-knowledge"}) {
    auto r = test::run_curl({flag, "-H", test::bearer(test::kTestToken), server_.url("/health")});
    EXPECT_EQ(r.status, 200) << flag;
  }
  ASSERT_TRUE(first.send("same"));
  ASSERT_TRUE(second.send("same"));
  { auto done = std::move(first); }
  { auto done = std::move(second); }
  for (auto* result : {&h1, &h2}) {
    ASSERT_TRUE(test::ready(*result, "a stream's end"));
    auto r = result->get();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.body, "same");
  }
}

}  // namespace
}  // namespace tavi_voice::server

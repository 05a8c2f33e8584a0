/*
 * Decides each accepted connection's protocol by comparing its first bytes with the HTTP/2
 * preface, reading again while they are still a prefix of it, under one deadline fixed at accept
 * plus first_bytes. HTTP/1.1 gets the tcp_stream and its buffer; HTTP/2 gets the bare socket and a
 * copy of the bytes. Each async handler holds the Sniffer by shared_ptr, so it lives until the
 * hand-off or an error.
 */
#include "src/server/connection.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/dispatch.hpp>
#include <boost/beast/core.hpp>

#include "src/server/h2_session.h"
#include "src/server/http1_session.h"

namespace tavi_voice::server {

namespace beast = boost::beast;
namespace net = boost::asio;

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Reads until the first bytes tell the protocol, then hands the connection
// and those bytes to the session that speaks it.
class Sniffer : public std::enable_shared_from_this<Sniffer> {
 public:
  Sniffer(net::ip::tcp::socket socket, std::shared_ptr<const ServerState> state, std::shared_ptr<const Router> router,
          const ConnectionSettings& settings)
      : stream_(std::move(socket)),
        state_(std::move(state)),
        router_(std::move(router)),
        settings_(settings),
        accepted_(std::chrono::steady_clock::now()) {}

  void start() {
    // Runs on the stream's executor; the Sniffer must already be owned by a shared_ptr for
    // shared_from_this.
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      // Set once: a byte that trickles in does not buy more time.
      self->stream_.expires_at(self->accepted_ + self->settings_.first_bytes);
      self->read();
    });
  }

 private:
  void read() {
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->buffer_.commit(n);
      // Any error, including the expired deadline, closes the socket; no handler then holds the
      // Sniffer, so it is destroyed.
      if (ec) return self->stream_.close();
      self->decide();
    });
  }

  void decide() {
    const auto bytes = buffer_.cdata();
    const std::string_view first(static_cast<const char*>(bytes.data()), bytes.size());
    // E.g. "PRI * HT" reads again; "GET / " differs at its first byte and is HTTP/1.1; all 24
    // preface bytes make HTTP/2.
    switch (sniff_protocol(first)) {
      case Protocol::Undecided:
        return read();
      case Protocol::Http1:
        return std::make_shared<Http1Session>(std::move(stream_), std::move(buffer_), state_, router_, settings_,
                                              accepted_)
            ->start();
      case Protocol::Http2: {
        // H2Session gets a plain socket, not the stream, so the first-bytes timer is cleared here
        // and every byte read so far, preface included, is copied for it.
        stream_.expires_never();
        std::string received(first);
        return std::make_shared<H2Session>(stream_.release_socket(), std::move(received), state_, router_, settings_)
            ->start();
      }
    }
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::shared_ptr<const ServerState> state_;
  std::shared_ptr<const Router> router_;
  ConnectionSettings settings_;
  std::chrono::steady_clock::time_point accepted_;
};

}  // namespace

Protocol sniff_protocol(std::string_view first_bytes) {
  const std::size_t n = std::min(first_bytes.size(), kPreface.size());
  // A mismatch anywhere within the first n bytes decides HTTP/1.1, even before the preface is
  // complete.
  if (first_bytes.substr(0, n) != kPreface.substr(0, n)) return Protocol::Http1;
  return n == kPreface.size() ? Protocol::Http2 : Protocol::Undecided;
}

void start_connection(net::ip::tcp::socket socket, std::shared_ptr<const ServerState> state,
                      std::shared_ptr<const Router> router, const ConnectionSettings& settings) {
  std::make_shared<Sniffer>(std::move(socket), std::move(state), std::move(router), settings)->start();
}

}  // namespace tavi_voice::server

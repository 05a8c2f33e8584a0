// One HTTP/2 connection over cleartext (prior knowledge), on libnghttp2: the
// session reads with mem_recv and writes with mem_send over the Asio socket,
// and serves each stream through the same routes as HTTP/1.1.
//
// - At most 100 concurrent streams. Header values keep their blanks, so an
//   Authorization value with a trailing blank reaches the token check (401)
//   instead of resetting the stream.
// - A header list over MAX_HEAD_BYTES (advertised as
//   SETTINGS_MAX_HEADER_LIST_SIZE) is answered 431; its fields are counted,
//   never stored. nghttp2's own limits are set: CONTINUATION frames per
//   header block, SETTINGS entries, queued ACKs and the rate of resets.
// - Deadlines (ConnectionSettings), on one timer: a stream's request must be
//   complete (END_STREAM) within `request` of its HEADERS; a stream whose
//   reply could send but is held by the peer's flow control makes no progress
//   for `write_progress`; either is reset (CANCEL), its body source released.
//   A write to the socket that does not complete within `write_progress`
//   closes the connection; a connection with no stream for `idle` is ended
//   with GOAWAY.
// - A request body over MAX_BODY_BYTES, announced by content-length or counted
//   over DATA, is answered 413; the rest of that stream's data is ignored.
// - A streamed body is pulled from its source only when the stream's and the
//   connection's flow-control windows let nghttp2 ask for data, and only while
//   no write is in flight: a reader that stops reading holds the producer
//   back. An aborted body resets the stream (INTERNAL_ERROR); a stream the
//   client resets releases its source at once. A stream whose handler
//   withdraws (its client gone) is reset (CANCEL) if it is still open.
//
// Ownership: kept alive by its own pending operations (shared_from_this); runs
// on the socket's strand. Created for one socket and started once.
//
//   auto s = std::make_shared<H2Session>(std::move(socket), std::move(preface_bytes), state, router, settings);
//   s->start();
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "src/server/app_state.h"
#include "src/server/connection_settings.h"
#include "src/server/exchange.h"
#include "src/server/router.h"

struct nghttp2_session;

namespace tavi_voice::server {

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  // `received` holds the bytes already read from the connection (the preface
  // at least).
  H2Session(boost::asio::ip::tcp::socket socket, std::string received, std::shared_ptr<const ServerState> state,
            std::shared_ptr<const Router> router, const ConnectionSettings& settings);
  ~H2Session();

  void start();

  using Clock = std::chrono::steady_clock;

  // One request/response exchange. Public for nghttp2's C callbacks only.
  struct Stream {
    Clock::time_point opened;   // its HEADERS began
    std::size_t head_bytes = 0;  // of its header list, as SETTINGS_MAX_HEADER_LIST_SIZE counts
    bool head_too_large = false;
    bool request_complete = false;  // END_STREAM came
    Request request;
    Router::Match match;
    bool head_only = false;
    bool dispatched = false;   // the handler has the request
    Responder::Watch watch;    // tells the handler when the stream goes unanswered
    bool answered = false;     // a reply has been submitted
    bool ignore_body = false;  // refused early, or a route that does not read it
    std::string body;          // a whole reply's body
    std::size_t body_sent = 0;
    std::unique_ptr<ChunkSource> source;
    bool has_body = false;          // the reply has DATA to send
    bool finished = false;          // its last DATA went to nghttp2
    bool asked = false;             // a next() is outstanding
    std::string chunk;              // the streamed chunk being sent
    std::size_t chunk_sent = 0;
    std::optional<StreamEnd> end;
    Clock::time_point progress;  // when the reply's data last moved or became ready
  };

  Stream* find(std::int32_t id);
  void on_begin_headers(std::int32_t id);
  void on_header(std::int32_t id, std::string_view name, std::string_view value);
  void on_request_head(std::int32_t id, bool end_stream);
  void on_request_data(std::int32_t id, const std::uint8_t* data, std::size_t length);
  void on_request_end(std::int32_t id);
  void on_stream_closed(std::int32_t id);
  std::ptrdiff_t read_reply(std::int32_t id, std::uint8_t* out, std::size_t length, std::uint32_t* flags);
  std::map<std::int32_t, Stream>& streams() { return streams_; }

 private:
  void read();
  // Feeds received bytes to nghttp2; false on a connection error.
  bool receive(const std::uint8_t* data, std::size_t length);
  void flush();
  void run_handler(std::int32_t id);
  void submit(std::int32_t id, Reply reply);
  // Ends a stream whose handler withdrew: reset (CANCEL), without a reply.
  void withdraw(std::int32_t id);
  void on_item(std::int32_t id, StreamItem item);
  // Whether a stream's reply waits for the peer (flow control), not for us.
  static bool waits_for_peer(const Stream& stream);
  // Sets the timer to the earliest deadline now in force.
  void arm_deadline();
  void on_deadline();
  void close();

  boost::asio::ip::tcp::socket socket_;
  std::string received_;
  std::shared_ptr<const ServerState> state_;
  std::shared_ptr<const Router> router_;
  const ConnectionSettings settings_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Stream> streams_;
  std::array<std::uint8_t, 16 * 1024> read_buffer_{};
  std::string out_;
  bool writing_ = false;
  Clock::time_point write_started_;
  Clock::time_point idle_since_;  // when the last stream went (or the session began)
  bool in_nghttp2_ = false;  // inside mem_recv or mem_send (and so in a callback)
  bool closed_ = false;
  bool going_away_ = false;  // GOAWAY submitted: the connection ends once it is out
  boost::asio::steady_timer deadline_timer_;
  std::optional<Clock::time_point> armed_at_;
};

}  // namespace tavi_voice::server

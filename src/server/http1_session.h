// One HTTP/1.1 connection: requests one after another, each parsed with a
// fresh parser (head first, then the body only for routes that read it,
// within MAX_BODY_BYTES); replies whole or streamed.
//
// - Deadlines (ConnectionSettings): the wait for a next request (idle), one
//   request's head and body together (request; the first request counts from
//   accept, and its head must also arrive within first_bytes), and every
//   write (write_progress). A deadline that passes closes the connection;
//   a reply stalled that way releases its body source, as a listener gone.
// - Framing: a Transfer-Encoding whose final coding is not chunked leaves
//   the body's length unknown, so such a request is answered 400 and the
//   connection closed. A streamed reply is chunked on HTTP/1.1; HTTP/1.0 has
//   no chunked coding, so there its body ends when the connection closes.
//
// - A reply given without reading a pending body (405, routes that ignore
//   the body, the 413 on an announced length) closes the connection after
//   it, so the unread body is never parsed as the next request.
// - A streamed body takes one chunk from its source at a time, only after the
//   previous one is written; an aborted stream closes the connection without
//   the last chunk.
// - Empty lines (CRLF, or a bare LF) before a request line are skipped; they
//   count towards the head's size (MAX_HEAD_BYTES), and bring no more time:
//   a client that sends nothing else is closed as one that sends nothing.
// - While a handler works, a client that closes the connection, resets it or
//   shuts down its sending side counts as gone for the handler
//   (Responder::Watch), and the handler withdraws: the connection is closed
//   without a reply. Bytes that arrive meanwhile are kept for the next
//   request. Once a next request (pipelined) has begun, the client still
//   waits for its answers: the end of its input alone no longer counts as
//   gone, a reset or a socket error still does (urgent data, no part of a
//   request, is read and dropped on the way). Empty lines are no next
//   request. The last request meets the end of the input with nothing after
//   it: for its handler, the client has gone, as for a single request.
// - Closing after a reply stops sending first and discards what the client
//   still sends for a moment, so that the client reads the reply rather than a
//   reset.
//
// Ownership: kept alive by its own pending operations (shared_from_this);
// runs on the socket's strand. A session is created for one socket and
// started once.
//
//   auto s = std::make_shared<Http1Session>(beast::tcp_stream(std::move(socket)),
//                                           beast::flat_buffer(), state, router, settings,
//                                           std::chrono::steady_clock::now());
//   s->start();
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "src/server/app_state.h"
#include "src/server/connection_settings.h"
#include "src/server/exchange.h"
#include "src/server/router.h"

namespace tavi_voice::server {

class Http1Session : public std::enable_shared_from_this<Http1Session> {
 public:
  // `buffer` holds bytes already read from the connection (possibly none);
  // `accepted` is when the connection was accepted.
  Http1Session(boost::beast::tcp_stream stream, boost::beast::flat_buffer buffer,
               std::shared_ptr<const ServerState> state, std::shared_ptr<const Router> router,
               const ConnectionSettings& settings, std::chrono::steady_clock::time_point accepted);

  void start();

 private:
  using Clock = std::chrono::steady_clock;

  void wait_for_request();
  void find_request(Clock::time_point deadline, bool starts_clock);
  void read_head(Clock::time_point head_deadline);
  void on_head(boost::beast::error_code ec);
  void read_body();
  void on_body(boost::beast::error_code ec);
  void run_handler();
  void watch_for_hangup();
  void client_gone();  // tells the handler, and ends the watch
  void send(Reply reply);
  void send_head(bool streaming);
  void pump();
  void on_item(StreamItem item);
  void finish();
  void linger_then_close();
  void drain();
  void close();

  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::shared_ptr<const ServerState> state_;
  std::shared_ptr<const Router> router_;
  const ConnectionSettings settings_;
  const Clock::time_point accepted_;

  // The request in progress.
  std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> head_parser_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> body_parser_;
  Request request_;
  Router::Match match_;
  Clock::time_point request_deadline_;  // for the head and body
  std::size_t blank_bytes_ = 0;         // empty lines read before the request line
  bool head_only_ = false;   // a HEAD request: the reply goes out without its body
  bool keep_alive_ = false;  // whether the next request may follow on this connection
  unsigned version_ = 11;    // of the request: 10 for HTTP/1.0

  // While a handler works: tells it when the client closes the connection.
  Responder::Watch watch_;
  std::uint64_t watch_round_ = 0;  // counts the watches, so a stale wait knows itself
  bool watching_ = false;

  // The reply in progress.
  std::optional<boost::beast::http::response<boost::beast::http::string_body>> whole_;
  std::optional<boost::beast::http::response<boost::beast::http::empty_body>> head_;
  std::optional<boost::beast::http::response_serializer<boost::beast::http::empty_body>> head_writer_;
  std::unique_ptr<ChunkSource> source_;
  bool chunked_ = false;  // the streamed body goes out in chunks (else: ended by closing)
  std::string chunk_;

  // Lingering close.
  std::array<char, 4096> discard_{};
  std::size_t discarded_ = 0;
};

}  // namespace tavi_voice::server

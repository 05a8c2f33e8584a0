#include "src/server/http1_session.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "common/json.h"
#include "src/server/replies.h"

namespace tavi_voice::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// How much a closing connection keeps discarding at most.
constexpr std::size_t kLingerBytes = 1 << 20;
// What one read takes while waiting for a next request.
constexpr std::size_t kFirstRead = 4096;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

Request request_of(const http::request_parser<http::empty_body>::value_type& head) {
  Request request;
  request.method = std::string(head.method_string());
  std::string_view target = head.target();
  request.path = std::string(target.substr(0, target.find('?')));
  for (const auto& field : head) request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  return request;
}

// The answer to a request whose head or framing cannot be trusted: 400 with
// no body, after which the connection closes.
Reply bad_framing() {
  Reply refused;
  refused.status = 400;
  return refused;
}

// Drops the empty lines (CRLF, or a bare LF) at the start of `buffer`: a
// client may send one before a request line, after a body most often
// (RFC 9112 2.2). A CR at the very end stays: the byte after it tells what
// it begins. Returns how many bytes were dropped.
std::size_t skip_empty_lines(beast::flat_buffer& buffer) {
  const auto data = buffer.cdata();
  const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
  std::size_t n = 0;
  while (n < bytes.size()) {
    if (bytes[n] == '\n') {
      n += 1;
    } else if (bytes.substr(n, 2) == "\r\n") {
      n += 2;
    } else {
      break;
    }
  }
  buffer.consume(n);
  return n;
}

// Whether `buffer`, its empty lines dropped, holds a request's first bytes.
bool holds_request(const beast::flat_buffer& buffer) {
  const auto data = buffer.cdata();
  return data.size() > 1 || (data.size() == 1 && *static_cast<const char*>(data.data()) != '\r');
}

// Reads the urgent byte waiting on `fd`, if one is: once read, it no longer
// reports. It is no part of any request.
void drop_urgent_byte(int fd) {
  char urgent = 0;
  (void)::recv(fd, &urgent, 1, MSG_OOB | MSG_DONTWAIT);
}

bool is_parse_error(beast::error_code ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

Http1Session::Http1Session(beast::tcp_stream stream, beast::flat_buffer buffer,
                           std::shared_ptr<const ServerState> state, std::shared_ptr<const Router> router,
                           const ConnectionSettings& settings, Clock::time_point accepted)
    : stream_(std::move(stream)),
      buffer_(std::move(buffer)),
      state_(std::move(state)),
      router_(std::move(router)),
      settings_(settings),
      accepted_(accepted) {}

void Http1Session::start() {
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    // The first request counts from accept: its first bytes were part of it.
    self->request_deadline_ = self->accepted_ + self->settings_.request;
    self->find_request(std::min(self->request_deadline_, self->accepted_ + self->settings_.first_bytes), false);
  });
}

void Http1Session::wait_for_request() { find_request(Clock::now() + settings_.idle, true); }

void Http1Session::find_request(Clock::time_point deadline, bool starts_clock) {
  blank_bytes_ += skip_empty_lines(buffer_);
  if (blank_bytes_ >= MAX_HEAD_BYTES) {
    // As many empty lines as a head may hold: no request is coming.
    keep_alive_ = false;
    head_only_ = false;
    return send(bad_framing());
  }
  if (holds_request(buffer_)) {
    if (starts_clock) deadline = request_deadline_ = Clock::now() + settings_.request;
    return read_head(deadline);
  }
  // Set once: empty lines that trickle in do not buy more time.
  stream_.expires_at(deadline);
  stream_.async_read_some(buffer_.prepare(kFirstRead), [self = shared_from_this(), deadline, starts_clock](
                                                           beast::error_code ec, std::size_t n) {
    self->buffer_.commit(n);
    if (ec) return self->close();
    self->find_request(deadline, starts_clock);
  });
}

void Http1Session::read_head(Clock::time_point head_deadline) {
  head_parser_.emplace();
  // The empty lines before it count towards the head's size.
  head_parser_->header_limit(static_cast<std::uint32_t>(MAX_HEAD_BYTES - blank_bytes_));
  blank_bytes_ = 0;
  body_parser_.reset();
  request_ = {};
  stream_.expires_at(head_deadline);
  http::async_read_header(stream_, buffer_, *head_parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
}

void Http1Session::on_head(beast::error_code ec) {
  if (ec) {
    if (!is_parse_error(ec)) return close();
    // A malformed head: say so, and do not guess where the next request starts.
    keep_alive_ = false;
    head_only_ = false;
    return send(bad_framing());
  }
  const auto& head = head_parser_->get();
  request_ = request_of(head);
  keep_alive_ = head.keep_alive();
  version_ = head.version();
  head_only_ = head.method() == http::verb::head;
  if (head.count(http::field::transfer_encoding) > 0) {
    // The parser takes a body as chunked only when chunked is the final
    // coding; with any other, the body's end cannot be known (RFC 9112 6.3).
    if (!head_parser_->chunked()) {
      keep_alive_ = false;
      head_only_ = false;
      return send(bad_framing());
    }
    // HTTP/1.0 has no transfer codings: its framing is not to be trusted
    // past this message (RFC 9112 6.1).
    if (version_ < 11) keep_alive_ = false;
  }
  const bool body_pending = !head_parser_->is_done();
  match_ = router_->match(request_.method, request_.path);

  if (auto refused = refusal(match_)) {
    if (body_pending) keep_alive_ = false;
    return send(std::move(*refused));
  }
  if (match_.body == Body::Ignored || !body_pending) {
    if (body_pending) keep_alive_ = false;
    return run_handler();
  }
  if (auto length = head_parser_->content_length(); length && *length > json::MAX_BODY_BYTES) {
    keep_alive_ = false;
    return send(body_too_large());
  }
  if (version_ >= 11 && beast::iequals(head[http::field::expect], "100-continue")) {
    stream_.expires_at(request_deadline_);
    return net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->read_body();
                            });
  }
  read_body();
}

void Http1Session::read_body() {
  body_parser_.emplace(std::move(*head_parser_));
  head_parser_.reset();
  body_parser_->body_limit(json::MAX_BODY_BYTES);
  stream_.expires_at(request_deadline_);
  http::async_read(stream_, buffer_, *body_parser_,
                   [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
}

void Http1Session::on_body(beast::error_code ec) {
  if (ec == http::error::body_limit) {
    keep_alive_ = false;
    return send(body_too_large());
  }
  if (ec) {
    keep_alive_ = false;
    return send(unreadable_body(ec.message()));
  }
  request_.body = std::move(body_parser_->get().body());
  body_parser_.reset();
  run_handler();
}

void Http1Session::run_handler() {
  // A handler may take its time (a synthesis waits for its turn); the client
  // is not reading anything meanwhile.
  stream_.expires_never();
  auto self = shared_from_this();
  Responder respond([self](std::optional<Reply> reply) {
    net::post(self->stream_.get_executor(), [self, reply = std::move(reply)]() mutable {
      // Withdrawn: its client has gone (or ended its input), so nothing is
      // written and the connection ends.
      if (!reply) return self->close();
      self->send(std::move(*reply));
    });
  });
  watch_ = respond.watch();
  watch_for_hangup();
  dispatch(*match_.handler, state_, std::move(request_), std::move(respond));
}

void Http1Session::watch_for_hangup() {
  watching_ = true;
  const std::uint64_t round = ++watch_round_;
  blank_bytes_ += skip_empty_lines(buffer_);
  // A next request already here (or a head's worth of empty lines, which
  // find_request answers) leaves its bytes unread: only a reset or an
  // error can tell that the client has gone.
  const bool next_request = holds_request(buffer_) || blank_bytes_ >= MAX_HEAD_BYTES;
  const auto wait = next_request ? tcp::socket::wait_error : tcp::socket::wait_read;
  stream_.socket().async_wait(wait, [self = shared_from_this(), round, next_request](beast::error_code ec) {
    if (!self->watching_ || self->watch_round_ != round) return;  // the reply came first, or the client went
    if (ec) return self->client_gone();
    // A reset, an error or urgent data woke the wait: the look after arming
    // it again finds the first two and reads an urgent byte, so that it no
    // longer wakes the wait. A wake may find no byte (a report made before
    // an earlier wake read it, or a byte announced that has not come): the
    // wait is armed again all the same, and wakes on a next segment only,
    // so it does not spin.
    if (next_request) return self->watch_for_hangup();
    const int fd = self->stream_.socket().native_handle();
    // Bytes are kept for the next request; the end of the input, a reset or
    // an error means the client has gone.
    const auto into = self->buffer_.prepare(kFirstRead);
    const ssize_t n = ::recv(fd, into.data(), into.size(), MSG_DONTWAIT);
    if (n > 0) self->buffer_.commit(static_cast<std::size_t>(n));
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) {
      return self->watch_for_hangup();
    }
    self->client_gone();
  });

  // The reactor is edge-triggered: what came since the last wake (a reset,
  // the end of the input, an urgent byte) was reported while no wait was
  // queued. Asio's epoll reactor reports it again when a wait is queued (the
  // EPOLL_CTL_MOD that queueing does), which nothing documents; one look
  // here keeps a reset from going unseen without it. It ends the watch only
  // where a wake would: bytes are left to the wait, and the end of the input
  // counts only with nothing before it.
  pollfd p{stream_.socket().native_handle(), static_cast<short>(next_request ? POLLPRI : POLLIN), 0};
  if (::poll(&p, 1, 0) != 1) return;
  if ((p.revents & (POLLERR | POLLHUP)) != 0) return client_gone();
  if (next_request) {
    if ((p.revents & POLLPRI) != 0) drop_urgent_byte(p.fd);
    return;
  }
  char next = 0;
  if ((p.revents & POLLIN) != 0 && ::recv(p.fd, &next, 1, MSG_PEEK | MSG_DONTWAIT) == 0) client_gone();
}

void Http1Session::client_gone() {
  watching_ = false;
  // A wait still queued (the look after arming found the client gone) ends
  // now rather than with the connection, and does nothing.
  beast::error_code ignored;
  stream_.socket().cancel(ignored);
  watch_.release();
}

void Http1Session::send(Reply reply) {
  if (watching_) {
    watching_ = false;
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
  }
  if (reply.stream) {
    source_ = std::move(reply.stream);
    head_.emplace();
    head_->result(reply.status);
    for (const auto& h : reply.headers) head_->insert(h.name, h.value);
    // HTTP/1.0 knows no chunks: the body ends when the connection closes.
    chunked_ = version_ >= 11;
    if (!chunked_) keep_alive_ = false;
    head_->keep_alive(keep_alive_);
    head_->chunked(chunked_);
    if (head_only_) source_.reset();
    return send_head(!head_only_);
  }
  whole_.emplace();
  whole_->result(reply.status);
  for (const auto& h : reply.headers) whole_->insert(h.name, h.value);
  whole_->keep_alive(keep_alive_);
  whole_->body() = std::move(reply.body);
  whole_->prepare_payload();
  if (head_only_) {
    // The head as a GET would get it, Content-Length included; no body.
    head_.emplace(std::move(whole_->base()));
    whole_.reset();
    return send_head(false);
  }
  stream_.expires_after(settings_.write_progress);
  http::async_write(stream_, *whole_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) return self->close();
    self->finish();
  });
}

void Http1Session::send_head(bool streaming) {
  head_writer_.emplace(*head_);
  stream_.expires_after(settings_.write_progress);
  http::async_write_header(stream_, *head_writer_,
                           [self = shared_from_this(), streaming](beast::error_code ec, std::size_t) {
                             if (ec) return self->close();
                             if (streaming) return self->pump();
                             self->finish();
                           });
}

void Http1Session::pump() {
  // Waiting for the producer is not the client's delay.
  stream_.expires_never();
  source_->next([self = shared_from_this()](StreamItem item) {
    net::post(self->stream_.get_executor(),
              [self, item = std::move(item)]() mutable { self->on_item(std::move(item)); });
  });
}

void Http1Session::on_item(StreamItem item) {
  if (!source_) return;
  if (auto* chunk = std::get_if<std::string>(&item)) {
    // An empty chunk would read as the end of the body.
    if (chunk->empty()) return pump();
    chunk_ = std::move(*chunk);
    auto written = [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->pump();
    };
    stream_.expires_after(settings_.write_progress);
    if (chunked_) return net::async_write(stream_, http::make_chunk(net::buffer(chunk_)), std::move(written));
    return net::async_write(stream_, net::buffer(chunk_), std::move(written));
  }
  if (std::get<StreamEnd>(item) == StreamEnd::Aborted) return close();
  if (!chunked_) return finish();
  stream_.expires_after(settings_.write_progress);
  net::async_write(stream_, http::make_chunk_last(), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) return self->close();
    self->finish();
  });
}

void Http1Session::finish() {
  source_.reset();
  chunk_.clear();
  whole_.reset();
  head_writer_.reset();
  head_.reset();
  chunked_ = false;
  if (keep_alive_) return wait_for_request();
  linger_then_close();
}

void Http1Session::linger_then_close() {
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(settings_.linger);
  drain();
}

void Http1Session::drain() {
  stream_.async_read_some(net::buffer(discard_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    self->discarded_ += n;
    if (ec || self->discarded_ > kLingerBytes) return self->close();
    self->drain();
  });
}

void Http1Session::close() {
  // Releasing the source tells its producer that nobody listens any more.
  source_.reset();
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
}

}  // namespace tavi_voice::server

/*
 * Serves one HTTP/2 connection through nghttp2's in-memory API. Socket reads go to
 * nghttp2_session_mem_recv, and its C callbacks call the H2Session per-stream methods, which build
 * a Request in the Stream stored under its id in streams_ and then dispatch it through the Router.
 * Replies come back through submit, which hands nghttp2 the headers and a data provider;
 * read_reply then feeds the body when the flow-control windows allow. flush drains
 * nghttp2_session_mem_send into out_ and writes it to the socket. start must run first: it creates
 * the session, queues SETTINGS and feeds the bytes already read before the first socket read. One
 * timer, set by arm_deadline, tracks the earliest of all per-stream and connection deadlines.
 */
#include "src/server/h2_session.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>

#include "common/json.h"
#include "src/server/replies.h"

namespace tavi_voice::server {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// RFC 9113's recommended floor, and what nghttpx, Go and Apache's mod_http2
// offer.
constexpr std::uint32_t kMaxConcurrentStreams = 100;
// nghttp2's own defaults, set here so that they stay whatever its version:
// SETTINGS entries per frame, SETTINGS and PING ACKs queued for a peer that
// does not read, CONTINUATION frames after one HEADERS, and incoming resets
// (a token bucket: a burst, then so many per second; past it, GOAWAY).
constexpr std::size_t kMaxSettings = 32;
constexpr std::size_t kMaxOutboundAcks = 1000;
constexpr std::size_t kMaxContinuations = 8;
constexpr std::uint64_t kResetBurst = 1000;
constexpr std::uint64_t kResetsPerSecond = 33;
// How much one write takes from nghttp2 at most before it goes out.
constexpr std::size_t kWriteBatch = 64 * 1024;
// What RFC 7541 adds to each field's name and value in a header list's size.
constexpr std::size_t kFieldOverhead = 32;

// `user` is the pointer passed as self.get() to nghttp2_session_server_new2, and the destructor
// deletes the session before the object goes, so the cast stays valid within callbacks.
H2Session& session_of(void* user) { return *static_cast<H2Session*>(user); }

// Wraps nghttp2's bytes without copying, so the view is only good during the callback; on_header
// copies into std::string before storing anything.
std::string_view view(const std::uint8_t* data, std::size_t length) {
  return {reinterpret_cast<const char*>(data), length};
}

// Only the opening header block of a request counts; trailer blocks arrive as HEADERS with another
// category and are excluded.
bool is_request_head(const nghttp2_frame* frame) {
  return frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
}

// nghttp2 calls back from C: nothing may be thrown through it. A failure here
// is a broken invariant of this connection, so the connection ends.
template <typename F>
int guarded(F&& f) {
  try {
    return f();
  } catch (...) {
    // A nonzero failure makes nghttp2_session_mem_recv return an error, so receive returns false
    // and the connection closes.
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  return guarded([&] {
    // The Stream entry exists before any field arrives, so on_header always finds it for a request
    // head.
    if (is_request_head(frame)) session_of(user).on_begin_headers(frame->hd.stream_id);
    return 0;
  });
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
              const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user) {
  return guarded([&] {
    // Trailers are not read.
    if (is_request_head(frame))
      session_of(user).on_header(frame->hd.stream_id, view(name, name_length), view(value, value_length));
    return 0;
  });
}

// END_STREAM on the request's own HEADERS is passed as a flag to on_request_head; on DATA or
// trailers it goes to on_request_end. For example, a bodiless GET takes the first branch, while a
// POST ends on its last DATA frame in the second.
int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  return guarded([&] {
    const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (is_request_head(frame)) {
      session_of(user).on_request_head(frame->hd.stream_id, end_stream);
    } else if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) && end_stream) {
      session_of(user).on_request_end(frame->hd.stream_id);
    }
    return 0;
  });
}

int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                       std::size_t length, void* user) {
  return guarded([&] {
    session_of(user).on_request_data(stream_id, data, length);
    return 0;
  });
}

// Runs both for a stream that completed and for one the peer reset.
int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
  return guarded([&] {
    session_of(user).on_stream_closed(stream_id);
    return 0;
  });
}

ssize_t read_reply(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buffer, std::size_t length,
                   std::uint32_t* flags, nghttp2_data_source*, void* user) {
  try {
    return session_of(user).read_reply(stream_id, buffer, length, flags);
  } catch (...) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets this stream only
  }
}

// The refusal of a header list over the limit.
Reply header_list_too_large() {
  Reply refused;
  refused.status = 431;
  return refused;
}

// HTTP/2 field names must be lowercase; this maps ASCII only, so "Content-Type" becomes
// "content-type".
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

}  // namespace

// session_ stays null until start runs; the timer shares the socket's executor.
H2Session::H2Session(tcp::socket socket, std::string received, std::shared_ptr<const ServerState> state,
                     std::shared_ptr<const Router> router, const ConnectionSettings& settings)
    : socket_(std::move(socket)),
      received_(std::move(received)),
      state_(std::move(state)),
      router_(std::move(router)),
      settings_(settings),
      deadline_timer_(socket_.get_executor()) {}

H2Session::~H2Session() {
  // Before the streams go: nghttp2 may still look at this session.
  if (session_ != nullptr) nghttp2_session_del(session_);
}

void H2Session::start() {
  // Setup runs on the socket's executor, the same one every later handler runs on.
  net::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_option* option = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return self->close();
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, tavi_voice::server::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, tavi_voice::server::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    int rv = nghttp2_option_new(&option);
    if (rv == 0) {
      // Blanks around a value are the token check's business, not a reset.
      nghttp2_option_set_no_rfc9113_leading_and_trailing_ws_validation(option, 1);
      // Without RFC 7540 priorities (see the settings below) a closed stream
      // has nothing to keep.
      nghttp2_option_set_no_closed_streams(option, 1);
      nghttp2_option_set_max_settings(option, kMaxSettings);
      nghttp2_option_set_max_outbound_ack(option, kMaxOutboundAcks);
      nghttp2_option_set_max_continuations(option, kMaxContinuations);
      nghttp2_option_set_stream_reset_rate_limit(option, kResetBurst, kResetsPerSecond);
      // Only a raw pointer goes to nghttp2; the shared_ptr captures in pending operations keep the
      // object alive.
      rv = nghttp2_session_server_new2(&self->session_, callbacks, self.get(), option);
      nghttp2_option_del(option);
    }
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return self->close();

    // The priority tree of RFC 7540 is work a peer can make for nothing.
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(MAX_HEAD_BYTES)},
        {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
    };
    if (nghttp2_submit_settings(self->session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0)
      return self->close();
    // The idle clock starts now, because no stream exists yet.
    self->idle_since_ = Clock::now();
    // The bytes already read, the preface among them, must reach nghttp2 before any socket read.
    // Moving them out also frees received_.
    std::string received = std::move(self->received_);
    if (!self->receive(reinterpret_cast<const std::uint8_t*>(received.data()), received.size())) return self->close();
    // Sends the queued SETTINGS and anything the first bytes produced, then starts reading.
    self->flush();
    self->read();
  });
}

// The returned pointer stays valid across inserts into the map, but not once that id is erased.
H2Session::Stream* H2Session::find(std::int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

void H2Session::on_begin_headers(std::int32_t id) {
  // A repeated begin on the same id leaves the existing entry and its opened time untouched.
  auto [it, added] = streams_.try_emplace(id);
  if (added) it->second.opened = Clock::now();
}

void H2Session::on_header(std::int32_t id, std::string_view name, std::string_view value) {
  Stream* stream = find(id);
  if (stream == nullptr || stream->head_too_large) return;
  // Example: "content-type" (12) with "application/json" (16) adds 12 + 16 + 32 = 60 bytes.
  stream->head_bytes += name.size() + value.size() + kFieldOverhead;
  if (stream->head_bytes > MAX_HEAD_BYTES) {
    // Counted from here on, never stored: the refusal needs none of it.
    stream->head_too_large = true;
    // Frees the fields stored so far; the 431 reply needs none of them.
    stream->request = {};
    return;
  }
  if (name == ":method") {
    stream->request.method = value;
  } else if (name == ":path") {
    // "/v1/x?a=1" becomes "/v1/x"; without a '?', find gives npos and the whole value is kept.
    stream->request.path = value.substr(0, value.find('?'));
  } else if (!name.starts_with(':')) {
    stream->request.headers.push_back({std::string(name), std::string(value)});
  }
}

void H2Session::on_request_head(std::int32_t id, bool end_stream) {
  Stream* stream = find(id);
  if (stream == nullptr) return;
  // Deadlines read this flag: a stream whose HEADERS carried END_STREAM has no request timer.
  stream->request_complete = end_stream;
  if (stream->head_too_large) {
    stream->ignore_body = true;
    // Request data may still follow; ignore_body makes on_request_data discard it.
    return submit(id, header_list_too_large());
  }
  // HEAD still gets the headers a GET would, content-length included, but submit sets up no DATA.
  stream->head_only = stream->request.method == "HEAD";
  stream->match = router_->match(stream->request.method, stream->request.path);
  if (auto refused = refusal(stream->match)) {
    stream->ignore_body = true;
    return submit(id, std::move(*refused));
  }
  // The handler runs at once, without waiting for any body.
  if (stream->match.body == Body::Ignored) {
    stream->ignore_body = true;
    return run_handler(id);
  }
  if (const std::string* length = find_header(stream->request.headers, "content-length")) {
    std::uint64_t announced = 0;
    // A value that is not a number (invalid_argument) is not refused here; the DATA count still
    // limits the body. Overflowing uint64 counts as too large.
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && announced > json::MAX_BODY_BYTES)) {
      stream->ignore_body = true;
      return submit(id, body_too_large());
    }
  }
  // Otherwise the handler waits for on_request_end, after DATA has filled request.body.
  if (end_stream) run_handler(id);
}

void H2Session::on_request_data(std::int32_t id, const std::uint8_t* data, std::size_t length) {
  Stream* stream = find(id);
  if (stream == nullptr || stream->ignore_body) return;
  // Checked before appending: the chunk that would cross the limit triggers the 413 and the
  // partial body is freed.
  if (stream->request.body.size() + length > json::MAX_BODY_BYTES) {
    stream->ignore_body = true;
    stream->request.body.clear();
    return submit(id, body_too_large());
  }
  stream->request.body.append(reinterpret_cast<const char*>(data), length);
}

void H2Session::on_request_end(std::int32_t id) {
  Stream* stream = find(id);
  if (stream == nullptr) return;
  stream->request_complete = true;
  // dispatched keeps a handler that already ran (a Body::Ignored route whose END_STREAM came
  // later) from running twice.
  if (stream->ignore_body || stream->dispatched) return;
  run_handler(id);
}

void H2Session::on_stream_closed(std::int32_t id) {
  // Dropping the stream drops its source: a producer still writing learns
  // at once that nobody listens.
  if (streams_.erase(id) > 0 && streams_.empty()) idle_since_ = Clock::now();
}

void H2Session::run_handler(std::int32_t id) {
  Stream* stream = find(id);
  if (stream == nullptr) return;
  stream->dispatched = true;
  auto self = shared_from_this();
  // The Responder may be called from another thread, so the reply is posted back to the socket's
  // executor; an empty optional means the handler withdrew.
  Responder respond([self, id](std::optional<Reply> reply) {
    net::post(self->socket_.get_executor(), [self, id, reply = std::move(reply)]() mutable {
      if (!reply) return self->withdraw(id);
      self->submit(id, std::move(*reply));
    });
  });
  stream->watch = respond.watch();
  // The request is moved out, so stream->request is empty after this.
  dispatch(*stream->match.handler, state_, std::move(stream->request), std::move(respond));
}

void H2Session::submit(std::int32_t id, Reply reply) {
  Stream* stream = find(id);
  // answered makes a second reply, or a reply after withdraw, a no-op.
  if (closed_ || stream == nullptr || stream->answered) return;  // the reply (and its source) is dropped
  stream->answered = true;

  // The strings live in these vectors because nva only points into them; they must outlive
  // nghttp2_submit_response.
  std::vector<std::string> names, values;
  names.push_back(":status");
  values.push_back(std::to_string(reply.status));
  for (auto& h : reply.headers) {
    names.push_back(lower(h.name));
    values.push_back(std::move(h.value));
  }
  // A streamed reply's length is unknown, so it gets no content-length.
  if (!reply.stream) {
    names.push_back("content-length");
    values.push_back(std::to_string(reply.body.size()));
  }
  std::vector<nghttp2_nv> nva;
  for (std::size_t i = 0; i < names.size(); ++i) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(names[i].data()), reinterpret_cast<std::uint8_t*>(values[i].data()),
                   names[i].size(), values[i].size(), NGHTTP2_NV_FLAG_NONE});
  }

  if (!stream->head_only) {
    if (reply.stream) {
      stream->source = std::move(reply.stream);
      stream->has_body = true;
    } else {
      stream->body = std::move(reply.body);
      // An empty body means no provider, so the HEADERS frame itself ends the stream.
      stream->has_body = !stream->body.empty();
    }
  }
  stream->progress = Clock::now();
  nghttp2_data_provider provider{};
  provider.read_callback = tavi_voice::server::read_reply;
  // If nghttp2 refuses the response, the stream is reset with INTERNAL_ERROR instead.
  if (nghttp2_submit_response(session_, id, nva.data(), nva.size(), stream->has_body ? &provider : nullptr) != 0)
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
  // Called during a callback (from on_request_head inside receive), flush does nothing; the flush
  // after receive sends it.
  flush();
}

void H2Session::withdraw(std::int32_t id) {
  // A stream the client reset is gone already; one still open ends here.
  Stream* stream = find(id);
  if (closed_ || stream == nullptr || stream->answered) return;
  stream->answered = true;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  flush();
}

// For a whole body of 40000 bytes offered 16384 at a time, this returns 16384, 16384, then 7232
// with EOF set.
std::ptrdiff_t H2Session::read_reply(std::int32_t id, std::uint8_t* out, std::size_t length, std::uint32_t* flags) {
  Stream* stream = find(id);
  if (stream == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  // nghttp2 asks only when the flow-control windows let it send.
  stream->progress = Clock::now();
  if (!stream->source) {
    const std::size_t n = std::min(length, stream->body.size() - stream->body_sent);
    std::memcpy(out, stream->body.data() + stream->body_sent, n);
    stream->body_sent += n;
    if (stream->body_sent == stream->body.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      stream->finished = true;
    }
    return static_cast<std::ptrdiff_t>(n);
  }
  // Whatever remains of the current chunk goes before anything else about the stream is decided.
  if (stream->chunk_sent < stream->chunk.size()) {
    const std::size_t n = std::min(length, stream->chunk.size() - stream->chunk_sent);
    std::memcpy(out, stream->chunk.data() + stream->chunk_sent, n);
    stream->chunk_sent += n;
    return static_cast<std::ptrdiff_t>(n);
  }
  // Complete is acted on only once the last chunk has been fully copied out.
  if (stream->end == StreamEnd::Complete) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    stream->finished = true;
    return 0;
  }
  if (stream->end == StreamEnd::Aborted) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // RST_STREAM(INTERNAL_ERROR)
  // Only now, with room in the window, is the next chunk taken.
  if (!stream->asked) {
    stream->asked = true;
    // asked ensures only one next() is outstanding while nghttp2 keeps the stream deferred; the
    // item is posted back to the socket's executor.
    stream->source->next([self = shared_from_this(), id](StreamItem item) {
      net::post(self->socket_.get_executor(),
                [self, id, item = std::move(item)]() mutable { self->on_item(id, std::move(item)); });
    });
  }
  // DEFERRED pauses this stream until on_item calls nghttp2_session_resume_data.
  return NGHTTP2_ERR_DEFERRED;
}

void H2Session::on_item(std::int32_t id, StreamItem item) {
  Stream* stream = find(id);
  // An item for a stream that closed or was reset is dropped.
  if (closed_ || stream == nullptr || !stream->source) return;
  stream->asked = false;
  // From now on the wait is the peer's.
  stream->progress = Clock::now();
  if (auto* chunk = std::get_if<std::string>(&item)) {
    stream->chunk = std::move(*chunk);
    stream->chunk_sent = 0;
  } else {
    stream->end = std::get<StreamEnd>(item);
  }
  // After the resume, the next mem_send in flush calls read_reply again for this stream.
  nghttp2_session_resume_data(session_, id);
  flush();
}

void H2Session::read() {
  // nghttp2 stops wanting reads once the session is ending, and then no further read is queued.
  if (closed_ || !nghttp2_session_want_read(session_)) return;
  socket_.async_read_some(net::buffer(read_buffer_), [self = shared_from_this()](boost::system::error_code ec,
                                                                                  std::size_t n) {
    if (ec || self->closed_) return self->close();
    if (!self->receive(self->read_buffer_.data(), n)) return self->close();
    self->flush();
    self->read();
  });
}

bool H2Session::receive(const std::uint8_t* data, std::size_t length) {
  in_nghttp2_ = true;
  const ssize_t taken = nghttp2_session_mem_recv(session_, data, length);
  in_nghttp2_ = false;
  return taken >= 0;
}

void H2Session::flush() {
  // From inside nghttp2's callbacks nothing is sent: whoever called into
  // nghttp2 flushes once it has returned.
  if (closed_ || in_nghttp2_) return;
  // out_ belongs to the write in flight; its completion calls flush again. The deadline is still
  // re-armed because streams may have changed.
  if (writing_) return arm_deadline();
  out_.clear();
  // The batch check runs before each frame is taken, so out_ can exceed 64 KiB by the last frame
  // appended.
  while (out_.size() < kWriteBatch) {
    const std::uint8_t* data = nullptr;
    in_nghttp2_ = true;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    in_nghttp2_ = false;
    if (n < 0) return close();
    if (n == 0) break;
    out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  if (out_.empty()) {
    // Nothing to send and nothing more wanted (GOAWAY sent, streams done): the connection ends.
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) return close();
    return arm_deadline();
  }
  writing_ = true;
  write_started_ = Clock::now();
  arm_deadline();
  net::async_write(socket_, net::buffer(out_), [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
    // Cleared before flush so that the next batch can go out.
    self->writing_ = false;
    if (ec) return self->close();
    self->flush();
  });
}

bool H2Session::waits_for_peer(const Stream& stream) {
  // A stream with a next() outstanding waits for its producer, not the peer, so it gets no
  // write-progress deadline.
  return stream.answered && stream.has_body && !stream.finished && !stream.asked;
}

// Example: a write started at t with write_progress of 10 s, and a stream opened at t-5 with a
// request limit of 30 s, give next = t+10.
void H2Session::arm_deadline() {
  if (closed_) return;
  std::optional<Clock::time_point> next;
  const auto consider = [&](Clock::time_point t) {
    if (!next || t < *next) next = t;
  };
  if (writing_) consider(write_started_ + settings_.write_progress);
  if (streams_.empty() && !going_away_) consider(idle_since_ + settings_.idle);
  for (const auto& [id, stream] : streams_) {
    if (!stream.request_complete) consider(stream.opened + settings_.request);
    if (waits_for_peer(stream)) consider(stream.progress + settings_.write_progress);
  }
  // Re-arming at the same time would cancel and restart the wait for nothing.
  if (next == armed_at_) return;
  armed_at_ = next;
  if (!next) {
    // Cancelling completes the pending wait with an error, which the handler ignores.
    deadline_timer_.cancel();
    return;
  }
  deadline_timer_.expires_at(*next);
  deadline_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->closed_) return;  // set again, or the connection is gone
    // Cleared so that arm_deadline sets the timer again even for an unchanged time.
    self->armed_at_.reset();
    self->on_deadline();
  });
}

void H2Session::on_deadline() {
  const auto now = Clock::now();
  // A stalled socket write closes the whole connection, not just one stream.
  if (writing_ && now >= write_started_ + settings_.write_progress) return close();
  if (streams_.empty() && !going_away_ && now >= idle_since_ + settings_.idle) {
    // Set before terminating so that the idle deadline is not considered again.
    going_away_ = true;
    if (nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR) != 0) return close();
    return flush();
  }
  // Ids are collected first: erasing from streams_ while iterating it would invalidate the loop.
  std::vector<std::int32_t> overdue;
  for (const auto& [id, stream] : streams_) {
    if ((!stream.request_complete && now >= stream.opened + settings_.request) ||
        (waits_for_peer(stream) && now >= stream.progress + settings_.write_progress))
      overdue.push_back(id);
  }
  for (std::int32_t id : overdue) {
    // Dropped at once, not when the reset is out: its source goes with it,
    // and a producer waiting to send learns that nobody listens.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    streams_.erase(id);
  }
  // Emptied by resets, the connection starts its idle clock now.
  if (!overdue.empty() && streams_.empty()) idle_since_ = now;
  flush();
}

// Closing twice does nothing. session_ is left for the destructor to delete; submit, withdraw and
// on_item check closed_ before using it.
void H2Session::close() {
  if (closed_) return;
  closed_ = true;
  deadline_timer_.cancel();
  // Every source goes with its stream: their producers stop waiting.
  streams_.clear();
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace tavi_voice::server

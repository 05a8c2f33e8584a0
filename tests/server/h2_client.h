// A small HTTP/2 client over cleartext for server tests, on libnghttp2 and a
// blocking socket: several streams on one connection, a chosen initial window,
// and optionally no window updates at all (a reader that stops reading);
// requests whose body never ends (half-open streams), and header lists far
// beyond what a server takes. A send that waits for the hang guard fails the
// test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "tests/support/hang_guard.h"

namespace tavi_voice::server::testing {

class H2Client {
 public:
  struct Response {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool closed = false;
    std::uint32_t error_code = 0;  // of the stream's close (RST_STREAM's code)
  };

  struct Options {
    std::uint32_t initial_window = 65535;
    bool window_updates = true;
    // The largest header block it sends (nghttp2's default: 64 KiB).
    std::size_t max_header_block = 64 * 1024;
    // Off: every field goes out literally, however often it repeats (no
    // entry in the dynamic table to refer to).
    bool index_headers = true;
  };

  explicit H2Client(std::uint16_t port) : H2Client(port, Options{}) {}

  H2Client(std::uint16_t port, Options options) : options_(options) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot connect");
    const timeval send_guard{test::kHangGuard.count(), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send_guard, sizeof send_guard);
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_send_callback(callbacks, &H2Client::on_send);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Client::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2Client::on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2Client::on_close);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2Client::on_frame);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_no_auto_window_update(option, options.window_updates ? 0 : 1);
    nghttp2_option_set_max_send_header_block_length(option, options.max_header_block);
    nghttp2_session_client_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options.initial_window}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
  }

  ~H2Client() {
    nghttp2_session_del(session_);
    ::close(fd_);
  }

  // Starts a request; `body` is sent as DATA, without a content-length unless
  // the headers give one. Returns the stream id.
  std::int32_t request(const std::string& method, const std::string& path,
                       std::vector<std::pair<std::string, std::string>> headers = {},
                       std::optional<std::string> body = std::nullopt) {
    return submit(method, path, std::move(headers), std::move(body), false);
  }

  // Starts a request whose body never comes: HEADERS without END_STREAM, and
  // nothing after them (a half-open stream).
  std::int32_t open(const std::string& method, const std::string& path,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    return submit(method, path, std::move(headers), std::nullopt, true);
  }

 private:
  std::int32_t submit(const std::string& method, const std::string& path,
                      std::vector<std::pair<std::string, std::string>> headers, std::optional<std::string> body,
                      bool never_ends) {
    std::vector<std::pair<std::string, std::string>> all = {
        {":method", method}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", path}};
    all.insert(all.end(), headers.begin(), headers.end());
    std::vector<nghttp2_nv> nva;
    const std::uint8_t flags = options_.index_headers ? NGHTTP2_NV_FLAG_NONE : NGHTTP2_NV_FLAG_NO_INDEX;
    for (auto& [n, v] : all)
      nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()), n.size(),
                     v.size(), flags});
    nghttp2_data_provider provider{};
    if (body) {
      uploads_.push_back(std::make_unique<Upload>(Upload{std::move(*body), 0}));
      provider.source.ptr = uploads_.back().get();
      provider.read_callback = &H2Client::on_read_upload;
    } else if (never_ends) {
      provider.read_callback = &H2Client::on_read_never;
    }
    const bool has_body = body || never_ends;
    std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), has_body ? &provider : nullptr,
                                             nullptr);
    if (id < 0) throw std::runtime_error("cannot submit a request");
    responses[id];
    return id;
  }

 public:

  // Resets a stream, as a client that hangs up on it.
  void reset(std::int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }

  // Sends what is queued and reads until `done` holds (true) or `limit` has
  // passed (false). The limit counts from when the queued requests have gone
  // out: encoding them is the client's own work, however slow. The server
  // closing the connection also ends it (false unless `done` holds then).
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = test::kHangGuard) {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    for (;;) {
      if (nghttp2_session_send(session_) != 0) {
        server_closed = true;  // the server hung up while we were sending
        return done();
      }
      if (done()) return true;
      if (!deadline) {
        deadline = std::chrono::steady_clock::now() + limit;
      } else if (std::chrono::steady_clock::now() >= *deadline) {
        return false;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      std::uint8_t buffer[16384];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        server_closed = true;
        return done();
      }
      if (nghttp2_session_mem_recv(session_, buffer, static_cast<std::size_t>(n)) < 0) return done();
    }
  }

  bool finish(std::int32_t id) {
    return run_until([&] { return responses[id].closed; });
  }

  std::uint32_t remote_setting(nghttp2_settings_id id) const {
    return nghttp2_session_get_remote_settings(session_, id);
  }

  // Runs until the server has closed the connection (true) or `limit` has
  // passed (false).
  bool until_closed(std::chrono::milliseconds limit = test::kHangGuard) {
    return run_until([&] { return server_closed; }, limit);
  }

  std::map<std::int32_t, Response> responses;
  bool server_closed = false;          // the server ended the connection (end of file or reset)
  std::optional<std::uint32_t> goaway;  // the error code of a GOAWAY received

 private:
  struct Upload {
    std::string data;
    std::size_t sent;
  };

  static ssize_t on_send(nghttp2_session*, const std::uint8_t* data, std::size_t length, int, void* user) {
    auto* self = static_cast<H2Client*>(user);
    std::size_t done = 0;
    while (done < length) {
      ssize_t n = ::send(self->fd_, data + done, length - done, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        ADD_FAILURE() << "hung: the server took nothing for " << test::kHangGuard.count() << " s";
      if (n <= 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
      done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(length);
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                       const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user) {
    auto& r = static_cast<H2Client*>(user)->responses[frame->hd.stream_id];
    std::string n(reinterpret_cast<const char*>(name), name_length);
    std::string v(reinterpret_cast<const char*>(value), value_length);
    if (n == ":status") {
      r.status = std::stoi(v);
    } else {
      r.headers.emplace_back(n, v);
    }
    return 0;
  }

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t length,
                     void* user) {
    static_cast<H2Client*>(user)->responses[id].body.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }

  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* user) {
    auto& r = static_cast<H2Client*>(user)->responses[id];
    r.closed = true;
    r.error_code = error_code;
    return 0;
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_GOAWAY) static_cast<H2Client*>(user)->goaway = frame->goaway.error_code;
    return 0;
  }

  static ssize_t on_read_never(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t, std::uint32_t*,
                               nghttp2_data_source*, void*) {
    return NGHTTP2_ERR_DEFERRED;
  }

  static ssize_t on_read_upload(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                                std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* upload = static_cast<Upload*>(source->ptr);
    std::size_t n = std::min(length, upload->data.size() - upload->sent);
    std::copy_n(upload->data.data() + upload->sent, n, buffer);
    upload->sent += n;
    if (upload->sent == upload->data.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  Options options_;
  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  std::vector<std::unique_ptr<Upload>> uploads_;
};

}  // namespace tavi_voice::server::testing

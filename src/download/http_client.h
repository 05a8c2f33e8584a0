// A blocking HTTP/HTTPS client over libcurl, for the asset downloads.
//
// Only http and https are spoken, also after a redirect. Response bodies of
// a 2xx status are streamed to a sink as they arrive; other bodies are dropped.
// Request headers may carry secrets: they never appear in an error or a log.
//
// An HttpClient belongs to one thread at a time; separate clients may run on
// separate threads at once.
//
//   auto client = TRY(HttpClient::create());
//   HttpResponse head = TRY(client.get(url, HttpOptions{.follow_redirects = true}, sink));
//   if (head.status / 100 != 2) ...
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tavi_voice::download {

struct HttpResponse {
  long status = 0;
  std::string reason;  // the status line's reason phrase, possibly empty
  // The header fields of the (last) response, in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;
  // For a 3xx response that was not followed: the absolute redirect target.
  std::string redirect_url;

  // The first field named `name` (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  // "404 Not Found", or "404" without a reason phrase.
  std::string status_text() const;
};

struct HttpOptions {
  bool follow_redirects = false;
  long max_redirects = 10;
  long connect_timeout_seconds = 30;
  // Bounds the whole exchange, body included; 0 for no bound.
  long total_timeout_seconds = 0;
  // Gives up when no byte has arrived for this long; 0 for never.
  long stall_timeout_seconds = 0;
  // Extra request header lines ("Name: value"); never shown anywhere.
  std::vector<std::string> request_headers;
};

// Receives each piece of a 2xx body, with the response head; returns false
// to abort the transfer (get() then fails).
using BodySink = std::function<bool(const HttpResponse& head, std::string_view piece)>;

class HttpClient {
 public:
  static Result<HttpClient> create();

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // One GET of `url`. Fails when the URL does not parse, the exchange cannot be
  // completed or times out, or the sink aborts. Any status is a success here:
  // the caller looks at it.
  Result<HttpResponse> get(std::string_view url, const HttpOptions& options, const BodySink& sink);

 private:
  struct Handle;
  explicit HttpClient(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// Scheme, host and port of an http or https URL, the host in lower case and the
// port made explicit; none for anything else. Two URLs with the same origin
// reach the same server.
std::optional<std::string> url_origin(std::string_view url);

}  // namespace tavi_voice::download

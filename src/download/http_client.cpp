/*
 * Implements the blocking client over one libcurl easy handle per HttpClient. get() resets that
 * handle, points a Transfer on its own stack at the caller's sink, and hands it to two callbacks:
 * on_header rebuilds the status, reason and fields for each response head, so only the last one
 * remains, while on_body passes pieces to the sink only under a 2xx status. After the transfer,
 * get() frees the request header list and copies out any unfollowed redirect target. url_origin
 * normalises a URL through libcurl's URL parser.
 */
#include "src/download/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "src/download/http_text.h"

namespace tavi_voice::download {

namespace {

// curl_global_init must not race with itself or with handle creation, so call_once runs it exactly
// once, however many threads call create().
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Shared by both callbacks through HEADERDATA and WRITEDATA; it lives only for one
// curl_easy_perform inside get().
struct Transfer {
  const BodySink* sink = nullptr;
  HttpResponse response;
  bool sink_aborted = false;
};

// Called for each head line, including the status line and the blank line that ends the head; the
// blank line trims to empty, has no colon and is skipped. Returning n tells libcurl the line was
// consumed.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line = trim_line(std::string_view(data, n));
  if (line.starts_with("HTTP/")) {
    // A new response begins (an interim 1xx or a followed redirect before it).
    t->response.headers.clear();
    t->response.reason.clear();
    t->response.status = 0;
    // Without a space, find gives npos and min clamps it to size, so rest is empty and the status
    // stays 0. For "HTTP/1.1 404 Not Found\r\n", rest is "404 Not Found", giving code 404 and
    // reason "Not Found".
    std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
    rest = trim_line(rest);
    long code = 0;
    size_t i = 0;
    while (i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])))
      code = code * 10 + (rest[i++] - '0');
    t->response.status = code;
    t->response.reason = std::string(trim_line(rest.substr(i)));
    return n;
  }
  // colon > 0 skips lines whose field name would be empty.
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0)
    t->response.headers.emplace_back(std::string(trim_line(line.substr(0, colon))),
                                     std::string(trim_line(line.substr(colon + 1))));
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // Redirect and error bodies still count as consumed, so the transfer goes on without the sink
  // seeing them.
  if (t->response.status / 100 != 2) return n;  // not the file: dropped
  if (!(*t->sink)(t->response, std::string_view(data, n))) {
    t->sink_aborted = true;
    // This makes curl_easy_perform fail; the flag lets get() report the sink's stop instead of
    // libcurl's write error.
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// Owns a CURLU; part() copies one component out and frees libcurl's string, giving none when the
// part is missing or cannot be read.
struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  std::optional<std::string> part(CURLUPart which, unsigned flags) const {
    char* text = nullptr;
    if (curl_url_get(h, which, &text, flags) != CURLUE_OK || !text) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  }
};

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  return header_value(headers, name);
}

std::string HttpResponse::status_text() const {
  return reason.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, reason);
}

struct HttpClient::Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

HttpClient::HttpClient(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> HttpClient::create() {
  global_init();
  auto handle = std::make_unique<Handle>();
  handle->curl = curl_easy_init();
  if (!handle->curl) return fail("cannot create an HTTP client");
  return HttpClient(std::move(handle));
}

Result<HttpResponse> HttpClient::get(std::string_view url, const HttpOptions& options,
                                     const BodySink& sink) {
  // c_str() would end the URL at the NUL, so a shorter, different URL would be fetched.
  if (url.find('\0') != std::string_view::npos) return fail("the URL holds a NUL byte");
  CURL* c = handle_->curl;
  curl_easy_reset(c);  // keeps the open connections, drops the previous options
  Transfer transfer;
  transfer.sink = &sink;
  // Zeroed so that an empty first byte means libcurl left no detail, and curl_easy_strerror is
  // used instead.
  char error_text[CURL_ERROR_SIZE] = {0};
  std::string url_text(url);

  curl_slist* headers = nullptr;
  for (const auto& line : options.request_headers) {
    // On failure curl_slist_append returns null and leaves the old list intact, so that list is
    // freed here.
    curl_slist* grown = curl_slist_append(headers, line.c_str());
    if (!grown) {
      curl_slist_free_all(headers);
      return fail("out of memory building a request");
    }
    headers = grown;
  }

  curl_easy_setopt(c, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Restricting redirect protocols too keeps a followed Location from leaving http and https.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, options.max_redirects);
  // Timeouts must not use signals when clients run on several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_seconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, options.total_timeout_seconds);
  if (options.stall_timeout_seconds > 0) {
    // Aborts when fewer than 1 byte per second arrive, on average, for stall_timeout_seconds.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options.stall_timeout_seconds);
  }
  curl_easy_setopt(c, CURLOPT_USERAGENT, "corvel-tts");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

  CURLcode code = curl_easy_perform(c);
  // The header list may hold a token: drop it from the handle before freeing it.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);

  // Checked before the curl code, because an aborted sink also makes perform return an error.
  if (transfer.sink_aborted) return fail("the download was stopped by its receiver");
  if (code != CURLE_OK) {
    std::string detail =
        error_text[0] ? std::string(trim_line(error_text)) : curl_easy_strerror(code);
    return fail(std::move(detail));
  }
  // Set only for an unfollowed 3xx. The target is copied because libcurl owns the pointer.
  char* redirect = nullptr;
  if (transfer.response.status / 100 == 3 &&
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect)
    transfer.response.redirect_url = redirect;
  return std::move(transfer.response);
}

std::optional<std::string> url_origin(std::string_view url) {
  if (url.find('\0') != std::string_view::npos) return std::nullopt;
  CurlUrl u;
  if (!u.h) return std::nullopt;
  std::string text(url);
  if (curl_url_set(u.h, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = u.part(CURLUPART_SCHEME, 0);
  auto host = u.part(CURLUPART_HOST, 0);
  auto port = u.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  std::transform(scheme->begin(), scheme->end(), scheme->begin(),
                 [](unsigned char ch) { return std::tolower(ch); });
  if (*scheme != "http" && *scheme != "https") return std::nullopt;
  std::transform(host->begin(), host->end(), host->begin(),
                 [](unsigned char ch) { return std::tolower(ch); });
  return fmt::format("{}://{}:{}", *scheme, *host, *port);
}

}  // namespace tavi_voice::download

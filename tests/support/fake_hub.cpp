#include "tests/support/fake_hub.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "src/download/http_text.h"
#include "src/download/hub_client.h"
#include "src/download/sha256.h"

namespace tavi_voice::test {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// Clients send no bodies here, and heads far below this.
constexpr std::size_t kMessageLimit = 64 * 1024;
constexpr auto kIdleTimeout = std::chrono::seconds(10);

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return std::nullopt;
    out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

std::string percent_encode(std::string_view s, bool keep_slash) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/'))
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(sep, start);
    out.push_back(s.substr(start, end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// A decoded relative path that stays below the root.
bool contained(std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos) return false;
  for (auto segment : split(relative, '/'))
    if (segment == "..") return false;
  return true;
}

std::optional<std::string> read_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

void write_file(const fs::path& path, std::string_view contents) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!out) throw std::runtime_error("fake hub: cannot write " + path.string());
}

}  // namespace

std::optional<std::string> FakeHub::Request::header(std::string_view name) const {
  return download::header_value(headers, name);
}

// The only thread that touches the sockets; members go in reverse order, the
// I/O context last, so that the sessions its pending handlers hold close with it.
struct FakeHub::Server {
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;
};

// One connection: a request read with a fresh parser under the idle expiry,
// then its reply written whole, then the next request unless either side
// asked to close. Kept alive by its pending operation (shared_from_this); the
// server's single thread serialises everything it does.
class FakeHub::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(FakeHub& hub, tcp::socket socket) : hub_(hub), stream_(std::move(socket)) {}

  void read() {
    parser_.emplace();
    parser_->header_limit(kMessageLimit);
    parser_->body_limit(kMessageLimit);
    stream_.expires_after(kIdleTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       // A client that closed, went quiet or sent no HTTP is dropped.
                       if (!ec) self->reply(self->parser_->release());
                     });
  }

 private:
  void reply(const http::request<http::string_body>& in) {
    Request request{.method = std::string(in.method_string()),
                    .target = std::string(in.target()),
                    .path = {},
                    .headers = {}};
    request.path = request.target.substr(0, request.target.find('?'));
    for (const auto& field : in)
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    const bool head_only = in.method() == http::verb::head;
    Reply reply = hub_.answer(std::move(request));

    response_.emplace();
    response_->version(11);
    response_->result(static_cast<unsigned>(reply.status));
    for (const auto& [name, value] : reply.headers) response_->insert(name, value);
    // A HEAD reply announces the length of the body it leaves out.
    response_->content_length(reply.body.size());
    if (!head_only) response_->body() = std::move(reply.body);
    response_->keep_alive(in.keep_alive());
    stream_.expires_never();
    http::async_write(stream_, *response_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      if (self->response_->keep_alive()) return self->read();
      // The client asked to close and sends nothing more: no reset can overtake the reply.
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    });
  }

  FakeHub& hub_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> response_;
};

FakeHub::FakeHub(fs::path root, std::uint16_t port)
    : root_(std::move(root)), server_(std::make_unique<Server>()) {
  if (root_.empty()) root_ = own_root_.emplace().path();
  auto& acceptor = server_->acceptor;
  const tcp::endpoint wanted(net::ip::address_v4::loopback(), port);
  beast::error_code ec;
  acceptor.open(wanted.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(wanted, ec);
  if (!ec) acceptor.listen(64, ec);
  if (ec) throw std::runtime_error("fake hub: cannot listen on 127.0.0.1: " + ec.message());
  port_ = acceptor.local_endpoint().port();
  accept();
  server_->thread = std::thread([this] { server_->io.run(); });
}

FakeHub::~FakeHub() { stop(); }  // then own_root_ goes, with its files

std::string FakeHub::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

void FakeHub::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  server_->io.stop();
  server_->thread.join();
  server_.reset();
}

void FakeHub::accept() {
  server_->acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (!ec) std::make_shared<Session>(*this, std::move(socket))->read();
    accept();
  });
}

FakeHub::Reply FakeHub::answer(Request request) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  return reply_for(request);
}

FakeHub::Reply FakeHub::reply_for(const Request& request) const {
  {
    std::lock_guard lock(mutex_);
    if (auto it = scripts_.find(request.target); it != scripts_.end()) return it->second;
    if (auto it = scripts_.find(request.path); it != scripts_.end()) return it->second;
  }
  if (request.method != "GET" && request.method != "HEAD") return Reply{.status = 400, .headers = {}, .body = {}};
  if (!request.path.starts_with('/')) return Reply{.status = 400, .headers = {}, .body = {}};

  // Raw segments: "", owner, repo, "resolve", revision (may hold %2F), file...
  auto raw = split(std::string_view(request.path).substr(1), '/');
  std::string relative;
  std::optional<std::pair<std::string, std::string>> hub;  // repo id, revision
  for (size_t i = 0; i < raw.size(); ++i) {
    auto decoded = percent_decode(raw[i]);
    if (!decoded) return Reply{.status = 400, .headers = {}, .body = {}};
    if (i) relative += '/';
    relative += *decoded;
  }
  if (raw.size() >= 5 && raw[2] == "resolve") {
    auto owner = percent_decode(raw[0]), repo = percent_decode(raw[1]),
         revision = percent_decode(raw[3]);
    hub.emplace(*owner + "/" + *repo, *revision);
  }
  if (!contained(relative)) return Reply{.status = 400, .headers = {}, .body = {}};
  auto bytes = read_file(root_ / relative);
  if (!bytes) return Reply{.status = 404, .headers = {}, .body = "Entry not found"};
  Reply reply{.status = 200, .headers = {}, .body = std::move(*bytes)};
  if (hub) {
    reply.headers.emplace_back("X-Repo-Commit", commit_of(hub->first, hub->second));
    reply.headers.emplace_back("ETag", "\"" + download::sha256_hex(reply.body) + "\"");
  }
  return reply;
}

void FakeHub::add_file(std::string_view url_path, std::string_view contents) {
  std::string_view relative = url_path;
  while (relative.starts_with('/')) relative.remove_prefix(1);
  if (!contained(relative)) throw std::invalid_argument("fake hub: path leaves the root");
  write_file(root_ / std::string(relative), contents);
}

std::string FakeHub::hub_path(std::string_view repo_id, std::string_view revision,
                              std::string_view file) {
  return fmt::format("/{}/resolve/{}/{}", repo_id, percent_encode(revision, false),
                     percent_encode(file, true));
}

void FakeHub::add_hub_file(std::string_view repo_id, std::string_view revision,
                           std::string_view file, std::string_view contents) {
  std::string relative = fmt::format("{}/resolve/{}/{}", repo_id, revision, file);
  if (!contained(relative)) throw std::invalid_argument("fake hub: path leaves the root");
  write_file(root_ / relative, contents);
}

void FakeHub::set_commit(std::string_view repo_id, std::string_view revision, std::string commit) {
  std::lock_guard lock(mutex_);
  commits_[fmt::format("{}@{}", repo_id, revision)] = std::move(commit);
}

std::string FakeHub::commit_of(std::string_view repo_id, std::string_view revision) const {
  if (download::is_commit_id(revision)) return std::string(revision);
  std::string key = fmt::format("{}@{}", repo_id, revision);
  {
    std::lock_guard lock(mutex_);
    if (auto it = commits_.find(key); it != commits_.end()) return it->second;
  }
  return download::sha256_hex(key).substr(0, 40);
}

void FakeHub::script(std::string target, Reply reply) {
  std::lock_guard lock(mutex_);
  scripts_[std::move(target)] = std::move(reply);
}

void FakeHub::redirect(std::string target, std::string location, int status, Headers headers) {
  headers.emplace_back("Location", std::move(location));
  script(std::move(target), Reply{.status = status, .headers = std::move(headers), .body = {}});
}

void FakeHub::clear_scripts() {
  std::lock_guard lock(mutex_);
  scripts_.clear();
}

std::size_t FakeHub::hits(std::string_view path) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                [&](const Request& r) { return r.path == path; }));
}

std::size_t FakeHub::total_hits() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

std::vector<FakeHub::Request> FakeHub::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace tavi_voice::test

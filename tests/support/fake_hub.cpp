#include "tests/support/fake_hub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "src/download/http_text.h"
#include "src/download/hub_client.h"
#include "src/download/sha256.h"

namespace tavi_voice::test {

namespace fs = std::filesystem;

namespace {

std::string_view reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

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

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::optional<std::string> FakeHub::Request::header(std::string_view name) const {
  return download::header_value(headers, name);
}

FakeHub::FakeHub(fs::path root, std::uint16_t port) : root_(std::move(root)) {
  if (root_.empty()) root_ = own_root_.emplace().path();
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("fake hub: no socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("fake hub: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { serve(); });
}

FakeHub::~FakeHub() { stop(); }  // then own_root_ goes, with its files

std::string FakeHub::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

void FakeHub::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  char byte = 0;
  [[maybe_unused]] auto n = ::write(wake_pipe_[1], &byte, 1);
  acceptor_.join();
  std::vector<Connection> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& c : connections) c.thread.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

void FakeHub::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (fds[1].revents & POLLIN)) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // Finished connections are joined as new ones come, so a long-running
    // server does not pile up threads.
    std::erase_if(connections_, [](Connection& c) {
      if (!c.done->load()) return false;
      c.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    connections_.push_back(Connection{std::thread([this, fd, done] {
                                        answer(fd);
                                        done->store(true);
                                      }),
                                      done});
  }
}

void FakeHub::answer(int fd) {
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    head.append(buffer, static_cast<size_t>(n));
  }
  size_t end = head.find("\r\n\r\n");
  if (end == std::string::npos) {
    ::close(fd);
    return;
  }
  auto lines = split(std::string_view(head).substr(0, end), '\n');
  Request request;
  auto request_line = split(download::trim_line(lines[0]), ' ');
  if (request_line.size() >= 2) {
    request.method = std::string(request_line[0]);
    request.target = std::string(request_line[1]);
  }
  request.path = request.target.substr(0, request.target.find('?'));
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = download::trim_line(lines[i]);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(std::string(download::trim_line(line.substr(0, colon))),
                                 std::string(download::trim_line(line.substr(colon + 1))));
  }
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  Reply reply = reply_for(request);
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason_of(reply.status));
  for (const auto& [key, value] : reply.headers) out += fmt::format("{}: {}\r\n", key, value);
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", reply.body.size());
  if (request.method != "HEAD") out += reply.body;
  send_all(fd, out);
  ::shutdown(fd, SHUT_WR);
  // Let the client read everything before the socket goes away.
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  ::close(fd);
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

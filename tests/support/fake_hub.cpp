#include "tests/support/fake_hub.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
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
// What a file is read, hashed and sent by: a 200 MB file is some 800 turns
// of the server thread, each short enough not to hold up other connections.
constexpr std::size_t kPieceSize = 256 * 1024;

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

void write_file(const fs::path& path, std::string_view contents) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!out) throw std::runtime_error("fake hub: cannot write " + path.string());
}

FakeHub::Reply status_reply(int status, std::string body = {}) {
  return FakeHub::Reply{.status = status, .headers = {}, .body = std::move(body)};
}

}  // namespace

std::optional<std::string> FakeHub::Request::header(std::string_view name) const {
  return download::header_value(headers, name);
}

// A regular file open for one reply, with the version it had when opened:
// its size is the length the head announces, whatever happens to it later.
class FakeHub::File {
 public:
  // Nothing when `path` names no regular file that can be read.
  static std::unique_ptr<File> open(const fs::path& path) {
    // Non-blocking, so that a FIFO below the root cannot hold the server
    // thread in open(); reads of a regular file ignore the flag.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return nullptr;
    }
    return std::unique_ptr<File>(new File(fd, version_of(st)));
  }
  ~File() { ::close(fd_); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  static FileVersion version_of(const struct stat& st) {
    return FileVersion{.size = static_cast<std::uintmax_t>(st.st_size),
                       .mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  }

  const FileVersion& version() const { return version_; }

  // The next piece from `offset` on, within the announced size, into `out`:
  // its length, 0 when the file has shrunk below `offset` or cannot be read.
  std::size_t read_at(std::vector<char>& out, std::uintmax_t offset) const {
    if (offset >= version_.size) return 0;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uintmax_t>(out.size(), version_.size - offset));
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n = ::pread(fd_, out.data() + got, want - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  }

 private:
  File(int fd, FileVersion version) : fd_(fd), version_(version) {}

  int fd_;
  FileVersion version_;
};

struct FakeHub::Answer {
  Reply reply;                        // its body goes unless a file does
  std::unique_ptr<File> file;         // sent instead, as it is read
  std::string digest_key;             // a hub file's, whose ETag the head carries
  std::optional<std::string> digest;  // that ETag's digest, once known
};

// The only thread that touches the sockets; members go in reverse order, the
// I/O context last, so that the sessions its pending handlers hold close with it.
struct FakeHub::Server {
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;
};

// One connection: a request read with a fresh parser under the idle expiry,
// then its reply (the head, then the body a piece at a time), then the next
// request unless either side asked to close. Kept alive by its pending
// operation (shared_from_this); the server's single thread serialises
// everything it does.
class FakeHub::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(FakeHub& hub, tcp::socket socket) : hub_(hub), stream_(std::move(socket)) {
    // A body's pieces are written as far as the socket takes them at once,
    // so that a full socket shows as one (see write_piece).
    beast::error_code ec;
    stream_.socket().non_blocking(true, ec);
  }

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
    head_only_ = in.method() == http::verb::head;
    keep_alive_ = in.keep_alive();
    answer_ = hub_.answer(std::move(request));
    stream_.expires_never();
    if (answer_.file) piece_.resize(kPieceSize);
    if (!answer_.digest_key.empty() && !answer_.digest) {
      digest_.emplace();
      done_ = 0;
      return hash_piece();
    }
    send_head();
  }

  // The file's next piece, from done_ on, into piece_: its length, 0 when
  // none is left or the file shrank or failed.
  std::size_t next_piece() {
    const std::size_t n = answer_.file->read_at(piece_, done_);
    done_ += n;
    hub_.count_file_read(n);
    return n;
  }

  // Runs `step` after other connections' work queued meanwhile.
  template <typename Step>
  void then(Step step) {
    net::post(stream_.get_executor(), [self = shared_from_this(), step] { (self.get()->*step)(); });
  }

  void hash_piece() {
    if (const std::size_t n = next_piece(); n > 0) {
      digest_->update(std::string_view(piece_.data(), n));
      return then(&Session::hash_piece);
    }
    // A file that shrank or failed since it was opened has no digest to give:
    // the connection goes unanswered.
    if (done_ != answer_.file->version().size) return;
    answer_.digest = digest_->hex();
    hub_.keep_digest(answer_.digest_key, answer_.file->version(), *answer_.digest);
    send_head();
  }

  void send_head() {
    head_.emplace();
    head_->version(11);
    head_->result(static_cast<unsigned>(answer_.reply.status));
    for (const auto& [name, value] : answer_.reply.headers) head_->insert(name, value);
    if (answer_.digest) head_->insert("ETag", "\"" + *answer_.digest + "\"");
    // A HEAD reply announces the length of the body it leaves out.
    head_->content_length(answer_.file ? answer_.file->version().size : answer_.reply.body.size());
    head_->keep_alive(keep_alive_);
    http::async_write(stream_, *head_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      if (self->head_only_) return self->finish();
      if (self->answer_.file) {
        self->done_ = 0;
        return self->send_piece();
      }
      net::async_write(self->stream_, net::buffer(self->answer_.reply.body),
                       [self](beast::error_code ec, std::size_t) {
                         if (!ec) self->finish();
                       });
    });
  }

  void send_piece() {
    if (done_ == answer_.file->version().size) return finish();
    const std::size_t n = next_piece();
    // A file that shrank or failed since its length was announced: the
    // connection goes, and the client sees the body cut short.
    if (n == 0) return;
    unsent_ = net::buffer(piece_.data(), n);
    write_piece();
  }

  // Written by hand rather than by async_write, whose completion does not
  // tell a full socket from a busy thread: the waits for room are counted,
  // so that a test knows when a client that reads nothing holds the reply.
  void write_piece() {
    beast::error_code ec;
    while (unsent_.size() > 0 && !ec) unsent_ += stream_.socket().write_some(unsent_, ec);
    if (ec == net::error::would_block) {
      hub_.count_full_socket_wait();
      return stream_.socket().async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
        if (!ec) self->write_piece();
      });
    }
    if (!ec) then(&Session::send_piece);
  }

  void finish() {
    answer_ = {};  // closes the file
    if (keep_alive_) return read();
    // The client asked to close and sends nothing more: no reset can overtake the reply.
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  FakeHub& hub_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool head_only_ = false;
  bool keep_alive_ = false;
  Answer answer_;
  std::optional<download::Sha256> digest_;
  std::uintmax_t done_ = 0;  // bytes of the file hashed, or sent
  std::vector<char> piece_;
  net::const_buffer unsent_;  // of piece_
  std::optional<http::response<http::empty_body>> head_;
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

FakeHub::Answer FakeHub::answer(Request request) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  return reply_for(request);
}

FakeHub::Answer FakeHub::reply_for(const Request& request) const {
  const auto given = [](Reply reply) {
    return Answer{.reply = std::move(reply), .file = nullptr, .digest_key = {}, .digest = std::nullopt};
  };
  {
    std::lock_guard lock(mutex_);
    if (auto it = scripts_.find(request.target); it != scripts_.end()) return given(it->second);
    if (auto it = scripts_.find(request.path); it != scripts_.end()) return given(it->second);
  }
  if (request.method != "GET" && request.method != "HEAD") return given(status_reply(400));
  if (!request.path.starts_with('/')) return given(status_reply(400));

  // Raw segments: "", owner, repo, "resolve", revision (may hold %2F), file...
  auto raw = split(std::string_view(request.path).substr(1), '/');
  std::string relative;
  std::optional<std::pair<std::string, std::string>> hub;  // repo id, revision
  for (size_t i = 0; i < raw.size(); ++i) {
    auto decoded = percent_decode(raw[i]);
    if (!decoded) return given(status_reply(400));
    if (i) relative += '/';
    relative += *decoded;
  }
  if (raw.size() >= 5 && raw[2] == "resolve") {
    auto owner = percent_decode(raw[0]), repo = percent_decode(raw[1]),
         revision = percent_decode(raw[3]);
    hub.emplace(*owner + "/" + *repo, *revision);
  }
  if (!contained(relative)) return given(status_reply(400));
  const fs::path path = (root_ / relative).lexically_normal();
  auto file = File::open(path);
  if (!file) return given(status_reply(404, "Entry not found"));
  Answer answer = given(status_reply(200));
  if (hub) {
    answer.reply.headers.emplace_back("X-Repo-Commit", commit_of(hub->first, hub->second));
    answer.digest_key = path.string();
    answer.digest = known_digest(answer.digest_key, file->version());
  }
  answer.file = std::move(file);
  return answer;
}

std::optional<std::string> FakeHub::known_digest(const std::string& path, const FileVersion& version) const {
  std::lock_guard lock(mutex_);
  auto it = digests_.find(path);
  if (it == digests_.end() || !(it->second.version == version)) return std::nullopt;
  return it->second.hex;
}

void FakeHub::keep_digest(std::string path, FileVersion version, std::string hex) {
  std::lock_guard lock(mutex_);
  digests_[std::move(path)] = KnownDigest{.version = version, .hex = std::move(hex)};
  ++digests_computed_;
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
  const fs::path path = (root_ / relative).lexically_normal();
  write_file(path, contents);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("fake hub: cannot stat " + path.string());
  // Hashed from memory now, so that not even the first request waits for a
  // pass over the file.
  keep_digest(path.string(), File::version_of(st), download::sha256_hex(contents));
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

std::size_t FakeHub::digests_computed() const {
  std::lock_guard lock(mutex_);
  return digests_computed_;
}

std::uintmax_t FakeHub::file_bytes_read() const {
  std::lock_guard lock(mutex_);
  return file_bytes_read_;
}

std::size_t FakeHub::full_socket_waits() const {
  std::lock_guard lock(mutex_);
  return full_socket_waits_;
}

void FakeHub::count_file_read(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  file_bytes_read_ += bytes;
}

void FakeHub::count_full_socket_wait() {
  std::lock_guard lock(mutex_);
  ++full_socket_waits_;
}

}  // namespace tavi_voice::test

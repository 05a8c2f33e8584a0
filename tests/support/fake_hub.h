// A stand-in for the model hub, and for any plain HTTP server: a small
// HTTP/1.1 server on 127.0.0.1 (port chosen by the OS unless given) that
// serves the files below a root folder by their URL path.
//
// Files laid out as the hub's URLs are,
//   <root>/<owner>/<repo>/resolve/<revision>/<file>,
// are answered as the hub answers them: with X-Repo-Commit (the revision when
// it is 40 hex digits, else a commit set by set_commit, else one derived from
// the repository and revision) and ETag (the quoted SHA-256 of the bytes).
// Any other file is served plainly. Scripted replies (statuses, headers,
// redirects) take precedence over files. Every request is recorded.
//
// A file's body goes out as it is read, a piece at a time, after a head that
// announces its size: a client sees the first bytes of a large file at once,
// and a file changed in place while sent goes out as it now reads. The ETag
// belongs in the head, so a file's digest is kept, by path with the file's
// size and modification time: add_hub_file computes it from the bytes it
// writes, a file put there by other means is hashed on its first request
// (a piece at a time, other connections served in between), and a file whose
// size or modification time has changed is hashed again. (Rewritten with the
// same size within one tick of the file system's clock, a file keeps its old
// digest; add_hub_file never does.)
//
// One thread runs the server (Boost.Asio), with a Beast session per
// connection; connections stay open between requests (HTTP/1.1 keep-alive)
// unless the client asks to close, and an idle one is closed after 10 s.
// Thread-safe: tests may script and read counters while requests run. stop()
// drops every connection at once, a reply half-sent included; the destructor
// stops the server.
//
//   FakeHub hub;                                   // its own temporary root
//   hub.add_hub_file("owner/repo", "main", "model.bin", bytes);
//   setenv("HF_ENDPOINT", hub.url().c_str(), 1);   // hf://owner/repo/model.bin now resolves
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tavi_voice::test {

class FakeHub {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  struct Reply {
    int status = 200;
    Headers headers;  // Content-Length (and Connection, when closing) are set over these
    std::string body;
  };

  struct Request {
    std::string method;
    std::string target;  // as sent: path, then any query
    std::string path;    // the target without its query, not decoded
    Headers headers;     // as sent: names in their case, in arrival order
    // The first header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
  };

  // Serves `root`; an empty root makes a temporary folder, removed at the end.
  explicit FakeHub(std::filesystem::path root = {}, std::uint16_t port = 0);
  ~FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>", without a trailing '/'.
  std::string url() const;
  const std::filesystem::path& root() const { return root_; }

  // Writes `contents` to the file served at `url_path` ("/a/b.bin").
  void add_file(std::string_view url_path, std::string_view contents);
  // Writes the file that the hub serves for repo_id ("owner/repo") at
  // `revision`, and keeps its digest for the first request.
  void add_hub_file(std::string_view repo_id, std::string_view revision, std::string_view file,
                    std::string_view contents);
  // The URL path at which the hub serves that file.
  static std::string hub_path(std::string_view repo_id, std::string_view revision,
                              std::string_view file);
  // The commit that X-Repo-Commit names for a revision that is not a commit.
  void set_commit(std::string_view repo_id, std::string_view revision, std::string commit);
  std::string commit_of(std::string_view repo_id, std::string_view revision) const;

  // Answers requests for `target` with `reply`. A target with '?' matches that
  // exact target; one without matches the path whatever the query.
  void script(std::string target, Reply reply);
  void redirect(std::string target, std::string location, int status = 302, Headers headers = {});
  void clear_scripts();

  // Requests whose path (query excluded) is `path`; all requests.
  std::size_t hits(std::string_view path) const;
  std::size_t total_hits() const;
  std::vector<Request> requests() const;
  // How many file digests have been computed: one per add_hub_file, and one
  // per request that found none kept for the file as it is now (two
  // connections that ask at once for a file not yet hashed may both hash it).
  std::size_t digests_computed() const;
  // Bytes read from files for replies, to hash them or to send them, all
  // connections together: a body is read a piece ahead of what its socket
  // has taken, never more.
  std::uintmax_t file_bytes_read() const;
  // How many times a body's piece found its connection's socket full and
  // waited for room: the sign that a client that reads nothing now holds
  // its reply back.
  std::size_t full_socket_waits() const;

  // Closes the port and every connection; the counters stay readable.
  void stop();

 private:
  class Session;  // one connection
  struct Server;  // the I/O context, its listening socket and its thread
  class File;     // a file open for a reply
  struct Answer;  // a reply, its body given or to be read from a file

  // What tells one content of a file from the next without reading it.
  struct FileVersion {
    std::uintmax_t size = 0;
    std::int64_t mtime_ns = 0;  // since the epoch
    bool operator==(const FileVersion&) const = default;
  };
  struct KnownDigest {
    FileVersion version;
    std::string hex;
  };

  void accept();
  // Records `request` and gives its answer; on the server thread.
  Answer answer(Request request);
  Answer reply_for(const Request& request) const;
  // The digest kept for the file at `path` (normalised) if it is of `version`.
  std::optional<std::string> known_digest(const std::string& path, const FileVersion& version) const;
  void keep_digest(std::string path, FileVersion version, std::string hex);
  void count_file_read(std::size_t bytes);
  void count_full_socket_wait();

  std::filesystem::path root_;
  std::optional<TempDir> own_root_;  // when no root was given
  std::uint16_t port_ = 0;
  std::unique_ptr<Server> server_;

  mutable std::mutex mutex_;
  std::map<std::string, Reply> scripts_;
  std::map<std::string, std::string> commits_;
  std::vector<Request> requests_;
  std::map<std::string, KnownDigest> digests_;
  std::size_t digests_computed_ = 0;
  std::uintmax_t file_bytes_read_ = 0;
  std::size_t full_socket_waits_ = 0;
  bool stopped_ = false;
};

}  // namespace tavi_voice::test

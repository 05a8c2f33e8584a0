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
  // Writes the file that the hub serves for repo_id ("owner/repo") at `revision`.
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

  // Closes the port and every connection; the counters stay readable.
  void stop();

 private:
  class Session;  // one connection
  struct Server;  // the I/O context, its listening socket and its thread

  void accept();
  // Records `request` and gives its reply; on the server thread.
  Reply answer(Request request);
  Reply reply_for(const Request& request) const;

  std::filesystem::path root_;
  std::optional<TempDir> own_root_;  // when no root was given
  std::uint16_t port_ = 0;
  std::unique_ptr<Server> server_;

  mutable std::mutex mutex_;
  std::map<std::string, Reply> scripts_;
  std::map<std::string, std::string> commits_;
  std::vector<Request> requests_;
  bool stopped_ = false;
};

}  // namespace tavi_voice::test

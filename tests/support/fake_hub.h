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
// Thread-safe: tests may script and read counters while requests run. Each
// connection answers one request and closes. The server stops in the destructor.
//
//   FakeHub hub;                                   // its own temporary root
//   hub.add_hub_file("owner/repo", "main", "model.bin", bytes);
//   setenv("HF_ENDPOINT", hub.url().c_str(), 1);   // hf://owner/repo/model.bin now resolves
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tavi_voice::test {

class FakeHub {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  struct Reply {
    int status = 200;
    Headers headers;  // Content-Length and Connection are added
    std::string body;
  };

  struct Request {
    std::string method;
    std::string target;  // as sent: path, then any query
    std::string path;    // the target without its query, not decoded
    Headers headers;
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

  void stop();

 private:
  void serve();
  void answer(int fd);
  Reply reply_for(const Request& request) const;

  std::filesystem::path root_;
  std::optional<TempDir> own_root_;  // when no root was given
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::thread acceptor_;

  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  mutable std::mutex mutex_;
  std::vector<Connection> connections_;
  std::map<std::string, Reply> scripts_;
  std::map<std::string, std::string> commits_;
  std::vector<Request> requests_;
  bool stopped_ = false;
};

}  // namespace tavi_voice::test

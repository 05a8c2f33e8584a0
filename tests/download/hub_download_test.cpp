#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "src/download/asset_path.h"
#include "src/download/hub_client.h"
#include "src/download/sha256.h"
#include "tests/download/download_test_util.h"
#include "tests/support/hang_guard.h"
#include "tests/support/hub_sandbox.h"
#include "tests/support/test_server.h"

namespace tavi_voice::download {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::sample_bytes;
using testing::tree;
using testing::write_text;

// A 40-character lower-case hexadecimal revision. The tests below show it is treated as a commit:
// it needs no ref and, once cached, no request.
constexpr std::string_view kPinned = "0123456789abcdef0123456789abcdef01234567";

// Gives each test a fresh sandbox. repo_dir() is the cache folder of owner/repo, where the owner
// and name are joined with "--" after "models--".
class HubDownload : public ::testing::Test {
 protected:
  test::HubSandbox box;
  fs::path repo_dir() const { return box.hub_cache() / "models--owner--repo"; }
};

// With no revision the file is fetched at main. The resolved path is a symlink under
// snapshots/<commit> pointing to blobs/<etag>, where the etag is the body's SHA-256, and refs/main
// records the commit.
TEST_F(HubDownload, DefaultRevisionFillsTheHubCacheLayout) {
  const std::string body = sample_bytes(100000, 3);
  box.hub.add_hub_file("owner/repo", "main", "dir/sub/model.bin", body);
  const std::string commit = box.hub.commit_of("owner/repo", "main");

  auto path = resolve_asset_path("hf://owner/repo/dir/sub/model.bin");
  ASSERT_TRUE(path) << path.error().to_string();
  EXPECT_EQ(*path, repo_dir() / "snapshots" / commit / "dir/sub/model.bin");
  EXPECT_EQ(read_text(*path), body);
  EXPECT_EQ(box.hub.hits(test::FakeHub::hub_path("owner/repo", "main", "dir/sub/model.bin")), 1u);

  const std::string etag = sha256_hex(body);
  EXPECT_EQ(read_text(repo_dir() / "blobs" / etag), body);
  ASSERT_TRUE(fs::is_symlink(*path));
  // The link is relative and climbs four levels, from dir/sub past the commit and snapshots
  // folders, so the cache still works if moved as a whole.
  EXPECT_EQ(fs::read_symlink(*path), fs::path("../../../../blobs/" + etag));
  EXPECT_EQ(read_text(repo_dir() / "refs/main"), commit);
  // The full listing shows nothing else was left behind, such as a temporary download file.
  EXPECT_EQ(tree(repo_dir()), (std::vector<std::string>{
                                  "blobs", "blobs/" + etag, "refs", "refs/main", "snapshots",
                                  "snapshots/" + commit, "snapshots/" + commit + "/dir",
                                  "snapshots/" + commit + "/dir/sub",
                                  "snapshots/" + commit + "/dir/sub/model.bin"}));
}

// A pinned commit is stored under snapshots/<commit> with no ref.
TEST_F(HubDownload, APinnedRevisionInTheCacheNeedsNoNetwork) {
  box.hub.add_hub_file("owner/repo", kPinned, "voice.safetensors", "voice bytes");
  const std::string asset = fmt::format("hf://owner/repo/voice.safetensors@{}", kPinned);
  auto first = resolve_asset_path(asset);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*first, repo_dir() / "snapshots" / kPinned / "voice.safetensors");
  EXPECT_FALSE(fs::exists(repo_dir() / "refs"));  // a commit needs no ref
  EXPECT_EQ(box.hub.total_hits(), 1u);

  // After stop() any request would fail, so the second success shows the cached snapshot was
  // answered from disk.
  box.hub.stop();
  auto second = resolve_asset_path(asset);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(read_text(*second), "voice bytes");
}

// A temporary file whose process holds it locked while the test runs, as a
// download in progress does; killed, the process leaves the file unlocked.
class LockingProcess {
 public:
  // The child creates the file exclusively, takes an exclusive flock and reports one byte through
  // the pipe, '1' on success. The parent blocks on that byte, so the lock is held before the
  // constructor returns. The child then pauses forever, keeping the lock until it is killed.
  explicit LockingProcess(const fs::path& path) {
    int ready[2];
    // Without a pipe no child is forked and locked() stays false.
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? '1' : '0';
      (void)!::write(ready[1], &ok, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = '0';
    // A failed fork leaves pid_ negative. A read returning no byte, as when the child dies before
    // writing, also counts as not locked.
    if (pid_ > 0 && ::read(ready[0], &ok, 1) != 1) ok = '0';
    ::close(ready[0]);
    locked_ = ok == '1';
  }
  ~LockingProcess() { kill(); }
  bool locked() const { return locked_; }
  // SIGKILL ends the child at once, so its lock goes with it while the file stays. waitpid reaps
  // it so the lock is gone when kill() returns. Resetting pid_ makes a second call, such as the
  // destructor's, do nothing.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

// One resolution fills the cache, then four files are placed in blobs. The next resolution makes
// no request but still sweeps: it removes the files of the killed writer and the never-locked one,
// and keeps the locked file and the name without a hexadecimal part. Once the live writer dies,
// another resolution removes its file too.
TEST_F(HubDownload, AKilledDownloadsTemporaryFileGoesAtTheNextResolution) {
  box.hub.add_hub_file("owner/repo", kPinned, "voice.safetensors", "voice bytes");
  const std::string asset = fmt::format("hf://owner/repo/voice.safetensors@{}", kPinned);
  ASSERT_TRUE(resolve_asset_path(asset));
  const fs::path blobs = repo_dir() / "blobs";
  const std::string etag = sha256_hex("voice bytes");

  // Left by a killed download; held by a live one; an older version's file
  // that no lock ever guarded; names that are not a download's.
  const fs::path killed = blobs / ".download.incomplete.00000000000000aa.tmp";
  const fs::path live = blobs / ".download.incomplete.00000000000000bb.tmp";
  const fs::path unlocked = blobs / ".download.incomplete.00000000000000cc.tmp";
  LockingProcess killed_writer(killed);
  LockingProcess live_writer(live);
  ASSERT_TRUE(killed_writer.locked() && live_writer.locked());
  // The killed writer's file gets bytes while its lock is still held; only then is the writer
  // killed, leaving a filled file with no lock.
  write_text(killed, "partial bytes of a killed download");
  write_text(unlocked, "partial bytes");
  write_text(blobs / ".download.incomplete.tmp", "not a download's name");
  killed_writer.kill();

  // The snapshot is cached: this resolution makes no request.
  auto again = resolve_asset_path(asset);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(read_text(*again), "voice bytes");
  EXPECT_EQ(box.hub.total_hits(), 1u);
  EXPECT_EQ(tree(blobs), (std::vector<std::string>{".download.incomplete.00000000000000bb.tmp",
                                                   ".download.incomplete.tmp", etag}));

  live_writer.kill();
  ASSERT_TRUE(resolve_asset_path(asset));
  EXPECT_EQ(tree(blobs), (std::vector<std::string>{".download.incomplete.tmp", etag}));
}

// A server for one GET whose body stops halfway until the test lets it go
// on, as a large download does on a slow network. The connection's reads and
// writes give up after kGuard, so that a fault fails the test instead of
// hanging it; the pause itself lasts until go_on() (at the latest, the
// destructor's).
class HalfwayServer {
 public:
  static constexpr auto kGuard = test::kHangGuard;

  // Binds a loopback listener, reads its port back with getsockname, and starts serve() on its own
  // thread. If the port cannot be read, it throws before the thread starts.
  explicit HalfwayServer(std::string body) : body_(std::move(body)), listener_(test::bind_loopback_listener()) {
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
      throw std::runtime_error("halfway server: no port");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // go_on() comes first, so a serve() waiting in accept_one or at the pause returns and join()
  // cannot wait forever.
  ~HalfwayServer() {
    go_on();
    thread_.join();
  }
  HalfwayServer(const HalfwayServer&) = delete;
  HalfwayServer& operator=(const HalfwayServer&) = delete;

  std::string url() const { return fmt::format("http://127.0.0.1:{}/blob", port_); }
  // Bytes sent before the pause; for the 200000-byte body used below, 100000.
  std::size_t half() const { return body_.size() / 2; }

  // Sends the rest of the body; before a request came, refuses it instead.
  void go_on() {
    {
      // The flag is set under the mutex so that the waiter in serve() cannot check it and then
      // miss the notification.
      std::lock_guard lock(mutex_);
      going_on_ = true;
    }
    changed_.notify_all();
  }

 private:
  // Serves exactly one connection: the listener is closed right after accept, so later clients are
  // refused. It then reads the request head, sends a head announcing the full length plus the
  // first half of the body, waits for go_on(), and sends the rest.
  void serve() {
    const int fd = accept_one();
    ::close(listener_);
    if (fd < 0) return;
    // With both timeouts, a client that stops reading or never sends a request makes recv or send
    // fail after the guard, so serve() ends instead of hanging.
    const timeval limit{std::chrono::seconds(kGuard).count(), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const std::string head =
        fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", body_.size());
    const std::string_view body = body_;
    // If any step fails, the connection is closed at once without waiting for go_on().
    if (read_request_head(fd) && send_all(fd, head) && send_all(fd, body.substr(0, half()))) {
      std::unique_lock lock(mutex_);
      // The lock is released before the second send, so go_on() callers are not held up for the
      // rest of the transfer.
      changed_.wait(lock, [&] { return going_on_; });
      lock.unlock();
      send_all(fd, body.substr(half()));
    }
    ::close(fd);
  }

  // The client's connection, or -1 once go_on() came first.
  int accept_one() {
    // Polls in 50 ms steps instead of blocking in accept. A go_on() that comes before any client
    // therefore makes this return -1, which serve() treats as no client, as it does a failed
    // accept4.
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (going_on_) return -1;
      }
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 50) == 1) return ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    }
  }

  // Reads until the blank line that ends the head. Any bytes past it are ignored. A close, an
  // error or a receive timeout gives false.
  static bool read_request_head(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      head.append(buffer, std::size_t(n));
    }
    return true;
  }

  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and a partial send carries on with the
  // remainder.
  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(std::size_t(n));
    }
    return true;
  }

  std::string body_;
  // Closed by serve() as soon as accept_one returns.
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Set once by go_on() and never cleared; guarded by mutex_. It both stops accept_one and ends
  // the pause.
  bool going_on_ = false;
  std::thread thread_;
};

// The temporary file in `blobs` once it holds `size` bytes; none if that
// takes longer than the guard.
std::optional<fs::path> await_partial_download(const fs::path& blobs, std::uintmax_t size) {
  std::optional<fs::path> partial;
  // wait_until repeats the scan until a temporary file has exactly `size` bytes or the guard runs
  // out. The error_code overloads keep a file that vanishes mid-scan from throwing.
  test::wait_until(
      [&] {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(blobs, ec)) {
          const std::string name = entry.path().filename().string();
          // Only an exact size matches, so a file seen while it still grows toward the half is
          // passed over until the server pauses.
          if (name.starts_with(".download.incomplete.") && fs::file_size(entry.path(), ec) == size)
            partial = entry.path();
        }
        return partial.has_value();
      },
      "a half-written download file");
  return partial;
}

// The sweep of another resolution in the same repository leaves a download in
// progress alone: its writer holds the temporary file locked.
TEST_F(HubDownload, ASweepDuringADownloadLeavesItsFile) {
  // A pinned file is cached first; resolving it later makes no request but still sweeps blobs.
  box.hub.add_hub_file("owner/repo", kPinned, "voice.safetensors", "voice bytes");
  const std::string cached = fmt::format("hf://owner/repo/voice.safetensors@{}", kPinned);
  ASSERT_TRUE(resolve_asset_path(cached));
  const fs::path blobs = repo_dir() / "blobs";

  const std::string body = sample_bytes(200000, 5);
  const std::string etag = sha256_hex(body);
  // The hub answers model.bin at main with a 302 to the halfway server. It announces a commit, the
  // body's digest as linked etag and the body's size, so the downloader writes a temporary blob
  // and stalls at half.
  HalfwayServer cdn(body);
  box.hub.redirect(test::FakeHub::hub_path("owner/repo", "main", "model.bin"), cdn.url(), 302,
                   {{"X-Repo-Commit", std::string(40, 'e')},
                    {"X-Linked-Etag", etag},
                    {"X-Linked-Size", std::to_string(body.size())}});

  std::optional<Result<fs::path>> downloaded;
  // downloaded is filled only when the thread's resolution returns.
  std::thread downloader([&] { downloaded = resolve_asset_path("hf://owner/repo/model.bin"); });
  const std::optional<fs::path> partial = await_partial_download(blobs, cdn.half());
  bool kept = false;
  // The sweep runs only while the download is paused at half; the file's survival shows a locked
  // temporary file is spared.
  if (partial) {
    auto again = resolve_asset_path(cached);  // sweeps, and makes no request
    EXPECT_TRUE(again) << again.error().to_string();
    kept = fs::exists(*partial);
  }
  // go_on() runs even when no partial file appeared, so the downloader's thread can finish before
  // the asserts.
  cdn.go_on();
  downloader.join();

  ASSERT_TRUE(partial) << "no half-written download file appeared";
  EXPECT_TRUE(kept) << "the sweep removed " << partial->filename();
  ASSERT_TRUE(downloaded);
  ASSERT_TRUE(*downloaded) << downloaded->error().to_string();
  EXPECT_EQ(read_text(**downloaded), body);
  // Once the download ends, blobs holds exactly the two published blobs, in the sorted order
  // tree() gives.
  std::vector<std::string> published{etag, sha256_hex("voice bytes")};
  std::sort(published.begin(), published.end());
  EXPECT_EQ(tree(blobs), published);  // no temporary file left
}

// The hub redirects to a second server with a signed query. The first request carries the bearer
// token from HF_TOKEN; the request that follows the redirect carries no Authorization header at
// all.
TEST_F(HubDownload, TheTokenGoesOnlyToTheEndpoint) {
  test::FakeHub cdn;
  cdn.add_file("/blobs/xyz", "large file");
  const std::string commit(40, 'c');
  box.hub.redirect(test::FakeHub::hub_path("owner/repo", "main", "w.safetensors"),
                   cdn.url() + "/blobs/xyz?signature=abc", 302,
                   {{"X-Repo-Commit", commit}, {"X-Linked-Etag", "\"linked-etag\""}, {"ETag", "\"other\""}});
  box.env.set("HF_TOKEN", "hf_secret");

  auto path = resolve_asset_path("hf://owner/repo/w.safetensors");
  ASSERT_TRUE(path) << path.error().to_string();
  EXPECT_EQ(*path, repo_dir() / "snapshots" / commit / "w.safetensors");
  // The blob is named after X-Linked-Etag with its quotes removed, not after the plain ETag.
  EXPECT_EQ(read_text(repo_dir() / "blobs/linked-etag"), "large file");
  EXPECT_EQ(box.hub.requests().at(0).header("Authorization"), "Bearer hf_secret");
  ASSERT_EQ(cdn.requests().size(), 1u);
  EXPECT_EQ(cdn.requests()[0].target, "/blobs/xyz?signature=abc");
  EXPECT_EQ(cdn.requests()[0].header("Authorization"), std::nullopt);
}

// A blob with the announced linked etag's name already exists, so the resolution links it into the
// snapshot and writes refs/v2 without any request to the redirect target.
TEST_F(HubDownload, AKnownBlobIsLinkedWithoutFollowingTheRedirect) {
  test::FakeHub cdn;
  const std::string commit(40, 'd');
  write_text(repo_dir() / "blobs/known", "already here");
  box.hub.redirect(test::FakeHub::hub_path("owner/repo", "v2", "w.bin"), cdn.url() + "/x", 302,
                   {{"X-Repo-Commit", commit}, {"X-Linked-Etag", "known"}});
  auto path = resolve_asset_path("hf://owner/repo/w.bin@v2");
  ASSERT_TRUE(path) << path.error().to_string();
  EXPECT_EQ(read_text(*path), "already here");
  EXPECT_EQ(read_text(repo_dir() / "refs/v2"), commit);
  EXPECT_EQ(cdn.total_hits(), 0u);
}

// A 404, a 401 whose body repeats the token, and a 200 lacking the hub's headers all fail with a
// top message naming the asset. No part of the error chain contains the token.
TEST_F(HubDownload, FailuresNameTheAssetAndNeverTheToken) {
  box.env.set("HF_TOKEN", "hf_secret");
  box.hub.script(test::FakeHub::hub_path("owner/repo", "main", "private.bin"),
                 {.status = 401, .headers = {}, .body = "hf_secret"});
  box.hub.script(test::FakeHub::hub_path("owner/repo", "main", "bare.bin"),
                 {.status = 200, .headers = {}, .body = "no hub headers"});
  for (std::string_view asset :
       {"hf://owner/repo/missing.bin", "hf://owner/repo/private.bin", "hf://owner/repo/bare.bin"}) {
    auto path = resolve_asset_path(asset);
    ASSERT_FALSE(path) << asset;
    EXPECT_EQ(path.error().message(), fmt::format("cannot download {}", asset));
    EXPECT_EQ(path.error().to_string().find("hf_secret"), std::string::npos);
  }
  // One request per asset.
  EXPECT_EQ(box.hub.total_hits(), 3u);
  // Nothing was published: no blob, no snapshot, no ref.
  for (const auto& entry : tree(box.hub_cache()))
    EXPECT_TRUE(entry == "models--owner--repo" || entry == "models--owner--repo/blobs") << entry;

  // A token holding a newline must not appear either, not even as the part before the newline.
  box.env.set("HF_TOKEN", "hf_sec\nret");
  auto path = resolve_asset_path("hf://owner/repo/missing.bin");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().to_string().find("hf_sec"), std::string::npos);
}

// Each asset has a piece that is "..", ".", empty, or holds a backslash, or a revision that is
// empty or holds "..". Every one fails before any request, and the sandbox still holds only its
// two initial folders.
TEST_F(HubDownload, PathPiecesThatLeaveTheCacheAreRefusedBeforeAnyRequest) {
  for (std::string_view asset : {
           "hf://owner/repo/../../../escape.bin",
           "hf://owner/repo/dir/../../x.bin",
           "hf://owner/repo/./x.bin",
           "hf://owner/repo/a//b.bin",
           "hf://owner/repo/a\\..\\b.bin",
           "hf://owner/repo//etc/passwd",
           "hf://owner/repo/",
           "hf://../repo/x.bin",
           "hf://owner/../x.bin",
           "hf:///repo/x.bin",
           "hf://owner/repo/x.bin@../../../escape",
           "hf://owner/repo/x.bin@",
       }) {
    auto path = resolve_asset_path(asset);
    ASSERT_FALSE(path) << asset;
    EXPECT_EQ(path.error().message(), fmt::format("cannot download {}", asset));
  }
  EXPECT_EQ(box.hub.total_hits(), 0u);
  EXPECT_EQ(tree(box.dir.path()), (std::vector<std::string>{"hf_home", "home"}));
}

// Each row has an unusable commit (a path, a branch name, 39 characters, upper case) or an
// unusable etag (a path, a slash, "..", empty, or the temporary-file form). Each resolution fails
// with the asset's message.
TEST_F(HubDownload, CommitsAndEtagsFromTheServerStayInsideTheCache) {
  struct Case {
    std::string commit, etag;
  } cases[] = {
      {"../../../../escape", "\"fine\""},
      {"main", "\"fine\""},
      {std::string(39, 'a'), "\"fine\""},
      {std::string(40, 'A'), "\"fine\""},
      {std::string(40, 'a'), "\"../../../escape\""},
      {std::string(40, 'a'), "\"a/b\""},
      {std::string(40, 'a'), "\"..\""},
      {std::string(40, 'a'), "\"\""},
      // The form of a download in progress: never a blob's name.
      {std::string(40, 'a'), "\".download.incomplete.0123456789abcdef.tmp\""},
  };
  const std::string target = test::FakeHub::hub_path("owner/repo", "main", "w.bin");
  for (const auto& c : cases) {
    box.hub.script(target, {.status = 200,
                            .headers = {{"X-Repo-Commit", c.commit}, {"ETag", c.etag}},
                            .body = "payload"});
    auto path = resolve_asset_path("hf://owner/repo/w.bin");
    ASSERT_FALSE(path) << c.commit << " " << c.etag;
    EXPECT_EQ(path.error().message(), "cannot download hf://owner/repo/w.bin");
  }
  // No entry anywhere in the sandbox contains "escape", so no path was built from those values,
  // and blobs stays empty.
  for (const auto& entry : tree(box.dir.path()))
    EXPECT_EQ(entry.find("escape"), std::string::npos) << entry;
  EXPECT_EQ(tree(repo_dir() / "blobs"), std::vector<std::string>{});
}

// The revision "refs/pr/1" is percent-encoded into one URL segment, but in the cache it becomes
// nested folders under refs, giving refs/refs/pr/1.
TEST_F(HubDownload, ARevisionWithSlashesIsOneUrlSegmentAndANestedRef) {
  box.hub.add_hub_file("owner/repo", "refs/pr/1", "f.bin", "from a pull request");
  auto path = resolve_asset_path("hf://owner/repo/f.bin@refs/pr/1");
  ASSERT_TRUE(path) << path.error().to_string();
  EXPECT_EQ(read_text(*path), "from a pull request");
  EXPECT_EQ(box.hub.requests().at(0).path, "/owner/repo/resolve/refs%2Fpr%2F1/f.bin");
  EXPECT_EQ(read_text(repo_dir() / "refs/refs/pr/1"), box.hub.commit_of("owner/repo", "refs/pr/1"));
}

// With HF_HUB_OFFLINE set, a cached file resolves to the same path without a request. An uncached
// one fails with a cause that names the variable, and the hub saw only the first, online request.
TEST_F(HubDownload, OfflineModeAnswersFromTheCacheOnly) {
  box.hub.add_hub_file("owner/repo", "main", "f.bin", "cached");
  auto online = resolve_asset_path("hf://owner/repo/f.bin");
  ASSERT_TRUE(online) << online.error().to_string();

  box.env.set("HF_HUB_OFFLINE", "1");
  auto offline = resolve_asset_path("hf://owner/repo/f.bin");
  ASSERT_TRUE(offline) << offline.error().to_string();
  EXPECT_EQ(*offline, *online);

  auto missing = resolve_asset_path("hf://owner/repo/other.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "cannot download hf://owner/repo/other.bin");
  EXPECT_NE(missing.error().to_string().find("HF_HUB_OFFLINE"), std::string::npos);
  EXPECT_EQ(box.hub.total_hits(), 1u);
}

// HF_HUB_CACHE moves the cache, and HF_ENDPOINT picks the server even with a trailing slash. An
// endpoint without an http or https scheme fails with a two-entry chain quoting it.
TEST_F(HubDownload, TheEnvironmentPicksTheCacheAndTheEndpoint) {
  box.hub.add_hub_file("owner/repo", "main", "f.bin", "x");
  const fs::path cache = box.dir.path() / "elsewhere";
  box.env.set("HF_HUB_CACHE", cache.string());
  box.env.set("HF_ENDPOINT", box.hub.url() + "/");
  auto path = resolve_asset_path("hf://owner/repo/f.bin");
  ASSERT_TRUE(path) << path.error().to_string();
  EXPECT_TRUE(path->string().starts_with((cache / "models--owner--repo/snapshots/").string()));

  box.env.set("HF_ENDPOINT", "ftp://example.com");
  auto bad = resolve_asset_path("hf://owner/repo/f.bin");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().chain(),
            (std::vector<std::string>{"cannot download hf://owner/repo/f.bin",
                                      "HF_ENDPOINT \"ftp://example.com\" is not an http or https URL"}));
}

// A captive portal or a broken proxy answers with something else than the file.
// Such a body is never published, so the next resolution, even at a pinned
// commit, asks the network again.
TEST(HubBodyCheck, ABodyIsPublishedOnlyWhenItIsTheFileTheHubDescribed) {
  // The portal answer is 35 bytes long, the count quoted by the first case's message against the
  // announced 1000.
  const std::string file = sample_bytes(1000, 7);
  const std::string portal = "<html>Please sign in first.</html>\n";
  const std::string digest = sha256_hex(file);
  std::string upper_digest = digest;
  std::transform(upper_digest.begin(), upper_digest.end(), upper_digest.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  // The size is checked before the digest, as the first case shows: its size error is reported
  // rather than a digest error. A body is checked against the etag only when the etag has the form
  // of a SHA-256 hex digest, compared without regard to case. A plain name or a 40-character git
  // object name is not checked, so the portal body is accepted then. An X-Linked-Size that is not
  // a plain integer fails on its own.
  struct Case {
    std::string name;
    bool redirect;  // large files redirect to their storage; small ones answer at once
    std::string etag;
    std::optional<std::string> size;
    std::string body;
    std::optional<std::string> error;  // {} is the resolve URL
  } cases[] = {
      {"announced size", true, "\"" + digest + "\"", "1000", portal,
       "the download of {} has 35 bytes, but the hub announced 1000"},
      {"digest", true, "\"" + digest + "\"", std::nullopt, sample_bytes(1000, 8),
       fmt::format("the download of {{}} has SHA-256 {}, but the hub announced {}",
                   sha256_hex(sample_bytes(1000, 8)), digest)},
      {"digest of a direct answer", false, "\"" + digest + "\"", std::nullopt, portal,
       fmt::format("the download of {{}} has SHA-256 {}, but the hub announced {}",
                   sha256_hex(portal), digest)},
      {"matching size and digest", true, "\"" + digest + "\"", "1000", file, std::nullopt},
      {"upper-case digest", true, "\"" + upper_digest + "\"", std::nullopt, file, std::nullopt},
      {"a name, not a digest", true, "\"linked-etag\"", std::nullopt, portal, std::nullopt},
      {"a git object name", false, fmt::format("\"{}\"", std::string(40, 'b')), std::nullopt, portal,
       std::nullopt},
      {"unreadable size", true, "\"" + digest + "\"", "1e3", file,
       "the hub sent an invalid X-Linked-Size \"1e3\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sandbox per case, so hit counts and the cache start empty.
    test::HubSandbox box;
    const std::string target = test::FakeHub::hub_path("owner/repo", kPinned, "w.bin");
    test::FakeHub::Headers headers = {{"X-Repo-Commit", std::string(kPinned)},
                                      {c.redirect ? "X-Linked-Etag" : "ETag", c.etag}};
    if (c.size) headers.emplace_back("X-Linked-Size", *c.size);
    if (c.redirect) {
      // The redirect target is another path on the same hub, so hits(target) counts only the
      // resolve URL.
      box.hub.add_file("/lfs/w.bin", c.body);
      box.hub.redirect(target, box.hub.url() + "/lfs/w.bin", 302, headers);
    } else {
      box.hub.script(target, {.status = 200, .headers = headers, .body = c.body});
    }
    const std::string asset = fmt::format("hf://owner/repo/w.bin@{}", kPinned);
    const fs::path repo_dir = box.hub_cache() / "models--owner--repo";

    auto path = resolve_asset_path(asset);
    // An accepted body is published, and a second resolution at the pinned commit makes no further
    // request.
    if (!c.error) {
      ASSERT_TRUE(path) << path.error().to_string();
      EXPECT_EQ(read_text(*path), c.body);
      ASSERT_TRUE(resolve_asset_path(asset));
      EXPECT_EQ(box.hub.hits(target), 1u);  // a pinned file in the cache is trusted
      continue;
    }
    ASSERT_FALSE(path);
    // The expected cause's {} is filled with the full resolve URL.
    EXPECT_EQ(path.error().chain(),
              (std::vector<std::string>{
                  "cannot download " + asset,
                  fmt::format(fmt::runtime(*c.error), box.hub.url() + target)}));
    // No blob, link, ref or temporary file: at most the empty blobs folder.
    auto nothing_published = [&] {
      auto entries = tree(repo_dir);
      return std::ranges::all_of(entries, [](const std::string& e) { return e == "blobs"; });
    };
    EXPECT_TRUE(nothing_published()) << ::testing::PrintToString(tree(repo_dir));
    // A rejected body left nothing cached, so resolving again asks the hub a second time and fails
    // the same way, still publishing nothing.
    ASSERT_FALSE(resolve_asset_path(asset));
    EXPECT_EQ(box.hub.hits(target), 2u);
    EXPECT_TRUE(nothing_published()) << ::testing::PrintToString(tree(repo_dir));
  }
}

// The cache folder joins owner and name with "--": names the hub would never
// issue could make two repositories share one folder.
TEST_F(HubDownload, NamesTheHubDoesNotAllowAreRefusedBeforeAnyRequest) {
  // Owner and name are each refused when they contain "--" or begin or end with '-' or '.'. The
  // cause names which part failed, and nothing is requested or created.
  struct Case {
    std::string_view asset, cause;
  } cases[] = {
      {"hf://a--b/c/f.bin", "invalid repository owner \"a--b\""},
      {"hf://a/b--c/f.bin", "invalid repository name \"b--c\""},
      {"hf://-a/c/f.bin", "invalid repository owner \"-a\""},
      {"hf://a-/c/f.bin", "invalid repository owner \"a-\""},
      {"hf://.a/c/f.bin", "invalid repository owner \".a\""},
      {"hf://a./c/f.bin", "invalid repository owner \"a.\""},
      {"hf://a/-c/f.bin", "invalid repository name \"-c\""},
      {"hf://a/c-/f.bin", "invalid repository name \"c-\""},
      {"hf://a/.c/f.bin", "invalid repository name \".c\""},
      {"hf://a/c./f.bin", "invalid repository name \"c.\""},
  };
  for (const auto& c : cases) {
    auto path = resolve_asset_path(c.asset);
    ASSERT_FALSE(path) << c.asset;
    EXPECT_EQ(path.error().chain(),
              (std::vector<std::string>{fmt::format("cannot download {}", c.asset), std::string(c.cause)}));
  }
  EXPECT_EQ(box.hub.total_hits(), 0u);
  EXPECT_EQ(tree(box.dir.path()), (std::vector<std::string>{"hf_home", "home"}));

  // Single '-' and '.' inside a name are fine.
  box.hub.add_hub_file("my-org/model.v1-small", "main", "f.bin", "x");
  auto path = resolve_asset_path("hf://my-org/model.v1-small/f.bin");
  ASSERT_TRUE(path) << path.error().to_string();
  EXPECT_EQ(read_text(*path), "x");
}

// Where the cache lies and which token is sent, for each way of setting the
// hub's variables.
TEST(HubEnvironment, CacheAndTokenFollowTheHubConventions) {
  // The rows show the precedence. The cache is HF_HUB_CACHE, else HF_HOME/hub, else
  // XDG_CACHE_HOME/huggingface/hub, else ~/.cache/huggingface/hub. The token is HF_TOKEN, else the
  // file at HF_TOKEN_PATH, else the token file under HF_HOME, XDG_CACHE_HOME/huggingface or
  // ~/.cache/huggingface. Surrounding spaces and the newline are trimmed from a token file. An
  // HF_TOKEN_PATH naming no file sends no token instead of falling back.
  struct Case {
    std::string name;
    std::vector<std::string> set;  // of HF_HOME, XDG_CACHE_HOME, HF_HUB_CACHE, HF_TOKEN_PATH,
                                   // HF_TOKEN, MISSING_TOKEN_PATH
    std::string cache;             // relative to the sandbox folder
    std::optional<std::string> token;
  } cases[] = {
      {"HF_HOME", {"HF_HOME"}, "hf_home/hub", "home_token"},
      {"HF_HOME over XDG_CACHE_HOME", {"HF_HOME", "XDG_CACHE_HOME"}, "hf_home/hub", "home_token"},
      {"XDG_CACHE_HOME", {"XDG_CACHE_HOME"}, "xdg/huggingface/hub", "xdg_token"},
      {"neither", {}, "home/.cache/huggingface/hub", "user_token"},
      {"HF_HUB_CACHE over HF_HOME", {"HF_HOME", "HF_HUB_CACHE"}, "elsewhere", "home_token"},
      {"HF_HUB_CACHE over XDG_CACHE_HOME", {"XDG_CACHE_HOME", "HF_HUB_CACHE"}, "elsewhere",
       "xdg_token"},
      {"HF_TOKEN_PATH", {"HF_HOME", "HF_TOKEN_PATH"}, "hf_home/hub", "path_token"},
      {"HF_TOKEN_PATH and XDG_CACHE_HOME", {"XDG_CACHE_HOME", "HF_TOKEN_PATH"},
       "xdg/huggingface/hub", "path_token"},
      {"HF_TOKEN over HF_TOKEN_PATH", {"HF_HOME", "HF_TOKEN_PATH", "HF_TOKEN"}, "hf_home/hub",
       "env_token"},
      {"HF_TOKEN over the token file", {"HF_HOME", "HF_TOKEN"}, "hf_home/hub", "env_token"},
      {"HF_TOKEN_PATH naming no file", {"HF_HOME", "MISSING_TOKEN_PATH"}, "hf_home/hub",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::HubSandbox box;
    const fs::path dir = box.dir.path();
    write_text(dir / "hf_home/token", "home_token\n");
    write_text(dir / "xdg/huggingface/token", "xdg_token\n");
    write_text(dir / "home/.cache/huggingface/token", " user_token ");
    write_text(dir / "token_file", "path_token");
    // Unset so that HF_HOME is present only in rows that name it.
    box.env.unset("HF_HOME");
    auto has = [&](std::string_view v) { return std::ranges::find(c.set, v) != c.set.end(); };
    if (has("HF_HOME")) box.env.set("HF_HOME", (dir / "hf_home").string());
    if (has("XDG_CACHE_HOME")) box.env.set("XDG_CACHE_HOME", (dir / "xdg").string());
    if (has("HF_HUB_CACHE")) box.env.set("HF_HUB_CACHE", (dir / "elsewhere").string());
    if (has("HF_TOKEN_PATH")) box.env.set("HF_TOKEN_PATH", (dir / "token_file").string());
    // MISSING_TOKEN_PATH is no variable of its own: it points HF_TOKEN_PATH at a file that does
    // not exist.
    if (has("MISSING_TOKEN_PATH")) box.env.set("HF_TOKEN_PATH", (dir / "no_such_file").string());
    if (has("HF_TOKEN")) box.env.set("HF_TOKEN", "env_token");
    box.hub.add_hub_file("owner/repo", "main", "f.bin", "x");

    auto path = resolve_asset_path("hf://owner/repo/f.bin");
    ASSERT_TRUE(path) << path.error().to_string();
    EXPECT_EQ(path->string().find((dir / c.cache / "models--owner--repo/snapshots/").string()), 0u)
        << *path;
    // Exactly one request, and it carries the expected Authorization header or none.
    auto requests = box.hub.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"),
              c.token ? std::optional<std::string>("Bearer " + *c.token) : std::nullopt);
  }
}

// Sets the working directory for a scope: relative folders then land in the
// sandbox.
class ScopedWorkingDirectory {
 public:
  // Changes the working directory of the whole process, which every thread shares; the destructor
  // restores the previous one.
  explicit ScopedWorkingDirectory(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedWorkingDirectory() { fs::current_path(old_); }
  ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

 private:
  fs::path old_;
};

// A launcher may pass the hub's folders unexpanded: a leading "~" alone or "~/"
// is the home folder, as for the hub's own tools; any other "~" is a plain
// character of the path. Where the files go and what the errors name follow.
TEST(HubEnvironment, ALeadingTildeIsTheHomeFolder) {
  struct Form {
    std::string value;
    bool from_home;    // the folder is the home folder followed by `rest`
    std::string rest;  // else the folder is `rest`, relative to the working directory
  } forms[] = {
      {"~", true, ""},
      {"~/x", true, "/x"},
      {"~x", false, "~x"},
      {"a/~/b", false, "a/~/b"},
  };
  // One case; its assertions end the case only.
  auto check = [](const std::string& variable, const Form& form) {
    test::HubSandbox box;
    ScopedWorkingDirectory cwd(box.dir.path());
    // For a literal form, the expected folder is the relative text itself, which resolves inside
    // the sandbox the working directory was moved to.
    const std::string folder = form.from_home ? box.home().string() + form.rest : form.rest;
    box.env.set(variable, form.value);
    // HF_HOME takes precedence over XDG_CACHE_HOME, so it is unset for XDG_CACHE_HOME to be in
    // effect.
    if (variable == "XDG_CACHE_HOME") box.env.unset("HF_HOME");
    box.hub.add_hub_file("owner/repo", "main", "f.bin", "x");

    // HF_TOKEN_PATH is checked through the failure to read a folder, whose message quotes the
    // expanded path. The other variables are checked through where the cache lands and through the
    // offline error, which quotes the cache folder.
    if (variable == "HF_TOKEN_PATH") {
      // A folder where the token file should be: the error names the path read.
      fs::create_directories(folder);
      auto failed = resolve_asset_path("hf://owner/repo/f.bin");
      ASSERT_FALSE(failed);
      EXPECT_TRUE(failed.error().to_string().find("cannot read the hub token file " + folder + ": ") !=
                  std::string::npos)
          << failed.error().to_string();
    } else {
      // HF_HOME gains "/hub", XDG_CACHE_HOME gains "/huggingface/hub", and HF_HUB_CACHE is the
      // folder itself.
      const std::string cache = variable == "HF_HOME"          ? folder + "/hub"
                                : variable == "XDG_CACHE_HOME" ? folder + "/huggingface/hub"
                                                               : folder;
      auto path = resolve_asset_path("hf://owner/repo/f.bin");
      ASSERT_TRUE(path) << path.error().to_string();
      EXPECT_TRUE(path->string().starts_with(cache + "/models--owner--repo/snapshots/")) << *path;
      box.env.set("HF_HUB_OFFLINE", "1");
      auto missing = resolve_asset_path("hf://owner/repo/other.bin");
      ASSERT_FALSE(missing);
      EXPECT_TRUE(missing.error().to_string().find("not in the hub cache " + cache + ", ") != std::string::npos)
          << missing.error().to_string();
    }
    // An unexpanded leading tilde would create a folder literally named "~" in the working
    // directory.
    EXPECT_FALSE(fs::exists(box.dir.path() / "~")) << "a folder named ~ in the working directory";
  };
  // Every variable with every form gives sixteen cases, each in its own sandbox and working
  // directory.
  for (const std::string variable : {"HF_HOME", "XDG_CACHE_HOME", "HF_HUB_CACHE", "HF_TOKEN_PATH"}) {
    for (const auto& form : forms) {
      SCOPED_TRACE(variable + "=" + form.value);
      check(variable, form);
    }
  }
}

}  // namespace
}  // namespace tavi_voice::download

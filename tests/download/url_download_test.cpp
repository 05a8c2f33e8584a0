/*
 * Tests resolve_asset_path against the sandbox's fake hub. Each test serves or scripts responses,
 * resolves a URL, then checks the returned path, the file's bytes, the hub's hit counts and what
 * is left in box.asset_cache(). A success always lands at asset_cache() / cache_file_name(url),
 * and a later call finds it there without a request. A failed download leaves nothing in the
 * cache. Its error chain starts with "cannot download <url>", except when opening the partial file
 * fails, which reports that I/O error alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "src/download/asset_path.h"
#include "tests/download/download_test_util.h"
#include "tests/support/hub_sandbox.h"

namespace tavi_voice::download {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::sample_bytes;
using testing::tree;
using testing::write_text;

// Each test gets a fresh HubSandbox; url() prepends the hub's base URL, so targets start with "/"
// and may carry a query or fragment.
class UrlDownload : public ::testing::Test {
 protected:
  test::HubSandbox box;
  std::string url(std::string_view target) const { return box.hub.url() + std::string(target); }
};

TEST_F(UrlDownload, FetchesOnceIntoTheDigestNamedCacheFile) {
  const std::string body = sample_bytes(300000, 1);
  box.hub.add_file("/dir/model.safetensors", body);
  // The cache name is derived from the whole string, query and fragment included. The file still
  // keeps the path's ".safetensors" extension, and the hub counts the hit under the bare path.
  const std::string u = url("/dir/model.safetensors?x=1#frag");

  auto path = resolve_asset_path(u);
  ASSERT_TRUE(path) << path.error().to_string();
  EXPECT_EQ(*path, box.asset_cache() / cache_file_name(u));
  EXPECT_TRUE(path->string().ends_with(".safetensors"));
  EXPECT_EQ(read_text(*path), body);
  EXPECT_EQ(box.hub.hits("/dir/model.safetensors"), 1u);
  EXPECT_EQ(tree(box.asset_cache()), std::vector<std::string>{cache_file_name(u)});

  // The second call is answered from the cache: same path, and total hits stay at 1.
  auto again = resolve_asset_path(u);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *path);
  EXPECT_EQ(box.hub.total_hits(), 1u);
}

TEST_F(UrlDownload, AnythingAtTheCacheNameCountsAsDownloaded) {
  const std::string as_file = url("/empty.bin"), as_dir = url("/dir.bin");
  // An empty file and a directory at the cache name both count as already downloaded; zero hits
  // shows neither was fetched.
  write_text(box.asset_cache() / cache_file_name(as_file), "");
  fs::create_directories(box.asset_cache() / cache_file_name(as_dir));
  for (const auto& u : {as_file, as_dir}) {
    auto path = resolve_asset_path(u);
    ASSERT_TRUE(path) << path.error().to_string();
    EXPECT_EQ(*path, box.asset_cache() / cache_file_name(u));
  }
  EXPECT_EQ(box.hub.total_hits(), 0u);
}

TEST_F(UrlDownload, UrlsDifferingOnlyInTheirQueryLandInDifferentFiles) {
  // Scripted per query string, so a shared cache file would make one of the two reads below fail.
  box.hub.script("/voice.safetensors?v=1", {.status = 200, .headers = {}, .body = "one"});
  box.hub.script("/voice.safetensors?v=2", {.status = 200, .headers = {}, .body = "two"});
  auto first = resolve_asset_path(url("/voice.safetensors?v=1"));
  auto second = resolve_asset_path(url("/voice.safetensors?v=2"));
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(read_text(*first), "one");
  EXPECT_EQ(read_text(*second), "two");
  EXPECT_EQ(box.hub.total_hits(), 2u);
}

TEST_F(UrlDownload, FollowsRedirectsAndCachesUnderTheRequestedUrl) {
  test::FakeHub other;
  other.add_file("/real/w.bin", "moved bytes");
  // The chain is start (301) to hop (307) to a second hub. The file is still named after the
  // requested URL, not the final one.
  box.hub.redirect("/start.bin", "/hop.bin", 301);
  box.hub.redirect("/hop.bin", other.url() + "/real/w.bin", 307);
  const std::string u = url("/start.bin");
  auto path = resolve_asset_path(u);
  ASSERT_TRUE(path) << path.error().to_string();
  EXPECT_EQ(*path, box.asset_cache() / cache_file_name(u));
  EXPECT_EQ(read_text(*path), "moved bytes");
  EXPECT_EQ(other.hits("/real/w.bin"), 1u);
}

TEST_F(UrlDownload, FailuresNameTheUrlAndLeaveNoFile) {
  box.hub.script("/error.bin", {.status = 500, .headers = {}, .body = "oops"});
  // A redirect status without a Location header fails with that status as the cause, just like 404
  // and 500.
  box.hub.script("/nowhere.bin", {.status = 302, .headers = {}, .body = {}});  // no Location
  box.hub.redirect("/loop.bin", "/loop.bin");
  box.hub.redirect("/to-file.bin", "file:///etc/passwd");
  box.hub.redirect("/to-ftp.bin", "ftp://127.0.0.1/x.bin");
  struct Case {
    std::string target;
    std::string cause;  // empty: any cause
  } cases[] = {
      {"/missing.bin", "the server answered 404 Not Found"},
      {"/error.bin", "the server answered 500 Internal Server Error"},
      {"/nowhere.bin", "the server answered 302 Found"},
      {"/loop.bin", ""},
      {"/to-file.bin", ""},
      {"/to-ftp.bin", ""},
  };
  for (const auto& c : cases) {
    const std::string u = url(c.target);
    auto path = resolve_asset_path(u);
    ASSERT_FALSE(path) << c.target;
    const auto& chain = path.error().chain();
    // Exactly two entries: the URL context, then one cause.
    ASSERT_EQ(chain.size(), 2u) << path.error().to_string();
    EXPECT_EQ(chain[0], "cannot download " + u);
    if (!c.cause.empty()) {
      EXPECT_EQ(chain[1], c.cause);
    }
  }
  EXPECT_EQ(tree(box.asset_cache()), std::vector<std::string>{});
}

TEST_F(UrlDownload, AnUnreachableServerOrABadUrlIsADownloadFailure) {
  std::string u;
  {
    // The hub is destroyed when this block ends, so u points at a port with nothing listening.
    test::FakeHub gone;
    u = gone.url() + "/w.bin";
  }
  auto path = resolve_asset_path(u);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), "cannot download " + u);
  EXPECT_EQ(path.error().chain().size(), 2u);

  // A URL with no host is still reported under the download message.
  auto malformed = resolve_asset_path("http://");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().message(), "cannot download http://");
  EXPECT_EQ(tree(box.asset_cache()), std::vector<std::string>{});
}

TEST_F(UrlDownload, ConcurrentResolutionsPublishOneCompleteFile) {
  const std::string body = sample_bytes(2'000'000, 2);
  box.hub.add_file("/big.bin", body);
  const std::string u = url("/big.bin");
  // Each slot starts as a failure, so a thread that never assigned its slot would trip ASSERT_TRUE
  // below.
  std::vector<Result<fs::path>> results(6, fail("not run"));
  {
    std::vector<std::thread> threads;
    // Each thread writes only its own element; u is shared but only read.
    for (auto& r : results) threads.emplace_back([&r, &u] { r = resolve_asset_path(u); });
    for (auto& t : threads) t.join();
  }
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, box.asset_cache() / cache_file_name(u));
  }
  EXPECT_EQ(read_text(*results[0]), body);
  // Whoever waited for the lock found the published file instead of fetching again.
  EXPECT_EQ(box.hub.hits("/big.bin"), 1u);
  EXPECT_EQ(tree(box.asset_cache()), std::vector<std::string>{cache_file_name(u)});
}

TEST_F(UrlDownload, AStalePartialFileIsOverwritten) {
  const std::string u = url("/w.bin");
  box.hub.add_file("/w.bin", "fresh");
  // The leftover is longer than the new body, so reading back exactly "fresh" proves the partial
  // file was truncated, not merely written over from the start.
  write_text(box.asset_cache() / (cache_file_name(u).substr(0, 64) + ".partial"),
             "left over from a crashed download, longer than the body");
  auto path = resolve_asset_path(u);
  ASSERT_TRUE(path) << path.error().to_string();
  EXPECT_EQ(read_text(*path), "fresh");
  EXPECT_EQ(tree(box.asset_cache()), std::vector<std::string>{cache_file_name(u)});
}

TEST_F(UrlDownload, AnUnwritablePartialFileIsTheIoErrorItself) {
  const std::string u = url("/w.bin");
  box.hub.add_file("/w.bin", "bytes");
  // A directory where the partial file goes makes opening it fail before any request is made.
  fs::create_directories(box.asset_cache() / (cache_file_name(u).substr(0, 64) + ".partial"));
  auto path = resolve_asset_path(u);
  ASSERT_FALSE(path);
  // A single entry, with no "cannot download" context added.
  EXPECT_EQ(path.error().chain().size(), 1u) << path.error().to_string();
  EXPECT_EQ(path.error().message().find("cannot download"), std::string::npos);
  EXPECT_EQ(box.hub.total_hits(), 0u);
}

TEST_F(UrlDownload, AnUncreatableCacheFolderIsReported) {
  write_text(box.dir.path() / "not-a-folder", "x");
  // With HOME set to a regular file, the cache folder under it cannot be created. The error names
  // that folder, and nothing is fetched.
  box.env.set("HOME", (box.dir.path() / "not-a-folder").string());
  auto path = resolve_asset_path(url("/w.bin"));
  ASSERT_FALSE(path);
  const auto& chain = path.error().chain();
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "cannot create " + (box.dir.path() / "not-a-folder/.cache/corvel_tts").string());
  EXPECT_EQ(box.hub.total_hits(), 0u);
}

}  // namespace
}  // namespace tavi_voice::download

#include <gtest/gtest.h>

#include "src/download/asset_path.h"
#include "src/download/hub_client.h"
#include "src/download/sha256.h"
#include "tests/download/download_test_util.h"
#include "tests/support/hub_sandbox.h"

namespace tavi_voice::download {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::sample_bytes;
using testing::tree;
using testing::write_text;

constexpr std::string_view kPinned = "0123456789abcdef0123456789abcdef01234567";

class HubDownload : public ::testing::Test {
 protected:
  test::HubSandbox box;
  fs::path repo_dir() const { return box.hub_cache() / "models--owner--repo"; }
};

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
  EXPECT_EQ(fs::read_symlink(*path), fs::path("../../../../blobs/" + etag));
  EXPECT_EQ(read_text(repo_dir() / "refs/main"), commit);
  EXPECT_EQ(tree(repo_dir()), (std::vector<std::string>{
                                  "blobs", "blobs/" + etag, "refs", "refs/main", "snapshots",
                                  "snapshots/" + commit, "snapshots/" + commit + "/dir",
                                  "snapshots/" + commit + "/dir/sub",
                                  "snapshots/" + commit + "/dir/sub/model.bin"}));
}

TEST_F(HubDownload, APinnedRevisionInTheCacheNeedsNoNetwork) {
  box.hub.add_hub_file("owner/repo", kPinned, "voice.safetensors", "voice bytes");
  const std::string asset = fmt::format("hf://owner/repo/voice.safetensors@{}", kPinned);
  auto first = resolve_asset_path(asset);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*first, repo_dir() / "snapshots" / kPinned / "voice.safetensors");
  EXPECT_FALSE(fs::exists(repo_dir() / "refs"));  // a commit needs no ref
  EXPECT_EQ(box.hub.total_hits(), 1u);

  box.hub.stop();
  auto second = resolve_asset_path(asset);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(read_text(*second), "voice bytes");
}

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
  EXPECT_EQ(read_text(repo_dir() / "blobs/linked-etag"), "large file");
  EXPECT_EQ(box.hub.requests().at(0).header("Authorization"), "Bearer hf_secret");
  ASSERT_EQ(cdn.requests().size(), 1u);
  EXPECT_EQ(cdn.requests()[0].target, "/blobs/xyz?signature=abc");
  EXPECT_EQ(cdn.requests()[0].header("Authorization"), std::nullopt);
}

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

TEST_F(HubDownload, TheTokenFileUnderHfHomeIsUsedWhenHfTokenIsNot) {
  box.hub.add_hub_file("owner/repo", "main", "f.txt", "x");
  write_text(box.hf_home() / "token", "  file_token\n");
  ASSERT_TRUE(resolve_asset_path("hf://owner/repo/f.txt"));
  box.env.set("HF_TOKEN", "env_token");
  ASSERT_TRUE(resolve_asset_path("hf://owner/repo/f.txt"));
  auto requests = box.hub.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer file_token");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer env_token");
}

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
  EXPECT_EQ(box.hub.total_hits(), 3u);
  // Nothing was published: no blob, no snapshot, no ref.
  for (const auto& entry : tree(box.hub_cache()))
    EXPECT_TRUE(entry == "models--owner--repo" || entry == "models--owner--repo/blobs") << entry;

  box.env.set("HF_TOKEN", "hf_sec\nret");
  auto path = resolve_asset_path("hf://owner/repo/missing.bin");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().to_string().find("hf_sec"), std::string::npos);
}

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
  for (const auto& entry : tree(box.dir.path()))
    EXPECT_EQ(entry.find("escape"), std::string::npos) << entry;
  EXPECT_EQ(tree(repo_dir() / "blobs"), std::vector<std::string>{});
}

TEST_F(HubDownload, ARevisionWithSlashesIsOneUrlSegmentAndANestedRef) {
  box.hub.add_hub_file("owner/repo", "refs/pr/1", "f.bin", "from a pull request");
  auto path = resolve_asset_path("hf://owner/repo/f.bin@refs/pr/1");
  ASSERT_TRUE(path) << path.error().to_string();
  EXPECT_EQ(read_text(*path), "from a pull request");
  EXPECT_EQ(box.hub.requests().at(0).path, "/owner/repo/resolve/refs%2Fpr%2F1/f.bin");
  EXPECT_EQ(read_text(repo_dir() / "refs/refs/pr/1"), box.hub.commit_of("owner/repo", "refs/pr/1"));
}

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

}  // namespace
}  // namespace tavi_voice::download

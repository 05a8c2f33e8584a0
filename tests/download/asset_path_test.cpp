#include <gtest/gtest.h>

#include "src/download/asset_path.h"
#include "src/download/sha256.h"
#include "tests/support/hub_sandbox.h"

namespace tavi_voice::download {
namespace {

TEST(ClassifyAssetPath, ComparesPrefixesByteForByte) {
  struct Case {
    std::string_view text;
    AssetKind kind;
  } cases[] = {
      {"http://host/a", AssetKind::Url},  {"https://host/a", AssetKind::Url},
      {"hf://o/r/f", AssetKind::Hub},     {"hf://", AssetKind::Hub},
      {"HTTP://host/a", AssetKind::Plain}, {"Https://host/a", AssetKind::Plain},
      {"HF://o/r/f", AssetKind::Plain},   {"hf:/", AssetKind::Plain},
      {"http:/", AssetKind::Plain},       {"ftp://host/a", AssetKind::Plain},
      {"", AssetKind::Plain},             {"models/w.safetensors", AssetKind::Plain},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_asset_path(c.text), c.kind) << c.text;
}

// Plain texts resolve to themselves, including an empty text, one naming no existing file, and one
// with an upper-case scheme.
TEST(ResolveAssetPath, PlainPathsComeBackUnchangedWithoutLookingAtTheDisk) {
  for (std::string_view text : {"", "relative/../not/there.bin", "/abs/x@y.safetensors",
                                "HTTPS://host/a.bin"}) {
    auto path = resolve_asset_path(text);
    ASSERT_TRUE(path) << path.error().to_string();
    EXPECT_EQ(path->string(), text);
  }
}

// The first two slash-separated pieces form the repository. A '@' is looked for only in the rest:
// the first one there splits the file from the revision, so "file.bin@rev@x" gives revision
// "rev@x". A '@' in owner or name stays put, and a trailing '@' gives an empty revision rather
// than none.
TEST(ParseHfPath, SplitsRepositoryFileAndRevision) {
  struct Case {
    std::string_view rest;
    HfPath expected;
  } cases[] = {
      {"a/b/dir/sub/file.bin@rev@x", {"a/b", "dir/sub/file.bin", "rev@x"}},
      {"a/b/file.bin", {"a/b", "file.bin", std::nullopt}},
      {"a@x/b@y/f", {"a@x/b@y", "f", std::nullopt}},
      {"a/b/", {"a/b", "", std::nullopt}},
      {"a/b/f@", {"a/b", "f", ""}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_hf_path(c.rest);
    ASSERT_TRUE(parsed) << c.rest;
    EXPECT_EQ(*parsed, c.expected) << c.rest;
  }
}

// With fewer than three slash-separated pieces, parsing fails with one message quoting the text.
// resolve_asset_path fails with the same single-entry chain, and the hub's hit count stays zero.
TEST(ParseHfPath, FewerThanThreePiecesFailWithoutContactingTheHub) {
  test::HubSandbox box;
  for (std::string_view rest : {"a/b", "", "a", "abc"}) {
    std::string expected =
        fmt::format("`hf://{}` should look like hf://<owner>/<repo>/<file>[@revision]", rest);
    auto parsed = parse_hf_path(rest);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().chain(), std::vector<std::string>{expected});
    auto resolved = resolve_asset_path(fmt::format("hf://{}", rest));
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().chain(), std::vector<std::string>{expected});
  }
  EXPECT_EQ(box.hub.total_hits(), 0u);
}

// Digests from sha256sum of each URL text.
TEST(CacheFileName, DigestOfTheWholeUrlAndTheExtensionOfItsPath) {
  // The name is the SHA-256 of the whole URL, query and fragment included, so the two "?x=" rows
  // differ. The extension comes from the path's last segment with the query cut off, so
  // "a.b?c/d.e" keeps ".b". A trailing slash or "." segment is passed over ("a/b.bin/" gives
  // ".bin", "v1.2/." gives ".2"), "archive.tar.gz" keeps only ".gz", and ".hidden", ".." or no
  // path give none.
  struct Case {
    std::string_view url;
    std::string_view name;
  } cases[] = {
      {"https://example.com/dir/model.safetensors?x=1#frag",
       "1add4d4ab49c817926648477206adfe30a206a4623b6e62d181bb8b4d5d34bca.safetensors"},
      {"https://example.com/dir/model.safetensors?x=2#frag",
       "f7e7a96b0a2939628875f32cdfd1e2839139360ddfc409e8ec7a057c9b230a7b.safetensors"},
      {"https://example.com", "100680ad546ce6a577f42f52df33b4cfdca756859e664b8d7de329b150d09ce9"},
      {"https://example.com/", "0f115db062b7c0dd030b16878c99dea5c354b49dc37b38eb8846179c7783e9d7"},
      {"https://example.com/dir/",
       "7312b85582d115d1456803ef1c999a84e3ff4d2ec403cb9bfa97535a09303d40"},
      {"https://example.com/.hidden",
       "e8c82942a522cc4a069b6727d18f36621f09b88882958e600139d5a838020989"},
      {"https://example.com/archive.tar.gz",
       "b1808393eab6862ff9a8086c73363ac050fea39ea2b187aaa87ec4d9ada4ec5e.gz"},
      {"https://example.com/a\\b.bin",
       "2b11ab00e91d7fe61d865be09548025b1ab4ed71ebf368d396c973fdefdda4e2.bin"},
      {"https://example.com/a/b.bin/",
       "f536df12bc635edb9ab930f6271d57f427adaaff5ce5928568169455debbb57c.bin"},
      {"http://h/a/..", "b350a8ef20013182d74e60a996f7395e7a0e69e11e36b79880bf040b31a8af5a"},
      {"http://h/file.", "199221fd5f74d3dde6279756f2d99e3ea64e1c5290c997b127cb7093f9f93b1e."},
      {"http://h/v1.2/.", "b01da8620001f3d6bbaf8ffe4bb6bead9d77336783c3f5ecfd2b1435c76a8209.2"},
      {"http://h/a.b?c/d.e", "671207cc80f9aa00bbdfde16d9ee2f270f84fb0f57852b16d82ee4dfe62b8543.b"},
  };
  for (const auto& c : cases) EXPECT_EQ(cache_file_name(c.url), c.name) << c.url;
}

// Feeding the hasher in pieces, an empty one included, gives the digest of the joined text.
// Updates after a hex() call continue the same text, and reset() returns the hasher to the empty
// state.
TEST(Sha256, PiecesDigestAsTheWhole) {
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(sha256_hex("abc"), abc);
  Sha256 h;
  // A fresh hasher reports the digest of the empty text.
  EXPECT_EQ(h.hex(), sha256_hex(""));
  h.update("a");
  h.update("");
  h.update("bc");
  EXPECT_EQ(h.hex(), abc);
  EXPECT_EQ(h.hex(), abc);  // reading the digest leaves the state as it was
  h.update("d");
  EXPECT_EQ(h.hex(), sha256_hex("abcd"));
  h.reset();
  h.update("abc");
  EXPECT_EQ(h.hex(), abc);
}

}  // namespace
}  // namespace tavi_voice::download

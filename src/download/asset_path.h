// Asset paths: how configurations and voice requests name their files.
//
// resolve_asset_path turns an asset path into the path of a complete local file:
//   - a plain path is returned as it is (nothing checks that it exists);
//   - an "http://" or "https://" URL is downloaded once into the asset cache,
//     ~/.cache/corvel_tts/<sha256 of the URL>[.<extension>], and served from
//     there afterwards;
//   - "hf://<owner>/<repo>/<file>[@revision]" is fetched by the hub client
//     into the hub's own cache, on a short-lived thread joined before return.
//
// No state is kept in memory between calls. Every function may run on any
// thread at the same time as others; a call blocks while it downloads. Two
// processes resolving the same URL at once take turns on its partial file, so
// neither ever publishes a half-written file.
//
//   auto weights = resolve_asset_path("hf://owner/repo/model.safetensors@<40 hex>");
//   if (!weights) return fail(std::move(weights.error()));
//   map_file(*weights);
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tavi_voice::download {

enum class AssetKind { Plain, Url, Hub };

// By prefix, compared byte for byte: "http://" or "https://" is a URL, then
// "hf://" is a hub path; anything else is a plain path.
AssetKind classify_asset_path(std::string_view text);

// A parsed hub path.
struct HfPath {
  std::string repo_id;  // "<owner>/<repo>"
  std::string file;     // path inside the repository; may hold '/'
  std::optional<std::string> revision;

  friend bool operator==(const HfPath&, const HfPath&) = default;
};

// `rest` is the text after "hf://". Fails with "`hf://{rest}` should look like
// hf://<owner>/<repo>/<file>[@revision]" when it has fewer than three
// '/'-separated pieces. The revision follows the first '@' of the file part.
Result<HfPath> parse_hf_path(std::string_view rest);

// The cache file name of a URL: the SHA-256 of the whole URL text in lowercase
// hex, then "." and the extension of the URL path's file name when it has one.
std::string cache_file_name(std::string_view url);

// ~/.cache/corvel_tts, created with its parents when missing.
Result<std::filesystem::path> asset_cache_dir();

// The URL's cache file, downloading it when it is not there yet.
Result<std::filesystem::path> download_url(std::string_view url);

// The hub file's local path; `asset_text` is the whole hub path, for messages.
Result<std::filesystem::path> download_hf_file(const HfPath& path, std::string_view asset_text);

// The local path of the file that `text` names (see above).
Result<std::filesystem::path> resolve_asset_path(std::string_view text);

}  // namespace tavi_voice::download

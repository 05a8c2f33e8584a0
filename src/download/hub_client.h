// A small client for the model hub: downloads one file of a model repository
// at a revision into the hub's local cache, the way the hub's own tools lay it
// out, so that every tool on the machine shares the files.
//
// Environment (read by from_env):
//   HF_ENDPOINT     the hub's address, default https://huggingface.co
//   HF_TOKEN        the access token; else the file HF_TOKEN_PATH names
//   HF_TOKEN_PATH   default $HF_HOME/token
//   HF_HOME         default $XDG_CACHE_HOME/huggingface, else ~/.cache/huggingface
//   HF_HUB_CACHE    default $HF_HOME/hub
//   HF_HUB_OFFLINE  1/true/yes/on: never use the network, only the cache
// A leading "~" or "~/" in HF_TOKEN_PATH, HF_HOME, HF_HUB_CACHE and
// XDG_CACHE_HOME is the home directory (see expand_home), as for the hub's own
// tools.
//
// Cache layout under HF_HUB_CACHE, for repository owner/name:
//   models--owner--name/blobs/<etag>                 the file's bytes
//   models--owner--name/snapshots/<commit>/<file>    relative link to the blob
//   models--owner--name/refs/<revision>              the commit a revision named
//
// Nothing from outside ever names a path outside the cache: repository, file
// and revision pieces, and the commit and ETag the server sends, are refused
// when they hold empty, "." or ".." segments, backslashes or NUL bytes, and a
// commit must be 40 hexadecimal digits. Owner and repository names follow the
// hub's rules (no "--", no '-' or '.' at either end), so that no two
// repositories share a cache folder. The token is sent only to the endpoint's
// own scheme, host and port, and never appears in a message.
//
// A downloaded body is published as a blob only when it is the file the hub
// described: its size equals the X-Linked-Size the hub announced, and its
// SHA-256 equals the ETag when that is 64 hex digits (the hub's name for a
// large file). A blob already in the cache is trusted without re-reading it.
//
// The body is written to "blobs/.download.incomplete.<random>.tmp", locked
// (flock) by its writer until it is renamed to its blob name or removed. Every
// download first removes the temporary files of its repository's blobs folder
// that no process holds locked: those of a process killed mid-download.
//
// A HubClient is immutable after from_env: one may be used from several threads
// at once (each download uses its own connection). Concurrent downloads of one
// file, in one process or several, publish complete files only.
//
//   auto hub = TRY(HubClient::from_env());
//   std::filesystem::path p = TRY(hub.download({"owner", "repo", "main", "dir/model.bin"}));
//   // p = $HF_HUB_CACHE/models--owner--repo/snapshots/<commit>/dir/model.bin
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"

namespace tavi_voice::download {

// The hub's default revision, used when a hub path names none.
inline constexpr std::string_view kDefaultRevision = "main";

struct HubFile {
  std::string owner;
  std::string repo;
  std::string revision;  // a branch, tag or 40-hex commit; may hold '/'
  std::string file;      // path inside the repository; may hold '/'
};

struct HubSettings {
  std::string endpoint;              // no trailing '/'
  std::optional<std::string> token;  // secret: never printed
  std::filesystem::path cache_dir;   // HF_HUB_CACHE
  bool offline = false;
};

class HubClient {
 public:
  // Settings from the environment variables above. Fails when the endpoint is
  // not an http(s) URL, when no cache directory can be found (no HF_HUB_CACHE,
  // HF_HOME, XDG_CACHE_HOME or home directory), or when the token file exists but
  // cannot be read or the token is not one header-safe line.
  static Result<HubClient> from_env();
  explicit HubClient(HubSettings settings) : settings_(std::move(settings)) {}

  const std::filesystem::path& cache_dir() const { return settings_.cache_dir; }
  const std::string& endpoint() const { return settings_.endpoint; }

  // The local path of the complete file, downloading it when the cache lacks
  // it. A revision that is a 40-hex commit whose snapshot file exists is
  // answered from the cache without any network access.
  Result<std::filesystem::path> download(const HubFile& file) const;

 private:
  HubSettings settings_;
};

// Whether `text` is a commit id: exactly 40 lowercase hexadecimal digits.
bool is_commit_id(std::string_view text);

}  // namespace tavi_voice::download

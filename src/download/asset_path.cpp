#include "src/download/asset_path.h"

#include <future>

#include "src/download/http_client.h"
#include "src/download/hub_client.h"
#include "src/download/local_files.h"
#include "src/download/sha256.h"

namespace tavi_voice::download {

namespace fs = std::filesystem;

namespace {

// Bounds the whole exchange of a URL download, body included.
constexpr long kUrlTimeoutSeconds = 30;

// The file name of a URL path by Windows rules, so that cache names are the
// same on every platform: '/' and '\' both separate, empty and "." components
// are skipped, and a final ".." leaves no name.
std::optional<std::string_view> windows_file_name(std::string_view path) {
  std::optional<std::string_view> last;
  size_t start = 0;
  // Looping while start <= size lets a trailing separator give one last empty component and stop
  // at size + 1; "a/./b.bin/" keeps "b.bin", while "a/.." ends on ".." and gives no name.
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(start, end - start);
    if (!component.empty() && component != ".") last = component;
    start = end + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

std::optional<std::string_view> extension_of(std::string_view name) {
  size_t dot = name.rfind('.');
  // A leading dot is not an extension: ".cache" gives none, "m.tar.gz" gives "gz", "m." gives an
  // empty one.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace

AssetKind classify_asset_path(std::string_view text) {
  if (text.starts_with("http://") || text.starts_with("https://")) return AssetKind::Url;
  if (text.starts_with("hf://")) return AssetKind::Hub;
  return AssetKind::Plain;
}

Result<HfPath> parse_hf_path(std::string_view rest) {
  size_t first = rest.find('/');
  // Both slashes are required, so "owner/repo" alone fails; the repository id keeps the first
  // slash.
  size_t second = first == std::string_view::npos ? first : rest.find('/', first + 1);
  if (second == std::string_view::npos)
    return failf("`hf://{}` should look like hf://<owner>/<repo>/<file>[@revision]", rest);
  HfPath out;
  out.repo_id = std::string(rest.substr(0, second));
  std::string_view file_part = rest.substr(second + 1);
  // Only the first '@' in the file part splits: "o/r/m.bin@v1@x" gives file "m.bin" and revision
  // "v1@x".
  if (size_t at = file_part.find('@'); at != std::string_view::npos) {
    out.file = std::string(file_part.substr(0, at));
    out.revision = std::string(file_part.substr(at + 1));
  } else {
    out.file = std::string(file_part);
  }
  return out;
}

std::string cache_file_name(std::string_view url) {
  std::string name = sha256_hex(url);
  // Query and fragment are cut first; without '?' or '#' the whole URL stays.
  std::string_view cut = url.substr(0, url.find_first_of("?#"));
  size_t slash = std::string_view::npos;
  for (int i = 0; i < 3; ++i) {
    slash = cut.find('/', slash == std::string_view::npos ? 0 : slash + 1);
    if (slash == std::string_view::npos) return name;
  }
  if (auto file = windows_file_name(cut.substr(slash + 1)))
    if (auto ext = extension_of(*file)) {
      name += '.';
      name += *ext;
    }
  return name;
}

Result<fs::path> asset_cache_dir() {
  auto home = home_directory();
  if (!home) return fail("cannot locate the home directory");
  fs::path dir = *home / ".cache" / "corvel_tts";
  if (auto made = make_directories(dir); !made)
    return fail(std::move(made.error()).context(fmt::format("cannot create {}", dir.string())));
  return dir;
}

Result<fs::path> download_url(std::string_view url) {
  const std::string name = cache_file_name(url);
  const fs::path dir = TRY(asset_cache_dir());
  const fs::path cached = dir / name;
  // Present means downloaded: nothing reads it, whatever it is.
  if (something_exists(cached)) return cached;

  const std::string context = fmt::format("cannot download {}", url);
  HttpClient client = TRY_CTX(HttpClient::create(), context);

  // Writers of the same URL take turns on its partial file; the one that gets
  // the lock after another published the file finds it and stops there.
  LockedFile partial = TRY(LockedFile::open_locked(dir / (name.substr(0, 64) + ".partial")));
  // Checked again under the lock, since another writer may have published the file while this one
  // waited.
  if (something_exists(cached)) {
    partial.remove();
    return cached;
  }
  // Emptied, because a writer that failed earlier may have left bytes behind.
  if (auto emptied = partial.truncate(); !emptied) {
    partial.remove();
    return fail(std::move(emptied.error()));
  }

  std::optional<Error> write_error;
  // The write failure is kept aside so that it is reported in place of whatever the client returns
  // for the stopped body.
  BodySink sink = [&](const HttpResponse&, std::string_view piece) {
    auto written = partial.write_all(piece);
    if (!written) write_error = std::move(written.error());
    return written.has_value();
  };
  HttpOptions options;
  options.follow_redirects = true;
  options.total_timeout_seconds = kUrlTimeoutSeconds;
  auto response = client.get(url, options, sink);
  if (write_error) {
    partial.remove();
    return fail(std::move(*write_error));
  }
  if (!response) {
    partial.remove();
    return fail(std::move(response.error()).context(context));
  }
  // Redirects are followed, so this is the final status; anything outside 200–299 fails.
  if (response->status / 100 != 2) {
    partial.remove();
    return fail(Error(fmt::format("the server answered {}", response->status_text())).context(context));
  }
  if (auto synced = partial.sync(); !synced) {
    partial.remove();
    return fail(std::move(synced.error()));
  }
  // The rename comes only after the sync, so the cached name shows up only on a complete, synced
  // body.
  if (auto renamed = partial.rename_to(cached); !renamed) {
    partial.remove();
    return fail(std::move(renamed.error()));
  }
  return cached;
}

Result<fs::path> download_hf_file(const HfPath& path, std::string_view asset_text) {
  const std::string context = fmt::format("cannot download {}", asset_text);
  const HubClient hub = TRY_CTX(HubClient::from_env(), context);
  // Without a slash the whole id becomes the owner and the repository is empty.
  const size_t slash = path.repo_id.find('/');
  HubFile file{
      .owner = path.repo_id.substr(0, slash),
      .repo = slash == std::string::npos ? std::string() : path.repo_id.substr(slash + 1),
      .revision = path.revision.value_or(std::string(kDefaultRevision)),
      .file = path.file,
  };
  // The blocking download runs on a thread of its own, joined right here; a
  // Panic inside it is thrown again on this thread by get().
  auto local = std::async(std::launch::async, [&] { return hub.download(file); }).get();
  if (!local) return fail(std::move(local.error()).context(context));
  return local;
}

Result<fs::path> resolve_asset_path(std::string_view text) {
  switch (classify_asset_path(text)) {
    case AssetKind::Url:
      return download_url(text);
    case AssetKind::Hub: {
      HfPath parsed = TRY(parse_hf_path(text.substr(5)));
      return download_hf_file(parsed, text);
    }
    case AssetKind::Plain:
      break;
  }
  return fs::path(std::string(text));
}

}  // namespace tavi_voice::download

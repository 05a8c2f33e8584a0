#include "src/download/hub_client.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "common/quoted.h"
#include "src/download/http_client.h"
#include "src/download/local_files.h"
#include "src/download/sha256.h"

namespace tavi_voice::download {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultEndpoint = "https://huggingface.co";
// A download in progress is written to "<blobs>/.download.incomplete.<random>.tmp"
// (temporary_sibling's form), locked by its writer until it is published or removed.
constexpr std::string_view kTempPrefix = ".download.incomplete.";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr int kMaxRedirects = 10;

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

std::string_view trim_space(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool truthy(std::string_view value) {
  std::string lower(trim_space(value));
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return lower == "1" || lower == "on" || lower == "yes" || lower == "true";
}

// One path segment that stays where it is put: not empty, not "." or "..",
// no separator of any platform, no NUL.
bool safe_segment(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.size() <= 255 &&
         s.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// An owner or repository name the hub could have issued: a safe segment with
// no "--" and no '-' or '.' at either end. "--" joins the pieces of the cache's
// folder names, so allowing it would let "a--b/c" and "a/b--c" share a folder.
bool valid_repo_piece(std::string_view s) {
  auto edge = [](char c) { return c == '-' || c == '.'; };
  return safe_segment(s) && s.find("--") == std::string_view::npos && !edge(s.front()) &&
         !edge(s.back());
}

bool is_sha256_hex(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// A relative '/'-separated path whose every segment is safe.
bool safe_relative_path(std::string_view s) {
  if (s.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = s.find('/', start);
    if (!safe_segment(s.substr(start, slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string percent_encode(std::string_view s, bool keep_slash) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// What the hub says about the file: the commit the revision resolved to, the
// ETag that names the blob and, for a large file, its size.
struct FileMeta {
  std::string commit;
  std::string etag;
  std::optional<std::uint64_t> size;
};

Result<FileMeta> meta_from(const HttpResponse& response) {
  auto commit = response.header("X-Repo-Commit");
  if (!commit) return fail("the hub's answer has no X-Repo-Commit header");
  auto etag = response.header("X-Linked-Etag");
  if (!etag) etag = response.header("ETag");
  if (!etag) return fail("the hub's answer has no ETag header");
  std::string_view tag = trim_space(*etag);
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') tag = tag.substr(1, tag.size() - 2);
  if (!is_commit_id(*commit)) return failf("the hub sent an invalid commit {}", quote(*commit));
  // A blob name never begins with '.', so no download in progress can pass
  // for a blob.
  if (!safe_segment(tag) || tag.front() == '.')
    return failf("the hub sent an invalid ETag {}", quote(*etag));
  FileMeta meta{*commit, std::string(tag), std::nullopt};
  if (auto size = response.header("X-Linked-Size")) {
    std::string_view digits = trim_space(*size);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
      return failf("the hub sent an invalid X-Linked-Size {}", quote(*size));
    meta.size = value;
  }
  return meta;
}

// Refuses a body that is not the file the hub described: another size than the
// one announced, or another digest than a SHA-256 ETag names. An ETag of any
// other form is a name only. `shown` is the URL that names the download.
Result<void> check_body(const FileMeta& meta, std::uint64_t size, const Sha256& digest,
                        std::string_view shown) {
  if (meta.size && *meta.size != size)
    return failf("the download of {} has {} bytes, but the hub announced {}", shown, size,
                 *meta.size);
  if (is_sha256_hex(meta.etag)) {
    std::string expected = meta.etag;
    std::transform(expected.begin(), expected.end(), expected.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    std::string got = digest.hex();
    if (got != expected)
      return failf("the download of {} has SHA-256 {}, but the hub announced {}", shown, got,
                   meta.etag);
  }
  return {};
}

// The body of the file, written to a temporary file in the blobs folder as it
// arrives, and either published under its blob name or removed.
class TempBlob {
 public:
  explicit TempBlob(fs::path blobs_dir) : blobs_dir_(std::move(blobs_dir)) {}
  TempBlob(const TempBlob&) = delete;
  TempBlob& operator=(const TempBlob&) = delete;
  ~TempBlob() { remove_file(); }

  bool append(std::string_view piece) {
    if (auto opened = open(); !opened) {
      error_ = opened.error();
      return false;
    }
    if (auto written = write_all(piece); !written) {
      error_ = written.error();
      return false;
    }
    size_ += piece.size();
    digest_.update(piece);
    return true;
  }

  const std::optional<Error>& error() const { return error_; }
  // The bytes written since the last discard, and their digest.
  std::uint64_t size() const { return size_; }
  const Sha256& digest() const { return digest_; }

  // Drops whatever was written so far (a followed redirect, a failed response).
  void discard() {
    remove_file();
    if (size_ != 0) digest_.reset();
    size_ = 0;
  }

  Result<void> publish_as(const fs::path& blob) {
    TRY(open());  // an empty file gets no piece at all
    if (::fsync(fd_) != 0) return fail(Error::from_errno(errno));
    if (::rename(path_.c_str(), blob.c_str()) != 0) return fail(Error::from_errno(errno));
    ::close(fd_);
    fd_ = -1;
    return {};
  }

 private:
  void remove_file() {
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(path_.c_str());
      fd_ = -1;
    }
  }

  // Creates the temporary file and locks it for as long as it is written:
  // the lock tells a live download from one whose process died (see
  // remove_abandoned_downloads).
  Result<void> open() {
    if (fd_ >= 0) return {};
    TRY(make_directories(blobs_dir_));
    for (int attempt = 0;; ++attempt) {
      fs::path candidate = temporary_sibling(blobs_dir_ / "download.incomplete");
      int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) {
        if (errno != EEXIST || attempt >= 8) return fail(Error::from_errno(errno));
        continue;
      }
      // Between the creation and the lock another process may have taken
      // the file for abandoned and removed it: then start over.
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && names_file(candidate, fd)) {
        fd_ = fd;
        path_ = std::move(candidate);
        return {};
      }
      ::close(fd);
      if (attempt >= 8) return failf("cannot create a temporary file in {}", blobs_dir_.string());
    }
  }

  Result<void> write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(Error::from_errno(errno));
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  fs::path blobs_dir_;
  fs::path path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  Sha256 digest_;
  std::optional<Error> error_;
};

// Removes from `blobs_dir` every temporary download file that no process
// holds locked. Best effort: what cannot be opened or locked stays.
void remove_abandoned_downloads(const fs::path& blobs_dir) {
  DIR* dir = ::opendir(blobs_dir.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> candidates;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.size() > kTempPrefix.size() + kTempSuffix.size() && name.starts_with(kTempPrefix) &&
        name.ends_with(kTempSuffix))
      candidates.emplace_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : candidates) {
    const fs::path path = blobs_dir / name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    // A live writer holds the lock; a file nobody locks was left by a
    // process that died (or by a version that took no lock). Removed under
    // our lock, and only while the name is still that file's.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && names_file(path, fd)) ::unlink(path.c_str());
    ::close(fd);
  }
}

}  // namespace

bool is_commit_id(std::string_view text) {
  return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Result<HubClient> HubClient::from_env() {
  HubSettings settings;
  std::string endpoint = env("HF_ENDPOINT").value_or(std::string(kDefaultEndpoint));
  while (endpoint.ends_with('/')) endpoint.pop_back();
  if (!url_origin(endpoint)) return failf("HF_ENDPOINT {} is not an http or https URL", quote(endpoint));
  settings.endpoint = std::move(endpoint);

  std::optional<fs::path> hf_home;
  if (auto home = env("HF_HOME")) {
    hf_home = expand_home(*home);
  } else if (auto xdg = env("XDG_CACHE_HOME")) {
    hf_home = expand_home(*xdg) / "huggingface";
  } else if (auto user_home = home_directory()) {
    hf_home = *user_home / ".cache" / "huggingface";
  }
  if (auto cache = env("HF_HUB_CACHE")) {
    settings.cache_dir = expand_home(*cache);
  } else if (hf_home) {
    settings.cache_dir = *hf_home / "hub";
  } else {
    return fail("cannot locate the home directory");
  }

  std::string token;
  if (auto from_env = env("HF_TOKEN")) token = trim_space(*from_env);
  std::optional<fs::path> token_file;
  if (auto path = env("HF_TOKEN_PATH")) {
    token_file = expand_home(*path);
  } else if (hf_home) {
    token_file = *hf_home / "token";
  }
  if (token.empty() && token_file) {
    auto text = read_small_file(*token_file);
    if (text) {
      token = trim_space(*text);
    } else if (text.error().kind() != ErrorKind::NotFound) {
      return fail(std::move(text.error())
                      .context(fmt::format("cannot read the hub token file {}", token_file->string())));
    }
  }
  if (std::any_of(token.begin(), token.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
    return fail("the hub token is not a single line of printable text");
  if (!token.empty()) settings.token = std::move(token);

  if (auto offline = env("HF_HUB_OFFLINE")) settings.offline = truthy(*offline);
  return HubClient(std::move(settings));
}

Result<fs::path> HubClient::download(const HubFile& f) const {
  if (!valid_repo_piece(f.owner)) return failf("invalid repository owner {}", quote(f.owner));
  if (!valid_repo_piece(f.repo)) return failf("invalid repository name {}", quote(f.repo));
  if (!safe_relative_path(f.file)) return failf("invalid file path {}", quote(f.file));
  if (!safe_relative_path(f.revision)) return failf("invalid revision {}", quote(f.revision));

  const fs::path repo_dir = settings_.cache_dir / fmt::format("models--{}--{}", f.owner, f.repo);
  remove_abandoned_downloads(repo_dir / "blobs");
  auto snapshot_of = [&](std::string_view commit) {
    return repo_dir / "snapshots" / std::string(commit) / f.file;
  };

  if (is_commit_id(f.revision) && something_exists(snapshot_of(f.revision)))
    return snapshot_of(f.revision);

  if (settings_.offline) {
    std::string commit = f.revision;
    if (!is_commit_id(commit)) {
      if (auto ref = read_small_file(repo_dir / "refs" / f.revision)) commit = trim_space(*ref);
    }
    if (is_commit_id(commit) && something_exists(snapshot_of(commit))) return snapshot_of(commit);
    return failf("{} of {}/{} at revision {} is not in the hub cache {}, and HF_HUB_OFFLINE is set",
                 f.file, f.owner, f.repo, f.revision, settings_.cache_dir.string());
  }

  const std::string resolve_url =
      fmt::format("{}/{}/{}/resolve/{}/{}", settings_.endpoint, percent_encode(f.owner, false),
                  percent_encode(f.repo, false), percent_encode(f.revision, false),
                  percent_encode(f.file, true));
  const auto endpoint_origin = url_origin(settings_.endpoint);

  HttpClient client = TRY(HttpClient::create());
  HttpOptions options;
  options.connect_timeout_seconds = 30;
  // Model files are large: bound the silence, not the whole transfer.
  options.stall_timeout_seconds = 30;

  TempBlob body(repo_dir / "blobs");
  BodySink sink = [&](const HttpResponse&, std::string_view piece) { return body.append(piece); };

  std::optional<FileMeta> meta;
  std::string current = resolve_url;
  for (int hop = 0;; ++hop) {
    // Shown in messages instead of a redirect target, whose query may be signed.
    const std::string shown =
        hop == 0 ? resolve_url : fmt::format("the redirect target of {}", resolve_url);
    const bool at_endpoint = endpoint_origin && url_origin(current) == endpoint_origin;
    options.request_headers.clear();
    if (at_endpoint && settings_.token)
      options.request_headers.push_back("Authorization: Bearer " + *settings_.token);

    body.discard();
    auto response = client.get(current, options, sink);
    options.request_headers.clear();
    if (body.error()) return fail(*body.error());
    if (!response) return fail(std::move(response.error()).context(fmt::format("GET {} failed", shown)));

    const long status = response->status;
    const bool redirect = status / 100 == 3 && !response->redirect_url.empty();
    if (!redirect && status / 100 != 2) return failf("{} answered {}", shown, response->status_text());

    if (at_endpoint && !meta && response->header("X-Repo-Commit")) {
      meta = TRY(meta_from(*response));
      // Nothing more to fetch when the snapshot, or the blob under another
      // commit, is already here.
      if (something_exists(snapshot_of(meta->commit)) ||
          something_exists(repo_dir / "blobs" / meta->etag))
        break;
    }
    if (!redirect) break;
    if (hop >= kMaxRedirects) return failf("GET {} failed: too many redirects", resolve_url);
    current = response->redirect_url;
    if (!url_origin(current)) return failf("{} redirects to a URL that is not http or https", shown);
  }
  if (!meta) return failf("{} answered without an X-Repo-Commit header", resolve_url);

  const fs::path blob = repo_dir / "blobs" / meta->etag;
  const fs::path snapshot = snapshot_of(meta->commit);
  if (!something_exists(snapshot)) {
    if (!something_exists(blob)) {
      TRY(check_body(*meta, body.size(), body.digest(), resolve_url));
      TRY(body.publish_as(blob));
    }
    body.discard();
    if (auto made = make_directories(snapshot.parent_path()); !made)
      return fail(std::move(made.error())
                      .context(fmt::format("cannot create {}", snapshot.parent_path().string())));
    std::string target;
    for (size_t i = 0, up = 2 + std::count(f.file.begin(), f.file.end(), '/'); i < up; ++i)
      target += "../";
    target += "blobs/" + meta->etag;
    TRY(publish_symlink(snapshot, target));
  }
  if (f.revision != meta->commit) {
    const fs::path ref = repo_dir / "refs" / f.revision;
    TRY(make_directories(ref.parent_path()));
    TRY(publish_file(ref, meta->commit));
  }
  return snapshot;
}

}  // namespace tavi_voice::download

/*
 * POSIX helpers for the download code: locating the home directory, reading small files, and
 * publishing files and links by creating a uniquely named sibling and renaming it into place.
 * Opens go through open_retrying, which adds close-on-exec and retries on EINTR, and writes go
 * through write_fd, which loops until every byte is out. LockedFile ties a path to a descriptor
 * held under flock; rename_to and remove act on that path while the lock is held, and closing the
 * descriptor releases it.
 */
#include "src/download/local_files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace tavi_voice::download {

namespace fs = std::filesystem;

std::optional<fs::path> home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  // sysconf gives -1 when the system sets no bound, and 16384 bytes is used then.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r can return 0 with found left null when the account has no entry, so both are
  // checked, and an empty pw_dir counts as none.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir)
    return fs::path(found->pw_dir);
  return std::nullopt;
}

fs::path expand_home(const std::string& path) {
  if (path != "~" && !path.starts_with("~/")) return path;
  const auto home = home_directory();
  if (!home) return path;
  std::string expanded = home->string();
  // A home of "/" gives "/x" for "~/x", not "//x".
  while (expanded.ends_with('/')) expanded.pop_back();
  // substr(1) keeps the '/' after the tilde: home "/home/u" and "~/x" give "/home/u/x"; home "/"
  // and "~" leave an empty string, hence the root fallback below.
  expanded += path.substr(1);
  return expanded.empty() ? fs::path("/") : fs::path(expanded);
}

bool something_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<void> make_directories(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // An error is ignored when the directory exists anyway, as when another process created it at
  // the same moment; only a non-directory at the end fails.
  if (ec && !fs::is_directory(dir)) return fail(Error::from_errno(ec.value()));
  if (!fs::is_directory(dir)) return fail(Error::from_errno(ENOTDIR));
  return {};
}

namespace {

int open_retrying(const char* path, int flags, mode_t mode) {
  int fd;
  do fd = ::open(path, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

Result<void> write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::string> read_small_file(const fs::path& path) {
  constexpr size_t limit = 1 << 20;
  int fd = open_retrying(path.c_str(), O_RDONLY, 0);
  if (fd < 0) return fail(Error::from_errno(errno));
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(Error::from_errno(err));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
    // The check follows each append, so a file of exactly 1048576 bytes is accepted and one byte
    // more is refused.
    if (out.size() > limit) {
      ::close(fd);
      return failf("{} is larger than {} bytes", path.string(), limit);
    }
  }
  ::close(fd);
  return out;
}

bool names_file(const fs::path& path, int fd) {
  struct stat held {}, current {};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &current) == 0 &&
         held.st_dev == current.st_dev && held.st_ino == current.st_ino;
}

fs::path temporary_sibling(const fs::path& path) {
  // Each thread seeds its own generator, so concurrent callers share no generator state.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return path.parent_path() /
         fmt::format(".{}.{:016x}.tmp", path.filename().string(), rng());
}

Result<void> publish_file(const fs::path& path, std::string_view contents) {
  for (int attempt = 0;; ++attempt) {
    fs::path temp = temporary_sibling(path);
    // O_EXCL makes the open fail rather than reuse a name that another writer already holds.
    int fd = open_retrying(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
      // A name clash draws a new name; after nine tries in all, the EEXIST is returned.
      if (errno == EEXIST && attempt < 8) continue;
      return fail(Error::from_errno(errno));
    }
    auto written = write_fd(fd, contents);
    // fsync before rename puts the bytes on disk before the final name points at them.
    if (written && ::fsync(fd) != 0) written = fail(Error::from_errno(errno));
    ::close(fd);
    if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = fail(Error::from_errno(errno));
    // On any failure the temporary file is removed; after a successful rename it no longer exists
    // under that name.
    if (!written) ::unlink(temp.c_str());
    return written;
  }
}

Result<void> publish_symlink(const fs::path& link, const fs::path& target) {
  for (int attempt = 0;; ++attempt) {
    fs::path temp = temporary_sibling(link);
    if (::symlink(target.c_str(), temp.c_str()) != 0) {
      if (errno == EEXIST && attempt < 8) continue;
      return fail(Error::from_errno(errno));
    }
    // rename replaces any old link in one step, so readers see either the old target or the new
    // one.
    if (::rename(temp.c_str(), link.c_str()) != 0) {
      int err = errno;
      ::unlink(temp.c_str());
      return fail(Error::from_errno(err));
    }
    return {};
  }
}

Result<LockedFile> LockedFile::open_locked(const fs::path& path) {
  for (;;) {
    int fd = open_retrying(path.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0) return fail(Error::from_errno(errno));
    int rc;
    do rc = ::flock(fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      int err = errno;
      ::close(fd);
      return fail(Error::from_errno(err));
    }
    // The previous holder may have renamed or removed the file while we
    // waited: then our lock guards an orphan, and we start over on the file
    // that is at the path now.
    if (names_file(path, fd)) return LockedFile(path, fd);
    ::close(fd);
  }
}

LockedFile::LockedFile(LockedFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
  if (this != &other) {
    // Closing the old descriptor drops the lock this object held.
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LockedFile::~LockedFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> LockedFile::truncate() {
  // ftruncate leaves the file offset where it was, so lseek returns it to 0 and the next write
  // starts at the beginning instead of past a gap of zeros.
  if (::ftruncate(fd_, 0) != 0) return fail(Error::from_errno(errno));
  if (::lseek(fd_, 0, SEEK_SET) < 0) return fail(Error::from_errno(errno));
  return {};
}

Result<void> LockedFile::write_all(std::string_view bytes) { return write_fd(fd_, bytes); }

Result<void> LockedFile::sync() {
  if (::fsync(fd_) != 0) return fail(Error::from_errno(errno));
  return {};
}

Result<void> LockedFile::rename_to(const fs::path& to) {
  if (::rename(path_.c_str(), to.c_str()) != 0) return fail(Error::from_errno(errno));
  // path_ changes only after success, so a later remove() unlinks the name the file really has.
  path_ = to;
  return {};
}

void LockedFile::remove() { ::unlink(path_.c_str()); }

}  // namespace tavi_voice::download

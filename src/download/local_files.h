// File-system helpers of the download module: the home directory, files
// published by rename, and the lock that lets several processes share one
// partial file safely.
//
// Every function here is safe to call from any thread. A LockedFile belongs to
// the thread that opened it.
//
//   auto partial = TRY(LockedFile::open_locked(dir / "abc.partial"));
//   TRY(partial.truncate());
//   TRY(partial.write_all(bytes));
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tavi_voice::download {

// HOME when set and non-empty, else the account's home directory, else none.
std::optional<std::filesystem::path> home_directory();

// `path` with a leading "~" alone or "~/" replaced by home_directory(), the way
// the hub's own tools read the folders in their variables, so that a value a
// launcher passed unexpanded names the same folder as for them. "~user" and a
// "~" anywhere else are kept as they are, and so is everything when there is
// no home directory.
std::filesystem::path expand_home(const std::string& path);

// Whether anything (a file, a directory, ...) exists at `path`, links followed.
bool something_exists(const std::filesystem::path& path);

// Creates `dir` and its missing parents; succeeds when it already exists.
Result<void> make_directories(const std::filesystem::path& dir);

// Reads a whole file that is expected to be small (a token, a ref).
// REQUIRES: callers pass files they own; files over 1 MiB are refused.
Result<std::string> read_small_file(const std::filesystem::path& path);

// Writes `contents` to a fresh temporary file beside `path` and renames it
// onto `path`, so that readers see the old or the new contents, never a part.
Result<void> publish_file(const std::filesystem::path& path, std::string_view contents);

// Points `link` at `target` (a relative link text), replacing whatever link was
// there, through a temporary link renamed into place.
Result<void> publish_symlink(const std::filesystem::path& link, const std::filesystem::path& target);

// Whether `path` names the file open at `fd` now (it was not renamed,
// removed or replaced since it was opened).
bool names_file(const std::filesystem::path& path, int fd);

// A name beside `path` that no other writer picks: ".<file name>.<random>.tmp".
std::filesystem::path temporary_sibling(const std::filesystem::path& path);

// A file opened for reading and writing and held under an exclusive lock.
// Several processes (or threads) opening the same path take turns: the lock is
// always on the file that is at the path at the time it is granted, so a writer
// never keeps writing into a file that another writer has already renamed or
// removed. The lock is released when the object goes away.
class LockedFile {
 public:
  // Opens (creating it when missing, never truncating) and locks `path`.
  // Blocks while another holder has it.
  static Result<LockedFile> open_locked(const std::filesystem::path& path);

  LockedFile(LockedFile&& other) noexcept;
  LockedFile& operator=(LockedFile&& other) noexcept;
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  ~LockedFile();

  const std::filesystem::path& path() const { return path_; }
  Result<void> truncate();
  Result<void> write_all(std::string_view bytes);
  Result<void> sync();
  // Renames the file onto `to` while still holding the lock.
  Result<void> rename_to(const std::filesystem::path& to);
  // Removes the file from its path while still holding the lock.
  void remove();

 private:
  LockedFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace tavi_voice::download

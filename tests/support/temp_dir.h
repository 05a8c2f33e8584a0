// A fresh folder under the system's temporary folder for one test, removed
// with everything in it (read-only folders included) when the object goes.
//
// Owns the folder; not copyable. One object per test; its methods are const
// and may be called from any thread.
//
//   TempDir dir;
//   write_file(dir.file("w.safetensors"), bytes);
//   fs::create_directories(dir.path() / "home");
#pragma once

#include <filesystem>
#include <string>

namespace tavi_voice::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` inside the folder.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace tavi_voice::test

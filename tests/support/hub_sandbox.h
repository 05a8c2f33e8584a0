// Test isolation for anything that downloads: a temporary home folder and
// hub cache, the hub variables pointed at a FakeHub, and restoration of every
// variable touched when the sandbox goes away. Nothing reaches the real
// ~/.cache or the network.
//
// Environment variables are process-wide: one sandbox at a time per process,
// created and destroyed on the test's main thread.
//
//   HubSandbox box;                       // HOME, HF_HOME, HF_ENDPOINT, ... set
//   box.hub.add_hub_file("o/r", "main", "w.safetensors", bytes);
//   auto p = download::resolve_asset_path("hf://o/r/w.safetensors");
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "tests/support/fake_hub.h"
#include "tests/support/temp_dir.h"

namespace tavi_voice::test {

// Sets or unsets environment variables, and puts back their old values on exit.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

class HubSandbox {
 public:
  HubSandbox();

  // HOME (so the asset cache is home() / ".cache/corvel_tts").
  std::filesystem::path home() const { return dir.path() / "home"; }
  // HF_HOME, and the hub cache below it (HF_HUB_CACHE is unset).
  std::filesystem::path hf_home() const { return dir.path() / "hf_home"; }
  std::filesystem::path hub_cache() const { return hf_home() / "hub"; }
  std::filesystem::path asset_cache() const { return home() / ".cache" / "corvel_tts"; }

  TempDir dir;
  FakeHub hub;  // HF_ENDPOINT points at it
  ScopedEnv env;
};

}  // namespace tavi_voice::test

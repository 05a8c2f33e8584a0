/*
 * Makes environment changes undoable and builds the hub sandbox on them. ScopedEnv records each
 * variable's value, or its absence, the first time it is touched, and its destructor restores it.
 * HubSandbox's constructor creates the home and hub folders and points the variables at them and
 * at the fake hub.
 */
#include "tests/support/hub_sandbox.h"

#include <cstdlib>

namespace tavi_voice::test {

namespace fs = std::filesystem;

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

void ScopedEnv::remember(const std::string& name) {
  // Only the first touch is saved, so repeated set or unset calls still restore the value from
  // before.
  if (saved_.contains(name)) return;
  const char* old = std::getenv(name.c_str());
  saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

// Members exist before the body runs; env is declared last, so it is destroyed first and variables
// are restored before hub and dir go.
HubSandbox::HubSandbox() {
  fs::create_directories(home());
  fs::create_directories(hf_home());
  env.set("HOME", home().string());
  env.set("HF_HOME", hf_home().string());
  env.set("HF_ENDPOINT", hub.url());
  // Unset so that the hub cache falls back below hf_home() and no outside token or offline setting
  // applies.
  env.unset("HF_HUB_CACHE");
  env.unset("HF_TOKEN");
  env.unset("HF_TOKEN_PATH");
  env.unset("HF_HUB_OFFLINE");
  env.unset("XDG_CACHE_HOME");
  // A proxy from the surroundings must not see the loopback requests.
  env.set("NO_PROXY", "127.0.0.1,localhost");
  // Both spellings are set, since either may be read.
  env.set("no_proxy", "127.0.0.1,localhost");
}

}  // namespace tavi_voice::test

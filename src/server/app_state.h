// The service's shared state, as the routes see it.
//
// - `Engine`: the narrow view of the synthesis engine that the routes use.
//   Start-up wraps the loaded model, the voice cache and the default voice
//   in one; tests hand in a fake.
// - `AppState`: built once at start-up and shared (std::shared_ptr) by the
//   server, every handler and every synthesis job until the process ends.
// - `ServerState`: what the router hands to every route: the bearer token
//   and the AppState.
//
// Thread-safety: Engine methods may be called from any thread; sample_rate()
// and voice_names() are pure reads and never block. `latest_job` is a plain
// mutex, never held together with another lock. The generation lock is the
// runner's turn (blocking_jobs.h): a job holds it while the runner's thread
// runs it, and the engine may take its voice-cache lock meanwhile.
//
// Ending: ~AppState cancels the latest synthesis and shuts the runner down
// (joining its thread) before the engine goes. The jobs, their replies and
// the server's sessions all hold the AppState, so an owner that wants it gone
// shuts the runner down first (its waiting jobs hold references too).
//
//   auto app = std::make_shared<AppState>(std::move(engine));
//   auto state = std::make_shared<const ServerState>(ServerState{token, app});
//   std::uint64_t rate = state->app->engine->sample_rate();
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "src/model/synthesis_types.h"
#include "src/server/blocking_jobs.h"
#include "src/server/job_cancel.h"

namespace tavi_voice::server {

class Engine {
 public:
  virtual ~Engine() = default;

  // The output sample rate of the PCM, in samples per second.
  virtual std::uint64_t sample_rate() const = 0;

  // The catalogue of predefined voice names, in its own fixed order.
  virtual const std::vector<std::string>& voice_names() const = 0;

  // The voice state for `request`, from the voice cache or freshly loaded
  // (which may read a file or download a predefined voice: blocking).
  virtual Result<std::shared_ptr<const model::VoiceState>> voice(const model::VoiceRequest& request) = 0;

  // Drops every cached voice-state file whose path equals `path`.
  virtual void remove_imported(std::string_view path) = 0;

  // Speaks `text` with `voice`, handing each block of samples to `on_audio`
  // on the engine's decoder thread. Blocking; stops early once `cancel` is set.
  virtual Result<void> synthesize(const model::VoiceState& voice, std::string_view text,
                                  const model::CancelFlag& cancel,
                                  const model::AudioCallback& on_audio) = 0;
};

struct AppState {
  // Starts the runner's thread (std::system_error when it cannot).
  explicit AppState(std::unique_ptr<Engine> e) : engine(std::move(e)) {}
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Never null; read-only once built (its own locks guard what changes).
  const std::unique_ptr<Engine> engine;

  // How to cancel the most recently registered synthesis job; empty until the
  // first one, never emptied after. The mutex is held only for the swap and
  // the store into the previous job's flag.
  struct LatestJob {
    std::mutex mutex;
    std::optional<JobCancel> job;
  } latest_job;

  // Runs the jobs that block, one at a time under the generation lock: one
  // voice load plus synthesis, or one voice check. Declared last: its thread
  // ends before the rest of the state goes.
  JobRunner runner;
};

struct ServerState {
  // The bearer token exactly as configured; never empty in service. Never
  // logged or shown.
  std::string token;
  std::shared_ptr<AppState> app;
};

}  // namespace tavi_voice::server

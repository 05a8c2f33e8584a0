#include "src/server/voices_check.h"

#include "common/log.h"
#include "src/server/auth.h"
#include "src/server/blocking_jobs.h"
#include "src/server/replies.h"
#include "src/server/request_checks.h"

namespace tavi_voice::server {

namespace {

constexpr std::string_view kTarget = "tavi_voice::server";

class VoiceCheckTurn final : public LockedJob {
 public:
  VoiceCheckTurn(std::shared_ptr<AppState> app, std::string path, Responder respond)
      : app_(std::move(app)), path_(std::move(path)), respond_(std::move(respond)) {}

  bool withdrawn() const override { return respond_.client_gone(); }

  void run() override {
    auto checked = run_voice_check_job(*app_, path_);
    if (!checked) {
      log::warn(kTarget, "imported voice failed to load: {}", checked.error().to_string());
      return respond_(error_response(ErrorCode::BadVoiceFile, "That file isn't a Corvel TTS voice."));
    }
    respond_(json_response(200, json::Value{{"statePath", path_}}));
  }

  void failed(JobFailure failure) override {
    if (failure.kind == JobFailure::Kind::Panicked) return respond_(internal_error(failure.text));
    // Unrun, the check still forgets what was cached for its path, as a run
    // does first: a later synthesis reads the file again rather than speak a
    // voice the file may no longer hold. No loading happens under the voices
    // mutex, so this does not block (nor does it need the generation lock).
    app_->engine->remove_imported(path_);
    // Withdrawn: its client has gone, and nothing is written.
    if (failure.kind == JobFailure::Kind::Withdrawn) return respond_.withdraw();
    // Refused: the runner has logged it.
    respond_(error_response(ErrorCode::Internal, failure.text));
  }

 private:
  std::shared_ptr<AppState> app_;
  std::string path_;
  Responder respond_;
};

}  // namespace

Result<void> run_voice_check_job(AppState& app, const std::string& path) {
  app.engine->remove_imported(path);
  auto voice = app.engine->voice(model::VoiceRequest::Path{path});
  if (!voice) return fail(std::move(voice.error()));
  return {};
}

void handle_voices_check(std::shared_ptr<const ServerState> state, Request request, Responder respond) {
  if (auto refused = check_bearer_token(state->token, request.headers)) return respond(std::move(*refused));
  auto object = parse_json_object(request.body);
  if (!object) return respond(std::move(object.error()));
  auto path = check_voice_path(member(*object, "statePath"));
  if (!path) return respond(std::move(path.error()));

  JobRunner& runner = state->app->runner;
  // A client that leaves while the check waits takes it out of the queue.
  respond.on_client_gone(runner.reviewer());
  runner.submit(std::make_unique<VoiceCheckTurn>(state->app, std::move(*path), std::move(respond)));
}

}  // namespace tavi_voice::server

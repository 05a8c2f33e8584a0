#include "src/server/voices_check.h"

#include <mutex>

#include "common/log.h"
#include "src/server/auth.h"
#include "src/server/blocking_jobs.h"
#include "src/server/log_text.h"
#include "src/server/replies.h"
#include "src/server/request_checks.h"

namespace tavi_voice::server {

namespace {

constexpr std::string_view kTarget = "tavi_voice::server";

}  // namespace

Result<void> run_voice_check_job(AppState& app, const std::string& path) {
  std::lock_guard generation(app.generation_lock);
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

  run_blocking_job<Result<void>>(
      [app = state->app, path = *path] { return run_voice_check_job(*app, path); },
      [respond, path = *path](JobOutcome<Result<void>> outcome) {
        if (!outcome) return respond(internal_error(outcome.error().text));
        if (!*outcome) {
          log::warn(kTarget, "imported voice failed to load: {}", one_line(outcome->error().to_string()));
          return respond(error_response(ErrorCode::BadVoiceFile, "That file isn't a Corvel TTS voice."));
        }
        respond(json_response(200, json::Value{{"statePath", path}}));
      });
}

}  // namespace tavi_voice::server

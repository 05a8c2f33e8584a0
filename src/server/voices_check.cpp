#include "src/server/voices_check.h"

#include "src/server/auth.h"
#include "src/server/replies.h"
#include "src/server/request_checks.h"

namespace tavi_voice::server {

// So far only the checks every POST route shares; the check job is not wired
// in yet.
void handle_voices_check(std::shared_ptr<const ServerState> state, Request request, Responder respond) {
  if (auto refused = check_bearer_token(state->token, request.headers)) return respond(std::move(*refused));
  auto object = parse_json_object(request.body);
  if (!object) return respond(std::move(object.error()));
  auto path = check_voice_path(member(*object, "statePath"));
  if (!path) return respond(std::move(path.error()));
  respond(internal_error("voice checks are not available yet"));
}

}  // namespace tavi_voice::server

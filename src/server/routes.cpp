/*
 * Builds the service's route table and answers the two routes that need no body, health and the
 * not-found fallback, each returning the bearer-token refusal first when there is one. answer_now
 * wraps these synchronous handlers for the router, while the synthesis and voice-check handlers
 * are given the body that was read.
 */
#include "src/server/routes.h"

#include <algorithm>

#include "src/server/auth.h"
#include "src/server/replies.h"
#include "src/server/synthesize.h"
#include "src/server/voices_check.h"

namespace tavi_voice::server {

Reply handle_health(const ServerState& state, const Request& request) {
  if (auto refused = check_bearer_token(state.token, request.headers)) return std::move(*refused);
  const Engine& engine = *state.app->engine;
  std::vector<std::string> names = engine.voice_names();
  // Sorted so that the order of voices in the reply does not depend on the order the engine's
  // catalogue returns.
  std::ranges::sort(names);
  json::Value body = json::Value::object();
  body["sampleRate"] = engine.sample_rate();
  body["status"] = "ready";
  body["voices"] = std::move(names);
  return json_response(200, body);
}

Reply handle_not_found(const ServerState& state, const Request& request) {
  if (auto refused = check_bearer_token(state.token, request.headers)) return std::move(*refused);
  return error_response(ErrorCode::NotFound);
}

Router service_router() {
  Router router;
  router.add("/health", {"GET", "HEAD"}, Body::Ignored, answer_now(handle_health))
      .add("/synthesize", {"POST"}, Body::Read, handle_synthesize)
      .add("/voices/check", {"POST"}, Body::Read, handle_voices_check)
      .fallback(answer_now(handle_not_found));
  return router;
}

}  // namespace tavi_voice::server

// POST /voices/check: whether a voice-state file loads as a voice of the model.
//
//   router.add("/voices/check", {"POST"}, Body::Read, handle_voices_check);
#pragma once

#include "src/server/router.h"

namespace tavi_voice::server {

// The route's handler; the router has read the whole body (within
// MAX_BODY_BYTES) before it runs.
void handle_voices_check(std::shared_ptr<const ServerState> state, Request request, Responder respond);

}  // namespace tavi_voice::server

// POST /synthesize: a text and a voice in, streamed 16-bit PCM out.
//
//   router.add("/synthesize", {"POST"}, Body::Read, handle_synthesize);
#pragma once

#include "src/server/router.h"

namespace tavi_voice::server {

// The route's handler; the router has read the whole body (within
// MAX_BODY_BYTES) before it runs.
void handle_synthesize(std::shared_ptr<const ServerState> state, Request request, Responder respond);

}  // namespace tavi_voice::server

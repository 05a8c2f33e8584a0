// The service's routes: GET/HEAD /health, POST /synthesize, POST
// /voices/check, and the fallback for every other path.
//
// handle_health and handle_not_found take no lock and never block; they read
// only the token, the engine's sample rate and its voice catalogue.
//
//   Router router = service_router();
//   Reply r = handle_health(state, request);  // 200 {"sampleRate":24000,"status":"ready","voices":[...]}
#pragma once

#include "src/server/router.h"

namespace tavi_voice::server {

// 200 {"sampleRate":...,"status":"ready","voices":[...]} with the voice
// catalogue in ascending byte order; 401 without the token.
Reply handle_health(const ServerState& state, const Request& request);

// 404 {"error":"not_found"}; 401 without the token.
Reply handle_not_found(const ServerState& state, const Request& request);

// The service's route table.
Router service_router();

}  // namespace tavi_voice::server

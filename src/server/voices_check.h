// POST /voices/check: whether a voice-state file of the client's loads as a
// voice of the model, leaving it cached for a following synthesis.
//
// The check always reads the file again: under the generation lock (so it
// never overlaps a synthesis) it drops the path's cached entries, then loads
// the file through the voice cache. It never touches the latest-job slot: a
// check neither supersedes nor cancels a synthesis. The handler answers from
// the job's thread once the job has ended, never blocking a worker thread.
//
//   router.add("/voices/check", {"POST"}, Body::Read, handle_voices_check);
#pragma once

#include <string>

#include "common/error.h"
#include "src/server/app_state.h"
#include "src/server/router.h"

namespace tavi_voice::server {

// The route's handler; the router has read the whole body (within
// MAX_BODY_BYTES) before it runs. 200 {"statePath":...}, 422 bad_voice_file
// when the file does not load, 500 internal when the job broke.
void handle_voices_check(std::shared_ptr<const ServerState> state, Request request, Responder respond);

// Loads `path` afresh as a voice, under the generation lock. Blocking.
Result<void> run_voice_check_job(AppState& app, const std::string& path);

}  // namespace tavi_voice::server

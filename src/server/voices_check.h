// POST /voices/check: whether a voice-state file of the client's loads as a
// voice of the model, leaving it cached for a following synthesis.
//
// The check always reads the file again: on the job runner, under the
// generation lock (so it never overlaps a synthesis), it drops the path's
// cached entries, then loads the file through the voice cache. It never
// touches the latest-job slot: a check neither supersedes nor cancels a
// synthesis. While it waits for the lock it holds no thread; when its client
// goes away meanwhile (closes, resets, or ends its input) it is dropped from
// the queue and never loads the file, nor answers: it is withdrawn. A check
// that ends without running (withdrawn, or refused by the runner) still drops
// the path's cached entries, and keeps a synthesis loading the path meanwhile
// from caching what it read, so no later synthesis speaks a voice whose file
// may have changed. The handler answers from the runner's thread once the job has
// ended, never blocking a worker thread.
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
// when the file does not load, 500 internal when the job broke or the runner
// refused it.
void handle_voices_check(std::shared_ptr<const ServerState> state, Request request, Responder respond);

// Loads `path` afresh as a voice. Blocking.
// REQUIRES: the caller holds the generation lock (runs on the job runner).
Result<void> run_voice_check_job(AppState& app, const std::string& path);

}  // namespace tavi_voice::server

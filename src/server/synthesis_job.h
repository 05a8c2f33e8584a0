// The synthesis job behind one POST /synthesize: request supersession, the
// voice, the go signal, and the synthesis into the request's PcmChannel.
//
// A newer job cancels the job before it when it registers; at most one job
// loads a voice and generates at a time (the generation lock). The job tells
// its handler how to answer through the StartSignal: 409 superseded, 500
// voice_failed, or go; after go, only the body's end is left to decide. That
// end carries the outcome: complete when the synthesis succeeded or stopped
// because the job was cancelled, aborted otherwise (an engine error, or an
// exception in the job), so that a failure is never delivered as a whole
// recording.
//
// Ownership: the job owns everything in SynthesisJob; it releases the
// generation lock before it closes the channel, so a listener that sees its
// body end finds the lock free.
// Thread-safety: runs on a blocking-job thread of its own; blocks on the
// locks and inside the synthesis.
//
//   auto [tx, rx] = make_chunk_channel(PCM_CHANNEL_CAPACITY);
//   SynthesisJob job{text, voice, app, std::move(tx), StartSignal(on_start)};
//   run_blocking_job([job = std::move(job)]() mutable { run_synthesis_job(std::move(job)); });
#pragma once

#include <memory>
#include <string>

#include "src/model/synthesis_types.h"
#include "src/server/app_state.h"
#include "src/server/chunk_channel.h"
#include "src/server/start_signal.h"

namespace tavi_voice::server {

struct SynthesisJob {
  std::string text;  // trimmed and cut; never empty
  model::VoiceRequest voice;
  std::shared_ptr<AppState> app;
  ChunkSender pcm;
  StartSignal start;
};

// Runs the job to its end. An exception still unlocks both mutexes, closes
// the start signal unanswered (the handler answers 500) and aborts the body;
// it then leaves the function for the job thread to report.
void run_synthesis_job(SynthesisJob job);

}  // namespace tavi_voice::server

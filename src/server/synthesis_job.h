// The synthesis job behind one POST /synthesize: request supersession, the
// voice, the go signal, and the synthesis into the request's PcmChannel.
//
// "Newer" is the order of registration, which the handler does on the I/O
// side in arrival order, before the job is queued: register_synthesis puts
// the job's cancellation into the latest-job slot and cancels the job before
// it. At most one job loads a voice and generates at a time: the job runs on
// the JobRunner, under the generation lock. A job cancelled while it waits
// for the lock is dropped from the runner's queue and answers 409 superseded
// at once; one cancelled after it took the lock and before its check answers
// 409 too. The job tells its handler how to answer through the StartSignal:
// 409 superseded, 500 voice_failed, or go; after go, only the body's end is
// left to decide. That end carries the outcome: complete when the synthesis
// succeeded or stopped because the job was cancelled, aborted otherwise (an
// engine error, or an exception in the job), so that a failure is never
// delivered as a whole recording.
//
// Ownership: the runner owns the job; the job owns everything in
// SynthesisJob. Its body ends when the runner destroys it, after its turn
// with the generation lock, before the next job starts.
// Thread-safety: register_synthesis and make_synthesis_job run on the
// handler's thread; the job's run() on the runner's thread, where it blocks
// inside the voice load and the synthesis.
//
//   auto [tx, rx] = make_chunk_channel(PCM_CHANNEL_CAPACITY);
//   JobCancel cancel(flag, tx.waker(), app->runner.reviewer());
//   register_synthesis(*app, cancel);
//   app->runner.submit(make_synthesis_job({text, voice, app, std::move(tx), StartSignal(on_start), cancel}));
#pragma once

#include <memory>
#include <string>

#include "src/model/synthesis_types.h"
#include "src/server/app_state.h"
#include "src/server/blocking_jobs.h"
#include "src/server/chunk_channel.h"
#include "src/server/job_cancel.h"
#include "src/server/start_signal.h"

namespace tavi_voice::server {

struct SynthesisJob {
  std::string text;  // trimmed and cut; never empty
  model::VoiceRequest voice;
  std::shared_ptr<AppState> app;
  ChunkSender pcm;
  StartSignal start;
  JobCancel cancel;  // registered as the latest job before the job is queued
};

// Makes `mine` the latest job and cancels the one it replaces (which, if it
// still waits for the generation lock, answers 409 on this thread).
void register_synthesis(AppState& app, const JobCancel& mine);

// The job as the runner runs it. Run, it speaks (or answers 409 when it was
// cancelled before its turn came). An exception in it closes the start
// signal unanswered (the handler answers 500) and aborts the body, and its
// text "task {n} panicked ..." is logged. Refused by the runner, it answers
// 500 internal "task {n} was cancelled".
std::unique_ptr<LockedJob> make_synthesis_job(SynthesisJob job);

}  // namespace tavi_voice::server

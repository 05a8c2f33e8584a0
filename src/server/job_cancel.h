// How a synthesis job is cancelled: its CancelFlag, which the engine reads at
// its checks, together with the waker of the job's PcmChannel sender and the
// review of the job runner's queue.
//
// A job's sink may be waiting for room in a full PcmChannel because its
// listener stopped reading; setting the flag alone would leave it waiting, and
// the job would keep the generation lock from every newer request. cancel()
// therefore sets the flag and then wakes that wait, and anyone waiting on the
// flag itself (std::atomic::wait). A job still waiting for the generation
// lock reads as withdrawn once its flag is set: the review that follows
// drops it from the runner's queue, and it answers 409 at once.
//
// Ownership: a cheap value (a counted flag, a weak waker, a weak reviewer);
// the job, the latest-job slot and the job's sink each hold one. It never
// keeps the channel or the runner alive. Thread-safety: any thread; the flag
// only goes false -> true. cancel() takes the runner's mutex: never call it
// while holding a lock the runner's jobs take.
//
//   JobCancel cancel(std::make_shared<std::atomic<bool>>(false), tx.waker(), app.runner.reviewer());
//   previous.cancel();                 // a newer job registered
//   if (cancel.cancelled()) return;    // read by the job and its sink
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "src/model/synthesis_types.h"
#include "src/server/blocking_jobs.h"
#include "src/server/chunk_channel.h"

namespace tavi_voice::server {

class JobCancel {
 public:
  // REQUIRES: `flag` is not null.
  JobCancel(model::CancelFlag flag, SendWaker waker, JobRunner::Reviewer review = {});

  const model::CancelFlag& flag() const { return flag_; }
  bool cancelled() const { return flag_->load(); }

  // Sets the flag for good, then wakes the job's waiting send and the flag's
  // waiters, and has the runner drop the job if it is still waiting. Setting
  // it again changes nothing.
  void cancel() const;

 private:
  model::CancelFlag flag_;
  SendWaker waker_;
  JobRunner::Reviewer review_;
};

}  // namespace tavi_voice::server

#include "src/server/synthesis_job.h"

#include <mutex>
#include <optional>
#include <utility>

#include "common/log.h"
#include "src/server/pcm_stream_sink.h"
#include "src/server/replies.h"

namespace tavi_voice::server {

namespace {

constexpr std::string_view kTarget = "tavi_voice::server";

class SynthesisTurn final : public LockedJob {
 public:
  explicit SynthesisTurn(SynthesisJob job) : job_(std::move(job)) {}
  SynthesisTurn(const SynthesisTurn&) = delete;
  SynthesisTurn& operator=(const SynthesisTurn&) = delete;

  // The body ends as aborted unless the job declared it complete; so an
  // exception anywhere in the job aborts it. Then the sender goes with the
  // job: a complete body ends there.
  ~SynthesisTurn() override {
    if (!complete_) job_.pcm.abort();
  }

  bool withdrawn() const override { return job_.cancel.cancelled(); }

  void run() override {
    if (job_.cancel.cancelled()) return supersede();

    AppState& app = *job_.app;
    auto voice = app.engine->voice(job_.voice);
    if (!voice) {
      const std::string chain = voice.error().to_string();
      log::warn(kTarget, "voice failed to load: {}", chain);
      job_.start.send(error_response(ErrorCode::VoiceFailed, chain));
      return;
    }

    // Ignored when the handler has gone: the job goes on, and its first audio
    // block finds the listener gone.
    job_.start.send(StartGo{});

    const PcmStreamSink sink(job_.pcm, job_.cancel);
    auto spoken = app.engine->synthesize(**voice, job_.text, job_.cancel.flag(), sink.callback());
    if (!spoken && !job_.cancel.cancelled()) {
      log::warn(kTarget, "speech failed: {}", spoken.error().to_string());
    } else {
      // Success, or stopped because the job was cancelled (superseded, or the
      // listener went away): the audio ends where it ends.
      complete_ = true;
    }
  }

  void failed(JobFailure failure) override {
    switch (failure.kind) {
      case JobFailure::Kind::Withdrawn:
        return supersede();
      case JobFailure::Kind::Refused:
        // The runner has logged the refusal.
        job_.start.send(error_response(ErrorCode::Internal, failure.text));
        return;
      case JobFailure::Kind::Panicked:
        // The start signal closes with the job: the handler answers 500.
        log::error(kTarget, "{}", failure.text);
        return;
    }
  }

 private:
  void supersede() {
    complete_ = true;  // no body was ever streamed
    job_.start.send(error_response(ErrorCode::Superseded));
  }

  SynthesisJob job_;
  bool complete_ = false;
};

}  // namespace

void register_synthesis(AppState& app, const JobCancel& mine) {
  std::optional<JobCancel> previous;
  {
    std::lock_guard lock(app.latest_job.mutex);
    previous = std::exchange(app.latest_job.job, mine);
    if (previous) previous->flag()->store(true);
  }
  // The waits are woken and the runner's queue reviewed outside the slot's
  // mutex: it is never held with another lock.
  if (previous) previous->cancel();
}

std::unique_ptr<LockedJob> make_synthesis_job(SynthesisJob job) {
  return std::make_unique<SynthesisTurn>(std::move(job));
}

}  // namespace tavi_voice::server

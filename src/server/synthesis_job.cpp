#include "src/server/synthesis_job.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "common/log.h"
#include "src/server/job_cancel.h"
#include "src/server/log_text.h"
#include "src/server/pcm_stream_sink.h"
#include "src/server/replies.h"

namespace tavi_voice::server {

namespace {

constexpr std::string_view kTarget = "tavi_voice::server";

// Ends the body as aborted unless the job declares it complete; so an
// exception anywhere in the job aborts it.
class BodyEnd {
 public:
  explicit BodyEnd(ChunkSender pcm) : pcm_(std::move(pcm)) {}
  BodyEnd(const BodyEnd&) = delete;
  BodyEnd& operator=(const BodyEnd&) = delete;
  ~BodyEnd() {
    if (!complete_) pcm_.abort();
  }  // then the sender goes: a complete body ends here

  const ChunkSender& sender() const { return pcm_; }
  void set_complete() { complete_ = true; }

 private:
  ChunkSender pcm_;
  bool complete_ = false;
};

// Puts `mine` into the latest-job slot and cancels the job it replaces.
void register_job(AppState& app, const JobCancel& mine) {
  std::optional<JobCancel> previous;
  {
    std::lock_guard lock(app.latest_job.mutex);
    previous = std::exchange(app.latest_job.job, mine);
    if (previous) previous->flag()->store(true);
  }
  // The waits are woken outside the slot's mutex: it is never held with
  // another lock, and the channel's is one.
  if (previous) previous->cancel();
}

}  // namespace

void run_synthesis_job(SynthesisJob job) {
  // Declared first, so it ends last: the body's end comes after the
  // generation lock is released.
  BodyEnd body(std::move(job.pcm));
  const JobCancel cancel(std::make_shared<std::atomic<bool>>(false), body.sender().waker());
  AppState& app = *job.app;

  register_job(app, cancel);

  std::unique_lock generation(app.generation_lock);
  if (cancel.cancelled()) {
    generation.unlock();
    job.start.send(error_response(ErrorCode::Superseded));
    return;
  }

  auto voice = app.engine->voice(job.voice);
  if (!voice) {
    const std::string chain = voice.error().to_string();
    log::warn(kTarget, "voice failed to load: {}", one_line(chain));
    job.start.send(error_response(ErrorCode::VoiceFailed, chain));
    return;
  }

  // Ignored when the handler has gone: the job goes on, and its first audio
  // block finds the listener gone.
  job.start.send(StartGo{});

  const PcmStreamSink sink(body.sender(), cancel);
  auto spoken = app.engine->synthesize(**voice, job.text, cancel.flag(), sink.callback());
  if (!spoken && !cancel.cancelled()) {
    log::warn(kTarget, "speech failed: {}", one_line(spoken.error().to_string()));
  } else {
    // Success, or stopped because the job was cancelled (superseded, or the
    // listener went away): the audio ends where it ends.
    body.set_complete();
  }
  voice->reset();
  generation.unlock();
}

}  // namespace tavi_voice::server

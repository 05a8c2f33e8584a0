#include "src/server/app_state.h"

namespace tavi_voice::server {

AppState::~AppState() {
  // A synthesis whose listener stopped reading would hold the runner's thread
  // for good: cancelled, it lets go.
  std::optional<JobCancel> latest;
  {
    std::lock_guard lock(latest_job.mutex);
    latest = latest_job.job;
  }
  if (latest) latest->cancel();
  runner.shutdown();
}

}  // namespace tavi_voice::server

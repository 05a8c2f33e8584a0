/*
 * Cancels in a fixed order: it sets the flag, notifies the flag's waiters, wakes the blocked send,
 * and then has the runner review its queue.
 */
#include "src/server/job_cancel.h"

#include "common/error.h"

namespace tavi_voice::server {

JobCancel::JobCancel(model::CancelFlag flag, SendWaker waker, JobRunner::Reviewer review)
    : flag_(std::move(flag)), waker_(std::move(waker)), review_(std::move(review)) {
  ensure(flag_ != nullptr, "a job without a cancel flag");
}

void JobCancel::cancel() const {
  flag_->store(true);
  flag_->notify_all();
  waker_.wake();
  review_();
}

}  // namespace tavi_voice::server

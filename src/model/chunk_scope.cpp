/*
 * Ends a chunk's decoder thread on both paths by closing the sender before joining, so a worker
 * blocked waiting for frames wakes; join turns a missing outcome into the panic error.
 */
#include "src/model/chunk_scope.h"

namespace tavi_voice::model {

Error decoder_panicked_error() { return Error("the decoder panicked"); }

ChunkScope::~ChunkScope() {
  sender_.close();
  if (thread_.joinable()) thread_.join();
}

WorkerOutcome ChunkScope::join() {
  ensure(thread_.joinable(), "join of a chunk scope without a running decoder thread");
  sender_.close();
  thread_.join();
  if (!outcome_) return fail(decoder_panicked_error());
  return std::move(*outcome_);
}

}  // namespace tavi_voice::model

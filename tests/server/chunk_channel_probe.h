// Test helpers that look into a chunk channel from outside: take what it
// holds without waiting, and wait until a send is blocked for room.
#pragma once

#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "src/server/chunk_channel.h"

namespace tavi_voice::server::testing {

// Asks the source for one item and returns it; empty when the channel holds
// nothing yet (the channel answers at once when it holds something).
inline std::optional<StreamItem> take_now(ChunkSource& source) {
  std::optional<StreamItem> got;
  source.next([&](StreamItem item) { got = std::move(item); });
  return got;
}

// Returns once some send on the channel waits for room. The test's own
// timeout bounds it should no send ever block.
inline void wait_until_a_send_waits(const ChunkSender& tx) {
  while (tx.waiting_sends() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace tavi_voice::server::testing

// Test helpers that look into a chunk channel from outside: take what it
// holds without waiting, and wait until a send is blocked for room.
#pragma once

#include <optional>
#include <utility>

#include "src/server/chunk_channel.h"
#include "tests/support/hang_guard.h"

namespace tavi_voice::server::testing {

// Asks the source for one item and returns it; empty when the channel holds
// nothing yet (the channel answers at once when it holds something).
inline std::optional<StreamItem> take_now(ChunkSource& source) {
  std::optional<StreamItem> got;
  source.next([&](StreamItem item) { got = std::move(item); });
  return got;
}

// Returns once some send on the channel waits for room (true), or fails the
// test at the hang guard should none ever block (false).
inline bool wait_until_a_send_waits(const ChunkSender& tx) {
  return test::wait_until([&] { return tx.waiting_sends() > 0; }, "a send waiting for room");
}

}  // namespace tavi_voice::server::testing

#include "src/server/start_signal.h"

#include <utility>

namespace tavi_voice::server {

StartSignal::StartSignal(std::move_only_function<void(StartMessage)> receiver) : receiver_(std::move(receiver)) {}

StartSignal::StartSignal(StartSignal&& other) noexcept : receiver_(std::exchange(other.receiver_, nullptr)) {}

StartSignal::~StartSignal() {
  if (!receiver_) return;
  try {
    send(StartClosed{});
  } catch (...) {
    // A destructor may run while an exception unwinds; the handler's own
    // guard (its responder) still answers the request.
  }
}

void StartSignal::send(StartMessage message) {
  if (!receiver_) return;
  // Emptied first: the receiver (and what it holds) is gone once it has run.
  auto receiver = std::exchange(receiver_, nullptr);
  receiver(std::move(message));
}

}  // namespace tavi_voice::server

// StartSignal: the one-shot message from a synthesis job to its handler,
// either go (answer 200 and stream the audio) or a complete error reply.
//
// The handler does not wait on a thread for it: it hands over what to do
// with the message, and the job's send runs that on the job's thread. A
// signal released without a message (the job ended by an exception) delivers
// Closed, so the handler always answers.
//
// Ownership: the job owns the signal (move-only); the receiver it carries
// (the handler's continuation) lives until the message is delivered.
// Thread-safety: one owner at a time; the receiver runs on the sending thread.
//
//   StartSignal start([respond](StartMessage m) { ... });
//   start.send(StartGo{});          // or start.send(error_response(ErrorCode::Superseded))
//   // ~StartSignal() without a send delivers StartClosed{}
#pragma once

#include <functional>
#include <variant>

#include "src/server/exchange.h"

namespace tavi_voice::server {

struct StartGo {};
struct StartClosed {};
using StartMessage = std::variant<StartGo, Reply, StartClosed>;

class StartSignal {
 public:
  explicit StartSignal(std::move_only_function<void(StartMessage)> receiver);
  StartSignal(StartSignal&& other) noexcept;
  StartSignal& operator=(StartSignal&&) = delete;
  ~StartSignal();

  // Delivers `message` (StartGo or a Reply). Only the first send counts;
  // later ones are dropped.
  void send(StartMessage message);

  bool sent() const { return !receiver_; }

 private:
  std::move_only_function<void(StartMessage)> receiver_;  // empty once used
};

}  // namespace tavi_voice::server

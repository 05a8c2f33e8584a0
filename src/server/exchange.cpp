/*
 * Gives handlers a single-answer responder sharing one ResponderState. An atomic answered flag
 * lets only the first reply or withdrawal reach deliver; the state's destructor, run when the last
 * Responder copy goes, delivers a 500 if nothing answered. A Watch holds the state weakly;
 * releasing it before the answer marks the client gone once and runs the stored callback.
 */
#include "src/server/exchange.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "src/server/replies.h"

namespace tavi_voice::server {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only ASCII letters fold: adding 32 maps 'A'..'Z' onto 'a'..'z'.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// Returns a pointer into `headers`, valid while that vector is unchanged.
const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return &h.value;
  return nullptr;
}

Reply Reply::whole(unsigned status, std::string content_type, std::string body) {
  Reply r;
  r.status = status;
  r.headers.push_back({"content-type", std::move(content_type)});
  r.body = std::move(body);
  return r;
}

Reply Reply::streamed(unsigned status, Headers headers, std::unique_ptr<ChunkSource> source) {
  Reply r;
  r.status = status;
  r.headers = std::move(headers);
  r.stream = std::move(source);
  return r;
}

struct ResponderState {
  explicit ResponderState(Responder::Deliver d) : deliver(std::move(d)) {}
  ~ResponderState() {
    if (!answered.exchange(true)) {
      // A handler dropped its request: a broken invariant, answered like one.
      try {
        // Any exception from deliver is swallowed, since this runs in a destructor.
        deliver(internal_error("the request ended without a reply"));
      } catch (...) {
      }
    }
  }
  std::atomic<bool> answered{false};
  Responder::Deliver deliver;

  std::atomic<bool> gone{false};
  std::mutex gone_mutex;
  std::function<void()> on_gone;
};

Responder::Responder(Deliver deliver) : state_(std::make_shared<State>(std::move(deliver))) {}

void Responder::operator()(Reply reply) const {
  // The exchange lets the first of concurrent calls win; the rest return without delivering.
  if (state_->answered.exchange(true)) return;
  state_->deliver(std::move(reply));
}

void Responder::withdraw() const {
  if (state_->answered.exchange(true)) return;
  state_->deliver(std::nullopt);
}

bool Responder::answered() const { return state_->answered.load(); }

bool Responder::client_gone() const { return state_->gone.load(); }

void Responder::on_client_gone(std::function<void()> f) const {
  {
    std::lock_guard lock(state_->gone_mutex);
    // Checked under the mutex that release takes: either f is stored before release takes it, or
    // gone is already set and f runs here.
    if (!state_->gone.load()) {
      state_->on_gone = std::move(f);
      return;
    }
  }
  f();
}

Responder::Watch Responder::watch() const { return Watch(state_); }

// The watch being overwritten is released first, so its client counts as gone.
Responder::Watch& Responder::Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Responder::Watch::release() {
  // Clearing state_ first makes a second release a no-op.
  auto state = std::exchange(state_, {}).lock();
  if (!state || state->answered.load()) return;
  std::function<void()> on_gone;
  {
    std::lock_guard lock(state->gone_mutex);
    if (state->gone.exchange(true)) return;
    on_gone = std::move(state->on_gone);
  }
  // Run outside the mutex, so on_gone may call on_client_gone without deadlock.
  if (on_gone) on_gone();
}

}  // namespace tavi_voice::server

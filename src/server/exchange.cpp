#include "src/server/exchange.h"

#include <atomic>

#include "src/server/replies.h"

namespace tavi_voice::server {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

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

struct Responder::State {
  explicit State(Deliver d) : deliver(std::move(d)) {}
  ~State() {
    if (!answered.exchange(true)) {
      // A handler dropped its request: a broken invariant, answered like one.
      try {
        deliver(internal_error("the request ended without a reply"));
      } catch (...) {
      }
    }
  }
  std::atomic<bool> answered{false};
  Deliver deliver;
};

Responder::Responder(Deliver deliver) : state_(std::make_shared<State>(std::move(deliver))) {}

void Responder::operator()(Reply reply) const {
  if (state_->answered.exchange(true)) return;
  state_->deliver(std::move(reply));
}

bool Responder::answered() const { return state_->answered.load(); }

}  // namespace tavi_voice::server

// The protocol-neutral request and reply that routes see; HTTP/1.1 and
// HTTP/2 sessions translate their own messages into these.
//
// - `Request`: method, path (the target without its query), headers in
//   arrival order, body (empty for routes that do not read it).
// - `Reply`: a status, headers (names in lower case) and either a whole body
//   or a streamed one. A streamed body is a `ChunkSource`: the session asks it
//   for one chunk at a time, only when the connection can take more, until it
//   reports the end, complete or aborted. Destroying the source (the reply was
//   dropped, the client went away) releases its producer.
// - `Responder`: how a handler answers. Call it once, from any thread; a
//   handler may keep it and answer later (after a job has started, say).
//   The session tells it when the client goes away before the answer (a
//   Responder::Watch released), so a handler whose work waits can give up;
//   such a handler withdraws instead of answering, and nothing is written.
//
// Thread-safety: Request and Reply are plain values owned by one thread at a
// time. Responder copies may be used from any thread.
//
//   Reply r = Reply::whole(200, "text/plain", "hello");
//   respond(std::move(r));
//   if (respond.client_gone()) respond.withdraw();   // instead of an answer
//   const std::string* auth = find_header(request.headers, "authorization");
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavi_voice::server {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// The value of the first header called `name`, compared without regard to
// ASCII case; null when there is none.
const std::string* find_header(const Headers& headers, std::string_view name);

struct Request {
  std::string method;  // as sent: "GET", "HEAD", "POST", ...
  std::string path;    // the target without its query
  Headers headers;
  std::string body;
};

// How a streamed body ended: complete (HTTP/1.1 sends the last chunk, HTTP/2
// ends the stream) or aborted (HTTP/1.1 closes the connection without the last
// chunk, HTTP/2 resets the stream).
enum class StreamEnd { Complete, Aborted };

// One step of a streamed body: a chunk of bytes, or its end.
using StreamItem = std::variant<std::string, StreamEnd>;

class ChunkSource {
 public:
  virtual ~ChunkSource() = default;

  // Asks for the next item; `ready` is called exactly once with it, from any
  // thread, possibly before `next` returns; never after the source is
  // destroyed. An empty chunk may be given and is skipped.
  // REQUIRES: no earlier `ready` is still outstanding.
  virtual void next(std::function<void(StreamItem)> ready) = 0;
};

struct Reply {
  unsigned status = 200;
  Headers headers;
  std::string body;                     // a whole reply's body
  std::unique_ptr<ChunkSource> stream;  // set: the body is streamed instead

  static Reply whole(unsigned status, std::string content_type, std::string body);
  static Reply streamed(unsigned status, Headers headers, std::unique_ptr<ChunkSource> source);
};

struct ResponderState;

class Responder {
 public:
  // Given the reply, or nothing when the handler withdrew: the session then
  // ends the exchange without a reply (HTTP/1.x closes the connection, HTTP/2
  // resets the stream if it is still open).
  using Deliver = std::function<void(std::optional<Reply>)>;

  // `deliver` hands the reply to the session; it is called exactly once. When
  // every copy of the responder is gone without an answer (a handler lost
  // it), the request is answered 500.
  explicit Responder(Deliver deliver);

  // The first call answers the request; later calls (and withdrawals) are
  // dropped.
  void operator()(Reply reply) const;

  // Ends the exchange without a reply, for a client that has gone (whose
  // reply nobody would read). Counts as the answer: later calls are dropped.
  void withdraw() const;

  // Whether the exchange has ended: answered or withdrawn.
  bool answered() const;

  // Whether the client went away before the request was answered (its
  // session said so through a Watch).
  bool client_gone() const;

  // Runs `f` once the client has gone without an answer, at once if it
  // already has; on the session's thread, so `f` must not block. Replaces an
  // earlier one.
  void on_client_gone(std::function<void()> f) const;

  // What a session keeps of an exchange that a handler has: released (or
  // destroyed) before the answer, because the stream was reset or the
  // connection closed, it tells the responder that its client has gone. It
  // holds the responder weakly. Move-only.
  class Watch {
   public:
    Watch() = default;
    Watch(Watch&& other) noexcept = default;
    Watch& operator=(Watch&& other) noexcept;
    ~Watch() { release(); }

    // The client has gone; a no-op once the request is answered.
    void release();

   private:
    friend class Responder;
    explicit Watch(std::weak_ptr<struct ResponderState> state) : state_(std::move(state)) {}
    std::weak_ptr<struct ResponderState> state_;
  };
  Watch watch() const;

 private:
  using State = ResponderState;
  std::shared_ptr<State> state_;
};

}  // namespace tavi_voice::server

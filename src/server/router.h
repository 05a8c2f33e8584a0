// The route table: exact paths, their methods, whether the route reads the
// request body, and a fallback for every other path.
//
// The session asks match() as soon as a request's head has arrived: another
// method on a known path is refused with 405 before anything else; a route
// that reads the body gets it (within MAX_BODY_BYTES) before its handler runs.
//
// Ownership: built once, then shared read-only by every connection.
// Thread-safety: const methods may be called from any thread.
//
//   Router router;
//   router.add("/health", {"GET", "HEAD"}, Body::Ignored, answer_now(handle_health))
//         .fallback(answer_now(handle_not_found));
//   auto match = router.match("POST", "/health");  // match.handler == nullptr, match.allow == "GET, HEAD"
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/server/app_state.h"
#include "src/server/exchange.h"

namespace tavi_voice::server {

// A route's handler. It answers through `respond`, now or later from any
// thread; it must not block a worker thread. An exception it throws answers
// 500 (see dispatch).
using Handler = std::function<void(std::shared_ptr<const ServerState> state, Request request, Responder respond)>;

// A handler that answers at once with what `fn` returns.
Handler answer_now(std::function<Reply(const ServerState&, const Request&)> fn);

enum class Body { Ignored, Read };

class Router {
 public:
  // A router whose fallback answers 404 {"error":"not_found"} to everything.
  Router();

  // Serves the exact, case-sensitive `path` for `methods` (case-sensitive
  // method names). A HEAD request is answered without the reply's body.
  Router& add(std::string path, std::vector<std::string> methods, Body body, Handler handler);

  // Serves every path that no route names, for any method, without its body.
  Router& fallback(Handler handler);

  struct Match {
    const Handler* handler = nullptr;  // null: refuse with 405
    Body body = Body::Ignored;
    std::string allow;  // the path's methods, for the 405's Allow header
  };
  Match match(std::string_view method, std::string_view path) const;

 private:
  struct Route {
    std::string path;
    std::vector<std::string> methods;
    Body body;
    Handler handler;
  };
  std::vector<Route> routes_;
  Handler fallback_;
};

// Runs `handler`; an exception escaping it answers 500 "internal" with its
// text (unless the handler had already answered).
void dispatch(const Handler& handler, std::shared_ptr<const ServerState> state, Request request,
              Responder respond);

// The reply to `request` refused by `match` (405), or nothing.
std::optional<Reply> refusal(const Router::Match& match);

}  // namespace tavi_voice::server

/*
 * Routes are searched in insertion order by exact path. The first route whose path matches
 * decides, either with its handler or with a 405 listing its methods. Unmatched paths get the
 * fallback. dispatch wraps any handler so that an exception escaping it still answers once.
 */
#include "src/server/router.h"

#include <exception>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "src/server/replies.h"

namespace tavi_voice::server {

Handler answer_now(std::function<Reply(const ServerState&, const Request&)> fn) {
  // fn receives *state, so the state passed in must not be null.
  return [fn = std::move(fn)](std::shared_ptr<const ServerState> state, Request request, Responder respond) {
    respond(fn(*state, request));
  };
}

Router::Router()
    : fallback_(answer_now([](const ServerState&, const Request&) { return error_response(ErrorCode::NotFound); })) {}

Router& Router::add(std::string path, std::vector<std::string> methods, Body body, Handler handler) {
  routes_.push_back({std::move(path), std::move(methods), body, std::move(handler)});
  return *this;
}

Router& Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
  return *this;
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  for (const auto& route : routes_) {
    if (route.path != path) continue;
    for (const auto& m : route.methods)
      if (m == method) return {&route.handler, route.body, {}};
    // A known path with another method ends the search here, so a later route with the same path
    // is never consulted. Example: methods {GET, HEAD} give the allow value "GET, HEAD".
    return {nullptr, Body::Ignored, fmt::format("{}", fmt::join(route.methods, ", "))};
  }
  return {&fallback_, Body::Ignored, {}};
}

std::optional<Reply> refusal(const Router::Match& match) {
  if (match.handler != nullptr) return std::nullopt;
  return method_not_allowed(match.allow);
}

void dispatch(const Handler& handler, std::shared_ptr<const ServerState> state, Request request,
              Responder respond) {
  try {
    handler(std::move(state), std::move(request), respond);
  } catch (const std::exception& e) {
    if (!respond.answered()) respond(internal_error(e.what()));
  } catch (...) {
    if (!respond.answered()) respond(internal_error("a handler failed"));
  }
}

}  // namespace tavi_voice::server

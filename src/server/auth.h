// Bearer authentication of a request.
//
// The token is compared in constant time for a given length and never appears
// in a log line or a reply. Pure; safe from any thread.
//
//   if (auto refused = check_bearer_token(state.token, request.headers))
//     return respond(std::move(*refused));
#pragma once

#include <optional>
#include <string_view>

#include "src/server/exchange.h"

namespace tavi_voice::server {

// Nothing when the first Authorization header is exactly "Bearer " followed by
// `token` (case-sensitive, no blanks trimmed or allowed); otherwise the 401
// {"error":"unauthorized"} reply. An empty `token` refuses every request.
std::optional<Reply> check_bearer_token(std::string_view token, const Headers& headers);

}  // namespace tavi_voice::server

// Every reply the service builds itself, in one place: the JSON error replies
// with their fixed table of codes and statuses, the JSON reply, and the
// framework's own plain-text refusals (which come before authentication).
//
// Pure functions; safe from any thread. internal_error also logs.
//
//   return error_response(ErrorCode::BadRequest, "empty text");
//   return json_response(200, json::Value{{"statePath", path}});
//   return internal_error("the voice stopped before speaking");
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "src/server/exchange.h"

namespace tavi_voice::server {

// The service's error codes; each has one fixed status.
enum class ErrorCode {
  BadRequest,    // 400 "bad_request"
  Unauthorized,  // 401 "unauthorized", no message
  NotFound,      // 404 "not_found", no message
  Superseded,    // 409 "superseded", no message
  BadVoiceFile,  // 422 "bad_voice_file"
  VoiceFailed,   // 500 "voice_failed"
  Internal,      // 500 "internal"
};

unsigned status_of(ErrorCode code);
std::string_view name_of(ErrorCode code);

// {"error":<code>} or {"error":<code>,"message":<message>} with the code's
// status, as application/json.
Reply error_response(ErrorCode code, std::optional<std::string> message = std::nullopt);

// `value` as compact JSON (object keys in byte order), as application/json.
Reply json_response(unsigned status, const json::Value& value);

// Logs "request failed: <text>" at error level and answers 500 "internal"
// with `text` as the message.
Reply internal_error(std::string_view text);

// 413 "Failed to buffer the request body: length limit exceeded", plain text.
Reply body_too_large();

// 400 "Failed to buffer the request body: <why>", plain text.
Reply unreadable_body(std::string_view why);

// 405 with `Allow: <allow>` and an empty body.
Reply method_not_allowed(std::string allow);

}  // namespace tavi_voice::server

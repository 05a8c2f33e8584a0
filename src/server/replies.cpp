/*
 * Builds every reply from a few helpers. Error codes resolve through a linear search of one
 * constant table, which gives both the status and the name. JSON replies serialize a json::Value,
 * and the plain-text refusals share one content type. Only internal_error has a side effect, its
 * log line.
 */
#include "src/server/replies.h"

#include "common/log.h"

namespace tavi_voice::server {

namespace {

constexpr std::string_view kTarget = "tavi_voice::server";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

struct CodeRow {
  ErrorCode code;
  unsigned status;
  std::string_view name;
};

// Every ErrorCode needs a row here; a code without one reaches the panic in row_of when its reply
// is built.
constexpr CodeRow kCodes[] = {
    {ErrorCode::BadRequest, 400, "bad_request"},   {ErrorCode::Unauthorized, 401, "unauthorized"},
    {ErrorCode::NotFound, 404, "not_found"},       {ErrorCode::Superseded, 409, "superseded"},
    {ErrorCode::BadVoiceFile, 422, "bad_voice_file"}, {ErrorCode::VoiceFailed, 500, "voice_failed"},
    {ErrorCode::Internal, 500, "internal"},
};

const CodeRow& row_of(ErrorCode code) {
  for (const auto& row : kCodes)
    if (row.code == code) return row;
  panic("an error code without a row");
}

Reply plain_text(unsigned status, std::string body) {
  return Reply::whole(status, std::string(kPlainText), std::move(body));
}

}  // namespace

unsigned status_of(ErrorCode code) { return row_of(code).status; }
std::string_view name_of(ErrorCode code) { return row_of(code).name; }

// Example: error_response(ErrorCode::NotFound) gives status 404 with the body
// {"error":"not_found"}; a message adds a second member.
Reply error_response(ErrorCode code, std::optional<std::string> message) {
  json::Value body = json::Value::object();
  body["error"] = std::string(name_of(code));
  if (message) body["message"] = std::move(*message);
  return json_response(status_of(code), body);
}

Reply json_response(unsigned status, const json::Value& value) {
  return Reply::whole(status, "application/json", json::write(value));
}

Reply internal_error(std::string_view text) {
  log::error(kTarget, "request failed: {}", text);
  return error_response(ErrorCode::Internal, std::string(text));
}

Reply body_too_large() {
  return plain_text(413, "Failed to buffer the request body: length limit exceeded");
}

Reply unreadable_body(std::string_view why) {
  return plain_text(400, "Failed to buffer the request body: " + std::string(why));
}

// Only the status and the allow header are set; Reply's other fields keep their defaults.
Reply method_not_allowed(std::string allow) {
  Reply r;
  r.status = 405;
  r.headers.push_back({"allow", std::move(allow)});
  return r;
}

}  // namespace tavi_voice::server

// Checks of a request's contents that answer a 400 reply on failure: the body
// as one JSON object, and a voice-state path given in it.
//
// Pure apart from check_voice_path's look at the file system; safe from any
// thread.
//
//   auto object = parse_json_object(request.body);
//   if (!object) return respond(std::move(object.error()));
//   auto path = check_voice_path(member(*object, "voicePath"));
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/json.h"
#include "src/server/exchange.h"

namespace tavi_voice::server {

// The body as a JSON object, or 400 "bad_request" with "bad length" (empty or
// over MAX_BODY_BYTES), the reader's message with its line and column, or
// "expected an object".
std::expected<json::Object, Reply> parse_json_object(std::string_view body);

// The member `key` of `object`; null when it is absent.
const json::Value* member(const json::Object& object, std::string_view key);

// The path of an existing regular file (links followed) named by `value`, a
// JSON string ending in ".safetensors" (compared as bytes). Otherwise 400
// "bad_request": "expected a .safetensors path" when `value` is null (absent),
// not such a string; "unknown voice file" when the file system has no regular
// file there (a NUL in the string counts as none).
std::expected<std::string, Reply> check_voice_path(const json::Value* value);

}  // namespace tavi_voice::server

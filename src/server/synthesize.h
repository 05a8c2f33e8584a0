// POST /synthesize: a text and a voice in, streamed 16-bit PCM out.
//
// The handler checks the request (token, JSON object, text, voice),
// registers the synthesis as the latest (arrival order decides which request
// is newer), queues its job on the job runner and answers when the job's start
// signal arrives: the job's error reply, or 200 with the PcmChannel as the
// body ("content-type: application/octet-stream", "x-sample-rate"). It never
// blocks a worker thread.
//
// The request's text: a string as it is; absent or null the empty text; any
// other value its compact JSON text (42 -> "42", [1, 2] -> "[1,2]"); trimmed
// of Unicode white space and cut to its first MAX_TEXT_CHARS characters. The
// voice: "voicePath" when present and not null (checked; "voice" is then not
// looked at), else "voice" when it is a non-empty string (a catalogue name,
// byte for byte), else the default voice.
//
//   router.add("/synthesize", {"POST"}, Body::Read, handle_synthesize);
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "common/json.h"
#include "src/model/synthesis_types.h"
#include "src/server/router.h"

namespace tavi_voice::server {

// Characters (Unicode scalar values) of a request's text that are spoken.
inline constexpr std::size_t MAX_TEXT_CHARS = 4000;

// The route's handler; the router has read the whole body (within
// MAX_BODY_BYTES) before it runs.
void handle_synthesize(std::shared_ptr<const ServerState> state, Request request, Responder respond);

// The text to speak, or 400 "empty text".
std::expected<std::string, Reply> synthesis_text(const json::Object& request);

// The voice asked for, or the 400 reply of check_voice_path or
// "unknown voice '<name>'" (`catalogue`: the predefined names).
std::expected<model::VoiceRequest, Reply> synthesis_voice(const json::Object& request,
                                                          const std::vector<std::string>& catalogue);

}  // namespace tavi_voice::server

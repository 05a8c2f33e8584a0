/*
 * Turns a POST /synthesize body into a queued synthesis job and answers through that job's start
 * signal. The text and the voice are derived first, and any failure is replied to at once. Then a
 * chunk channel is made: its reading end is captured by the signal's receiver, and its writing end
 * and the cancellation go to the job. The handler returns after submit, and the reply is sent
 * whenever the job fires its start signal.
 */
#include "src/server/synthesize.h"

#include <algorithm>
#include <atomic>

#include "common/utf8.h"
#include "src/server/auth.h"
#include "src/server/blocking_jobs.h"
#include "src/server/pcm_stream_sink.h"
#include "src/server/replies.h"
#include "src/server/request_checks.h"
#include "src/server/synthesis_job.h"
#include "src/text/white_space.h"

namespace tavi_voice::server {

std::expected<std::string, Reply> synthesis_text(const json::Object& request) {
  std::string whole;
  if (const json::Value* text = member(request, "text"); text != nullptr && !text->is_null()) {
    whole = text->is_string() ? text->get<std::string>() : json::write(*text);
  }
  // Trimming comes before the cut, so leading blanks never use up the MAX_TEXT_CHARS budget; a
  // text of only white space ends up empty and gets a 400.
  std::string spoken(utf8::first_chars(text::trim_white_space(whole), MAX_TEXT_CHARS));
  if (spoken.empty()) return std::unexpected(error_response(ErrorCode::BadRequest, "empty text"));
  return spoken;
}

std::expected<model::VoiceRequest, Reply> synthesis_voice(const json::Object& request,
                                                          const std::vector<std::string>& catalogue) {
  if (const json::Value* path = member(request, "voicePath"); path != nullptr && !path->is_null()) {
    auto checked = check_voice_path(path);
    // check_voice_path's own 400 reply is passed through unchanged.
    if (!checked) return std::unexpected(std::move(checked.error()));
    return model::VoiceRequest::Path{std::move(*checked)};
  }
  const json::Value* voice = member(request, "voice");
  if (voice == nullptr || !voice->is_string()) return model::VoiceRequest::Default{};
  const auto& name = voice->get_ref<const std::string&>();
  // An empty name selects the default voice instead of failing as an unknown one.
  if (name.empty()) return model::VoiceRequest::Default{};
  if (std::ranges::find(catalogue, name) == catalogue.end())
    return std::unexpected(error_response(ErrorCode::BadRequest, "unknown voice '" + name + "'"));
  return model::VoiceRequest::Named{name};
}

void handle_synthesize(std::shared_ptr<const ServerState> state, Request request, Responder respond) {
  if (auto refused = check_bearer_token(state->token, request.headers)) return respond(std::move(*refused));
  auto object = parse_json_object(request.body);
  if (!object) return respond(std::move(object.error()));
  // The text is checked before the voice: a blank text with a bad voice is
  // "empty text".
  auto text = synthesis_text(*object);
  if (!text) return respond(std::move(text.error()));
  auto voice = synthesis_voice(*object, state->app->engine->voice_names());
  if (!voice) return respond(std::move(voice.error()));

  std::shared_ptr<AppState> app = state->app;
  // Read here because app is moved into the job below.
  const std::string sample_rate = std::to_string(app->engine->sample_rate());
  // pcm is the job's writing end; body becomes the streamed response body only on StartGo, and is
  // dropped along with the receiver otherwise.
  auto [pcm, body] = make_chunk_channel(PCM_CHANNEL_CAPACITY);
  StartSignal start([respond, sample_rate, body = std::move(body)](StartMessage message) mutable {
    if (std::holds_alternative<StartGo>(message)) {
      respond(Reply::streamed(200, {{"content-type", "application/octet-stream"}, {"x-sample-rate", sample_rate}},
                              std::move(body)));
    } else if (auto* reply = std::get_if<Reply>(&message)) {
      respond(std::move(*reply));
    } else {
      // StartClosed means the signal was destroyed unsent, for example when the job threw before
      // deciding, so the request still gets a 500.
      respond(internal_error("the voice stopped before speaking"));
    }
  });
  // Newer is decided here, in arrival order: the job is registered before it
  // is queued.
  JobCancel cancel(std::make_shared<std::atomic<bool>>(false), pcm.waker(), app->runner.reviewer());
  // Registering cancels the previous latest job, which may answer its own request with 409 from
  // within this call.
  register_synthesis(*app, cancel);
  JobRunner& runner = app->runner;
  // The job takes ownership of pcm, start and cancel here; the handler keeps none of them.
  runner.submit(make_synthesis_job(
      {std::move(*text), std::move(*voice), std::move(app), std::move(pcm), std::move(start), std::move(cancel)}));
}

}  // namespace tavi_voice::server

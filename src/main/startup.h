// The service process from start to end: what main runs.
//
// In order: descriptors 0-2 and SIGPIPE, the logger, the environment (no
// token: exit 2), the compute thread cap, "loading Corvel TTS (...)", the
// default voice check, the language's configuration, the model, the shared
// state, the warm-up (under "warming up"), the listener on 127.0.0.1, the
// ready line, "listening on 127.0.0.1:<port>", the standard-input watchdog,
// and the HTTP server until it fails or the watchdog ends the process.
//
// Exit codes: EXIT_STOPPED (the watchdog saw the end of standard input, or
// the server finished), EXIT_FAILED (a step failed; its error chain is
// logged), EXIT_NO_TOKEN, EXIT_PANICKED (an exception on the main thread; a
// report is logged).
//
// Main thread only.
//
//   int main() { return tavi_voice::main::run_service(); }
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "src/main/environment.h"
#include "src/server/app_state.h"

namespace tavi_voice::main {

inline constexpr int EXIT_STOPPED = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_NO_TOKEN = 2;
inline constexpr int EXIT_PANICKED = 101;

// The target of start-up's log lines and of the fatal error.
inline constexpr std::string_view LOG_TARGET = "tavi_voice";

// What the model speaks once before the service announces itself.
inline constexpr std::string_view WARMUP_TEXT = "Ready.";

// Fails with "unknown default voice \"<name>\"" (the name quoted) unless
// `name` is a predefined voice, byte for byte.
Result<void> check_default_voice(std::string_view name);

// The language's checked configuration (with start-up's choice of weights)
// and the model loaded from it with the service's generation settings (no
// temperature, noise clamp or EOS threshold of its own; 1 decode step),
// wrapped as the routes' engine. Errors pass through unchanged.
Result<std::unique_ptr<server::Engine>> load_engine(std::string_view language, std::string default_voice);

// Loads the default voice into the engine's cache and speaks WARMUP_TEXT
// with it, discarding the audio. Failures carry the context "warming up".
Result<void> warm_up(server::Engine& engine);

// Everything after the environment and the thread cap, up to the end of
// serving: returns when serving ends, or with the error of the step that
// failed.
Result<void> start_and_serve(const Settings& settings);

// The whole process; returns its exit code.
int run_service();

}  // namespace tavi_voice::main

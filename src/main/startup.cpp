/*
 * run_service prepares descriptors and SIGPIPE, installs the logger, reads the settings and caps
 * compute threads, then hands over to start_and_serve. start_and_serve checks the default voice,
 * loads and warms the engine, raises the open-files limit, listens, writes the ready line, starts
 * the watchdog and serves. Each failing step returns its error at once through TRY, and
 * run_service turns the outcome into an exit code. Every return path goes through finish, and an
 * exception on the main thread becomes a panic report and EXIT_PANICKED.
 */
#include "src/main/startup.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <span>
#include <string>

#include "common/log.h"
#include "common/quoted.h"
#include "src/config/language_configs.h"
#include "src/main/listener.h"
#include "src/main/model_engine.h"
#include "src/main/process_setup.h"
#include "src/main/ready_line.h"
#include "src/main/stdin_watchdog.h"
#include "src/main/thread_cap.h"
#include "src/model/tts_model.h"
#include "src/model/voice_catalog.h"
#include "src/server/server.h"

namespace tavi_voice::main {
namespace {

// The last word of a main thread that threw: through the logger when there is
// one, so that a stalled standard error cannot hold the exit; else directly.
void report_panic(std::string_view what) {
  const std::string report = fmt::format("the main thread panicked: {}", what);
  // When error lines are filtered out, the report still reaches standard error through one raw
  // write, folded onto one line; the count that write gives is discarded.
  if (log::enabled(log::Level::Error, LOG_TARGET)) {
    log::error(LOG_TARGET, "{}", report);
  } else {
    const std::string line = "[tts] " + log::one_line(report) + "\n";
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  }
}

// Flushes buffered standard output, which holds the ready line, and the queued log lines before
// the code is returned; the log flush is bounded by EXIT_LOG_FLUSH.
int finish(int code) {
  std::fflush(stdout);
  log::flush(EXIT_LOG_FLUSH);
  return code;
}

}  // namespace

Result<void> check_default_voice(std::string_view name) {
  if (!model::is_predefined_voice(name)) return failf("unknown default voice {}", quote(name));
  return {};
}

Result<std::unique_ptr<server::Engine>> load_engine(std::string_view language, std::string default_voice) {
  auto selected = TRY(config::Config::for_language(language));
  config::use_weights_without_voice_cloning(selected.config);
  model::GenerationParams params;
  params.temperature = std::nullopt;
  params.noise_clamp = std::nullopt;
  params.eos_threshold = std::nullopt;
  params.decode_steps = 1;
  auto model = TRY(model::TTSModel::load(std::move(selected.config), std::move(selected.origin), params));
  return std::make_unique<ModelEngine>(std::move(model), std::move(default_voice));
}

Result<void> warm_up(server::Engine& engine) {
  auto voice = TRY_CTX(engine.voice(model::VoiceRequest::Default{}), "warming up");
  // No one ever sets this flag, so the warm-up always runs to its end; the callback accepts every
  // block and drops it.
  const auto never_cancelled = std::make_shared<std::atomic<bool>>(false);
  const model::AudioCallback discard = [](std::span<const float>) -> Result<void> { return {}; };
  TRY_CTX(engine.synthesize(*voice, WARMUP_TEXT, never_cancelled, discard), "warming up");
  return {};
}

Result<void> start_and_serve(const Settings& settings) {
  log::info(LOG_TARGET, "loading Corvel TTS ({}, voice {})", settings.language, settings.default_voice);
  TRY(check_default_voice(settings.default_voice));
  auto engine = TRY(load_engine(settings.language, settings.default_voice));
  auto app = std::make_shared<server::AppState>(std::move(engine));
  // The warm-up runs before the listener exists, so the host gets no port until the model has
  // synthesized once.
  TRY(warm_up(*app->engine));

  // Before the first connection: each is a descriptor.
  if (auto raised = raise_open_files_limit(); !raised) {
    log::warn(LOG_TARGET, "{}", raised.error().to_string());
  } else if (raised->after != raised->before) {
    log::info(LOG_TARGET, "raised the open-files limit from {} to {}", raised->before, raised->after);
  }
  Listener listener = TRY(listen_on_loopback());
  // The ready line comes after listen_on_loopback, so the port is already bound when the host
  // reads it. A failed write ends start-up, and run_service then exits with EXIT_FAILED.
  TRY(write_ready_line(stdout, listener.port(), app->engine->sample_rate()));
  log::info(LOG_TARGET, "listening on {}:{}", LISTEN_HOST, listener.port());
  // Until this point standard input is not watched, so input that ends earlier does not cut
  // start-up short. From here on the watchdog can end the process with code 0 at any moment.
  start_stdin_watchdog();

  auto state = std::make_shared<const server::ServerState>(server::ServerState{settings.token, app});
  return server::run_server(listener.release(), std::move(state));
}

int run_service() {
  reserve_standard_fds();
  ignore_sigpipe();
  try {
    log::install(std::make_shared<log::ServiceLogger>());
    const auto settings = read_settings();
    // Without a token nothing heavy loads; the process exits with its own code, EXIT_NO_TOKEN.
    if (!settings) {
      log::error(LOG_TARGET, "TAVI_TTS_TOKEN is required");
      return finish(EXIT_NO_TOKEN);
    }
    cap_compute_threads(logical_processors());
    if (auto served = start_and_serve(*settings); !served) {
      log::error(LOG_TARGET, "{}", served.error().to_string());
      return finish(EXIT_FAILED);
    }
    return finish(EXIT_STOPPED);
  } catch (const std::exception& e) {
    report_panic(e.what());
  } catch (...) {
    report_panic("an exception of unknown type");
  }
  return finish(EXIT_PANICKED);
}

}  // namespace tavi_voice::main

// corvel_synthesis_bench: whole synthesis at each embedded language's
// geometry, from fabricated weights with the end of speech pinned off, for a
// short and a 4000-character text at 1 and 4 compute threads, with the
// weights held as f32 and as F16 (the same values, rounded to F16): the time
// to the first PCM block, the real-time factor and the peak resident memory,
// against the targets.
//
// Each measurement runs in a child process of its own (this program started
// again with --measure), one after the other, so that the peak memory of one
// is not that of another and they never compete for the processors.
//
//   corvel_synthesis_bench [--language=NAME] [--weights=f32|f16] [--repetitions=N]
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "bench/synthesis/measure.h"

namespace corvel_synthesis_bench {
namespace {

using tavi_voice::Result;

constexpr const char* LANGUAGES[] = {"english_18m_2026-10", "english"};
constexpr int THREADS[] = {1, 4};
constexpr TextKind TEXTS[] = {TextKind::short_text, TextKind::long_text};
constexpr bool F16_WEIGHTS[] = {false, true};

const char* text_name(TextKind kind) { return kind == TextKind::short_text ? "short" : "long"; }
const char* weights_name(bool f16) { return f16 ? "f16" : "f32"; }

struct Targets {
  std::optional<double> first_block_ms;
  std::optional<double> times_real_time;
  std::optional<double> peak_mib;
};

// The targets on an idle machine, with a cached voice.
Targets targets(std::string_view language, int threads, TextKind text) {
  Targets t;
  if (language == "english_18m_2026-10") {
    t.first_block_ms = text == TextKind::short_text ? 30.0 : 60.0;
    t.times_real_time = threads == 1 ? 20.0 : 40.0;
    t.peak_mib = 150.0 * 1e6 / (1024.0 * 1024.0);  // 150 MB
  } else if (language == "english") {
    if (text == TextKind::short_text) t.first_block_ms = 80.0;
    if (threads == 4) t.times_real_time = 5.0;
  }
  return t;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return in ? fmt::format("{} {} {}", a, b, c) : std::string("unknown");
}

// Runs this program again with --measure and reads its one output line.
Result<Measurement> measure_in_child(const MeasureSpec& spec) {
  int fds[2];
  if (::pipe(fds) != 0) return tavi_voice::failf("pipe failed (errno {})", errno);
  const std::string threads = std::to_string(spec.threads);
  const std::string reps = std::to_string(spec.repetitions);
  const pid_t pid = ::fork();
  if (pid < 0) return tavi_voice::failf("fork failed (errno {})", errno);
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    const char* argv[] = {"corvel_synthesis_bench", "--measure", spec.language.c_str(),
                          threads.c_str(), text_name(spec.text), reps.c_str(),
                          weights_name(spec.f16_weights), nullptr};
    ::execv("/proc/self/exe", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string output;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return tavi_voice::failf("the measurement of {} at {} threads ({} text, {} weights) failed",
                             spec.language, spec.threads, text_name(spec.text),
                             weights_name(spec.f16_weights));
  return Measurement::from_line(output);
}

std::string vs(double value, std::optional<double> target, bool at_most, const char* format) {
  std::string s = fmt::format(fmt::runtime(format), value);
  if (!target) return s;
  const bool met = at_most ? value <= *target : value >= *target;
  return fmt::format("{} ({} {}{})", s, at_most ? "<=" : ">=", fmt::format(fmt::runtime(format), *target),
                     met ? "" : ", missed");
}

int run_child(int argc, char** argv) {
  if (argc != 7) return 2;
  MeasureSpec spec{argv[2], std::atoi(argv[3]),
                   std::string_view(argv[4]) == "long" ? TextKind::long_text : TextKind::short_text,
                   std::atoi(argv[5]), std::string_view(argv[6]) == "f16"};
  auto m = measure(spec);
  if (!m) {
    fmt::print(stderr, "corvel_synthesis_bench: {}\n", m.error().to_string());
    return 1;
  }
  fmt::print("{}\n", m->to_line());
  return 0;
}

int run_driver(int argc, char** argv) {
  std::optional<std::string> only, only_weights;
  int repetitions = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--language=")) only = std::string(arg.substr(11));
    else if (arg == "--weights=f32" || arg == "--weights=f16")
      only_weights = std::string(arg.substr(10));
    else if (arg.starts_with("--repetitions=")) repetitions = std::max(1, std::atoi(argv[i] + 14));
    else {
      fmt::print(stderr,
                 "usage: corvel_synthesis_bench [--language=NAME] [--weights=f32|f16] "
                 "[--repetitions=N]\n");
      return 2;
    }
  }

  fmt::print("load average before: {}\n", load_average());
  std::vector<std::string> profile;
  fmt::print("| language | threads | text | weights | first block ms | of which to the prompt's end (the prompt alone) | RTF | x real time | CPU s / audio s | peak RSS MiB (synthesis) | peak RSS MiB (process, build included) |\n");
  fmt::print("|---|---|---|---|---|---|---|---|---|---|---|\n");
  bool ok = true;
  for (const char* language : LANGUAGES) {
    if (only && *only != language) continue;
    for (int threads : THREADS)
      for (TextKind text : TEXTS)
        for (bool f16 : F16_WEIGHTS) {
          if (only_weights && *only_weights != weights_name(f16)) continue;
          const MeasureSpec spec{language, threads, text, repetitions, f16};
          auto m = measure_in_child(spec);
          if (!m) {
            fmt::print(stderr, "corvel_synthesis_bench: {}\n", m.error().to_string());
            ok = false;
            continue;
          }
          const Targets t = targets(language, threads, text);
          const double times = m->rtf() > 0 ? 1.0 / m->rtf() : 0.0;
          fmt::print("| {} | {} | {} | {} | {} | {:.1f} ({:.0f}) | {:.4f} | {} | {:.4f} | {} | {:.1f} |\n", language,
                     threads, text_name(text), weights_name(f16), vs(m->first_block_ms, t.first_block_ms, true, "{:.1f}"),
                     m->first_prompt_ms, m->prompt_only_ms,
                     m->rtf(), vs(times, t.times_real_time, false, "{:.1f}"),
                     m->audio_s > 0 ? m->cpu_s / m->audio_s : 0.0,
                     m->synthesis_peak_mib ? vs(*m->synthesis_peak_mib, t.peak_mib, true, "{:.1f}")
                                           : std::string("-"),
                     m->process_peak_mib);
          profile.push_back(fmt::format("| {} | {} | {} | {} | {:.1f} | {:.1f} | {:.1f} | {:.1f} |", language,
                                        threads, text_name(text), weights_name(f16), m->rss_start_mib, m->rss_ready_mib,
                                        m->block_cache_mib, m->build_s));
          std::fflush(stdout);
        }
  }
  fmt::print("load average after: {}\n", load_average());
  fmt::print("\nMemory profile (MiB): resident at start, after the model is built and warmed up, "
             "the tensor library's cache of freed blocks after the synthesis; build time (s):\n");
  fmt::print("| language | threads | text | weights | at start | ready | block cache | build s |\n|---|---|---|---|---|---|---|---|\n");
  for (const std::string& row : profile) fmt::print("{}\n", row);
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace corvel_synthesis_bench

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--measure")
    return corvel_synthesis_bench::run_child(argc, argv);
  return corvel_synthesis_bench::run_driver(argc, argv);
}

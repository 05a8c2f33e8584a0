// standin_model: a stand-in model as files, for scripts and the fake_hub program.
//
//   standin_model <language> <root> [--seed N] [--f16]
//
// Writes below <root> every file the hub would serve for the embedded
// language <language> (see standin_model.h), laid out as fake_hub serves
// them: <root>/<owner>/<repo>/resolve/<revision>/<file>. The weights are F32
// unless --f16 is given; the seed (default 1) decides every value, so one
// seed always writes the same bytes. Each file written is listed on standard
// output, one path a line. Exit code 0 on success, 1 on failure (the reason
// on standard error), 2 for a wrong command line.
//
//   standin_model english_18m_2026-10 /tmp/hub --f16 && fake_hub /tmp/hub
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/standin_model.h"

namespace {

std::optional<std::uint64_t> parse_seed(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int usage() {
  std::fprintf(stderr, "usage: standin_model <language> <root> [--seed N] [--f16]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  std::uint64_t seed = 1;
  bool f16 = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--f16") {
      f16 = true;
    } else if (arg == "--seed" && i + 1 < argc) {
      const std::optional<std::uint64_t> value = parse_seed(argv[++i]);
      if (!value) return usage();
      seed = *value;
    } else if (!arg.starts_with("--")) {
      positional.emplace_back(arg);
    } else {
      return usage();
    }
  }
  if (positional.size() != 2 || positional[1].empty()) return usage();
  try {
    auto files = tavi_voice::test::write_standin_model(positional[0], positional[1], seed, f16);
    if (!files) {
      std::fprintf(stderr, "standin_model: %s\n", files.error().to_string().c_str());
      return 1;
    }
    for (const auto& file : *files) std::printf("%s\n", file.path.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "standin_model: %s\n", e.what());
    return 1;
  }
  return 0;
}

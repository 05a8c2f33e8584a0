// fake_hub: the stand-in hub as a program, for scripts.
//
//   fake_hub <root> [--port N]
//
// Serves <root> (files laid out as the hub's URLs, see fake_hub.h) on
// 127.0.0.1, writes its base URL ("http://127.0.0.1:<port>") as one line to
// standard output, and runs until SIGINT or SIGTERM. Each request is logged
// to standard error. A hub file is hashed (its ETag) on its first request,
// and again only once its size or modification time changes.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "tests/support/fake_hub.h"

int main(int argc, char** argv) {
  std::string root;
  long port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = std::strtol(argv[++i], nullptr, 10);
    } else if (root.empty() && !arg.starts_with("--")) {
      root = arg;
    } else {
      root.clear();
      break;
    }
  }
  if (root.empty() || port < 0 || port > 65535) {
    std::fprintf(stderr, "usage: fake_hub <root> [--port N]\n");
    return 2;
  }
  // Block the stop signals before any thread starts, so that only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  try {
    tavi_voice::test::FakeHub hub(root, static_cast<std::uint16_t>(port));
    std::printf("%s\n", hub.url().c_str());
    std::fflush(stdout);
    int received = 0;
    sigwait(&stop_signals, &received);
    hub.stop();
    for (const auto& request : hub.requests())
      std::fprintf(stderr, "%s %s\n", request.method.c_str(), request.target.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_hub: %s\n", e.what());
    return 1;
  }
  return 0;
}

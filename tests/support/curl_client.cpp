#include "tests/support/curl_client.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/hang_guard.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace tavi_voice::test {

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return out;
    }
  }
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// The last header block of a -D dump (curl writes a 100 Continue's head too).
void parse_heads(const std::string& dump, CurlResult& result) {
  std::istringstream in(dump);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
      result.headers.clear();
      auto space = line.find(' ');
      result.status = space == std::string::npos ? 0 : std::stoi(line.substr(space + 1, 3));
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    result.headers.emplace_back(lower(line.substr(0, colon)), value);
  }
}

}  // namespace

std::optional<std::string> CurlResult::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return std::nullopt;
}

CurlResult run_curl(const std::vector<std::string>& args) {
  TempDir dir;
  const std::string heads = dir.file("heads"), body = dir.file("body"), err = dir.file("err");
  // A transfer that never ends fails the test at the hold guard (a request
  // may wait while the test's steps run); a later --max-time of the caller's
  // wins.
  std::vector<std::string> argv = {"curl", "-sS", "-D", heads, "-o", body, "--max-time",
                                   std::to_string(kHoldGuard.count())};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);

  // Close-on-exec: a curl that another thread spawns meanwhile must not keep
  // this one's write end open, or the read below would wait for that curl's
  // end. The dup2 onto the child's stdout clears the flag on its copy.
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  posix_spawn_file_actions_addclose(&actions, out_pipe[1]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  int spawned = ::posix_spawnp(&pid, "curl", &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  if (spawned != 0) {
    ::close(out_pipe[0]);
    throw std::runtime_error("cannot run curl");
  }
  CurlResult result;
  result.out = read_all(out_pipe[0]);
  ::close(out_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  parse_heads(read_file(heads), result);
  result.body = read_file(body);
  result.err = read_file(err);
  return result;
}

std::string bearer(std::string_view token) { return "Authorization: Bearer " + std::string(token); }

}  // namespace tavi_voice::test

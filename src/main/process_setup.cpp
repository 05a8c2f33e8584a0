#include "src/main/process_setup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

namespace tavi_voice::main {

void reserve_standard_fds() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open takes the lowest free number: `fd` itself, as every lower one is open.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

namespace {

Error system_error(std::string_view what) {
  return Error(std::error_code(errno, std::system_category()).message()).context(std::string(what));
}

// The most descriptors a process may have (fs.nr_open): an unlimited hard
// limit still cannot set the soft one above it.
rlim_t kernel_ceiling(rlim_t fallback) {
  std::ifstream file("/proc/sys/fs/nr_open");
  unsigned long long value = 0;
  if (file >> value && value > 0) return static_cast<rlim_t>(value);
  return fallback;
}

}  // namespace

Result<OpenFilesLimit> raise_open_files_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(system_error("cannot read the open-files limit"));
  OpenFilesLimit result{limit.rlim_cur, limit.rlim_cur};
  rlim_t target = limit.rlim_max;
  if (target == RLIM_INFINITY) target = kernel_ceiling(limit.rlim_cur);
  if (target <= limit.rlim_cur) return result;
  limit.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(system_error("cannot raise the open-files limit"));
  result.after = target;
  return result;
}

}  // namespace tavi_voice::main

/*
 * Builds the loopback listening socket with raw socket calls and wraps the descriptor in Listener,
 * whose destructor closes it unless release() has handed it on.
 */
#include "src/main/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace tavi_voice::main {
namespace {

Error system_error(int code) { return Error(std::error_code(code, std::system_category()).message(), ErrorKind::Io); }

}  // namespace

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

int Listener::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<Listener> listen_on_loopback() {
  const std::string context = std::string("cannot listen on ") + LISTEN_HOST;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 asks the kernel for any free port; getsockname below reads which one it chose.
  address.sin_port = 0;
  if (::inet_pton(AF_INET, LISTEN_HOST, &address.sin_addr) != 1) return fail(Error("bad address").context(context));

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(system_error(errno).context(context));
  // Wrapping the descriptor at once means every early return below closes it.
  Listener listener(fd, 0);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, LISTEN_BACKLOG) != 0)
    return fail(system_error(errno).context(context));

  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(system_error(errno));
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return fail(system_error(errno));
  // Move assignment is deleted, so the real port goes into a new Listener built from the released
  // descriptor.
  return Listener(listener.release(), ntohs(bound.sin_port));
}

}  // namespace tavi_voice::main

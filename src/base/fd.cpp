#include "base/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "base/syserror.h"

namespace pixtrand::base {

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<PipeFds> Pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::Wrap("pipe", LastSysError()));
  return PipeFds{Fd(fds[0]), Fd(fds[1])};
}

Result<WaitStatus> WaitReadable(const Context& ctx, int fd, std::optional<TimePoint> deadline) {
  if (ctx.Done()) return WaitStatus::kDone;
  // The end of the scope writes to an event descriptor that the poll below
  // also waits on.
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Fail(Error::Wrap("eventfd", LastSysError()));
  DoneCallback onDone(ctx, [w = wake.get()] {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(w, &one, sizeof one);
  });
  for (;;) {
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      timeout = left <= 0 ? 0 : (left > INT32_MAX ? INT32_MAX : static_cast<int>(left));
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake.get(), POLLIN, 0}};
    const int r = ::poll(fds, 2, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Wrap("poll", LastSysError()));
    }
    if (fds[0].revents != 0) return WaitStatus::kReady;
    if (fds[1].revents != 0 || ctx.Done()) return WaitStatus::kDone;
    if (r == 0 && deadline && Clock::now() >= *deadline) return WaitStatus::kTimeout;
  }
}

}  // namespace pixtrand::base

/*
 * Owns descriptors and waits on them with poll. A scope's end is turned into a readable event
 * descriptor, so one blocking poll covers data, cancellation and the deadline.
 */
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

Result<WaitStatus> WaitReadable(const Context& ctx, std::span<const int> fds,
                                std::optional<TimePoint> deadline, std::vector<bool>& ready) {
  ready.assign(fds.size(), false);
  if (ctx.Done()) return WaitStatus::kDone;
  // The end of the scope writes to an event descriptor that the poll below
  // also waits on.
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Fail(Error::Wrap("eventfd", LastSysError()));
  // Declared after wake, so it is destroyed first and cannot write to a closed descriptor. If the
  // scope ended since the check above, it runs at once and the poll still wakes.
  DoneCallback onDone(ctx, [w = wake.get()] {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(w, &one, sizeof one);
  });
  std::vector<pollfd> polled;
  polled.reserve(fds.size() + 1);
  for (int fd : fds) polled.push_back({fd, POLLIN, 0});
  polled.push_back({wake.get(), POLLIN, 0});
  for (;;) {
    int timeout = -1;
    if (deadline) {
      // Rounded up, so 0.4 ms left waits 1 ms instead of spinning with a zero timeout.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      timeout = left <= 0 ? 0 : (left > INT32_MAX ? INT32_MAX : static_cast<int>(left));
    }
    const int r = ::poll(polled.data(), polled.size(), timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Wrap("poll", LastSysError()));
    }
    bool any = false;
    for (size_t i = 0; i < fds.size(); ++i) {
      // Any event counts, including hang-up and errors, which poll reports unasked.
      ready[i] = polled[i].revents != 0;
      any = any || ready[i];
    }
    // Readable descriptors win over a scope that ended at the same time.
    if (any) return WaitStatus::kReady;
    if (polled.back().revents != 0 || ctx.Done()) return WaitStatus::kDone;
    // A wait cut to INT32_MAX milliseconds can run out early; the loop then polls again.
    if (r == 0 && deadline && Clock::now() >= *deadline) return WaitStatus::kTimeout;
  }
}

Result<WaitStatus> WaitReadable(const Context& ctx, int fd, std::optional<TimePoint> deadline) {
  std::vector<bool> ready;
  return WaitReadable(ctx, std::span<const int>(&fd, 1), deadline, ready);
}

}  // namespace pixtrand::base

/*
 * Turns SIGINT and SIGTERM into cancellation of a scope through a pipe: the handler only writes
 * one byte, and a watcher thread, free of the limits on signal handlers, reads it and calls
 * cancel. The atomic descriptor is the handler's only link to the live SignalScope, so it is
 * published before the handlers are installed and withdrawn before the write end is closed.
 */
#include "cmd/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace pixtrand::cmd {
namespace {

std::atomic<int> g_signal_fd{-1};

extern "C" void onBrokenPipe(int) {}

extern "C" void onSignal(int sig) {
  // The write may change errno under the interrupted code, so the old value is put back.
  const int saved = errno;
  const int fd = g_signal_fd.load();
  if (fd >= 0) {
    const char c = static_cast<char>(sig);
    [[maybe_unused]] ssize_t n = ::write(fd, &c, 1);
  }
  errno = saved;
}

}  // namespace

void IgnoreBrokenPipes() {
  struct sigaction sa {};
  sa.sa_handler = onBrokenPipe;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGPIPE, &sa, nullptr);
}

SignalScope::SignalScope(const base::Context& parent) : scope_(base::WithCancel(parent)) {
  // Non-blocking, so a full pipe cannot hang the handler.
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;  // no watcher: signals keep their defaults
  g_signal_fd.store(pipe_[1]);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  watcher_ = std::jthread([this, cancel = scope_.cancel](std::stop_token st) {
    // Polls the pipe; the destructor closes the write end to end the loop.
    bool cancelled = false;
    while (!st.stop_requested()) {
      pollfd p{pipe_[0], POLLIN, 0};
      const int r = ::poll(&p, 1, -1);
      if (r < 0 && errno == EINTR) continue;
      char buf[16];
      const ssize_t n = ::read(pipe_[0], buf, sizeof buf);
      if (n == 0) return;  // write end closed
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return;
      }
      if (!cancelled) {
        cancelled = true;
        cancel();
      }
    }
  });
}

SignalScope::~SignalScope() {
  if (pipe_[1] >= 0) {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    g_signal_fd.store(-1);
    ::close(pipe_[1]);  // wakes the watcher with end of file
  }
  // Joined before the read end closes, because the watcher still polls it.
  if (watcher_.joinable()) watcher_.join();
  if (pipe_[0] >= 0) ::close(pipe_[0]);
  scope_.cancel();
}

}  // namespace pixtrand::cmd

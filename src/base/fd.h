// Fd: an owning file descriptor, closed when the object goes (or on reset).
//
// Pipe makes a pipe whose two ends are Fds, both close-on-exec, so that a
// child started by Spawn (base/process.h) sees only what is given to it.
// WaitReadable waits for a descriptor without a poll loop: it ends when data
// (or the end of the stream) is there, when the caller's scope ends or when
// the deadline passes.
//
// An Fd is owned by one object at a time (move-only); distinct Fds may be
// used from distinct threads.
#pragma once

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pixtrand::base {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, then holds fd.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct PipeFds {
  Fd read;
  Fd write;
};

// A new pipe, both ends close-on-exec.
Result<PipeFds> Pipe();

enum class WaitStatus {
  kReady,    // readable: data, end of stream or an error condition
  kDone,     // ctx ended first
  kTimeout,  // the deadline passed first
};

// Waits until fd is readable, ctx ends or the deadline (when given) passes.
Result<WaitStatus> WaitReadable(const Context& ctx, int fd, std::optional<TimePoint> deadline = std::nullopt);
// The same for several descriptors; on kReady, ready[i] tells whether fds[i]
// is readable.
Result<WaitStatus> WaitReadable(const Context& ctx, std::span<const int> fds,
                                std::optional<TimePoint> deadline, std::vector<bool>& ready);

}  // namespace pixtrand::base

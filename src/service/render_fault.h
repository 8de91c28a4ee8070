// RenderFault: the first unexpected failure of a task that works for one
// render beside its actions: an event listener (run on the driver's task),
// a continuation of a paused browser request, the memory sampler. Such a
// task has nobody to return an error to, and it must never end the process.
// It reports here instead: the report ends the render's scope, so the
// actions stop at once, and the render then fails with the reported error
// rather than with the cancellation it caused.
//
// The render hands its RenderFault to the parts it builds (RenderPage) and
// to the memory tracker's sampler of its browser.
// guardRenderTask runs a piece of such a task and turns any exception
// escaping it into a report, logged at ERROR ("unexpected failure in render
// task", with the task's name and the exception's text); without a
// RenderFault it only logs.
//
// Owned by the render, shared with its tasks. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/guard.h"
#include "base/log.h"

namespace pixtrand::service {

class RenderFault {
 public:
  // end_render ends the render's scope; it is called at every report.
  explicit RenderFault(base::CancelFunc end_render) : end_render_(std::move(end_render)) {}
  RenderFault(const RenderFault&) = delete;
  RenderFault& operator=(const RenderFault&) = delete;

  // Keeps the first error and ends the render.
  void Report(base::Error err);
  // The first reported error, or none.
  base::Error Err() const;

 private:
  const base::CancelFunc end_render_;
  mutable std::mutex mu_;
  base::Error err_;
};

// Reports an exception that escaped the task named task (see above).
void reportTaskException(RenderFault* fault, std::string_view task, const base::log::Logger& log,
                         std::string_view what) noexcept;

// Runs fn() under base::Guard; an exception escaping it is logged and
// reported to fault (when not null) as "<task>: unexpected failure: <what>".
template <class F>
void guardRenderTask(RenderFault* fault, std::string_view task, const base::log::Logger& log,
                     F&& fn) noexcept {
  (void)base::Guard(std::forward<F>(fn),
                    [&](std::string_view what) { reportTaskException(fault, task, log, what); });
}

}  // namespace pixtrand::service

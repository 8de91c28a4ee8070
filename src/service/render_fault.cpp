#include "service/render_fault.h"

namespace pixtrand::service {
void RenderFault::Report(base::Error err) {
  {
    std::lock_guard lock(mu_);
    if (!err_) err_ = std::move(err);
  }
  // Called after the error is stored and mu_ released, so code it wakes can call Err() without
  // deadlock and finds the error.
  if (end_render_) end_render_();
}

base::Error RenderFault::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

void reportTaskException(RenderFault* fault, std::string_view task, const base::log::Logger& log,
                         std::string_view what) noexcept {
  try {
    log.Error("unexpected failure in render task", {{"task", task}, {"err", what}});
    if (fault != nullptr) {
      fault->Report(base::Error::New(std::string(task) + ": unexpected failure: " + std::string(what)));
    }
  } catch (...) {
    // Out of memory while reporting: the render still has to end (with
    // its scope's error).
    try {
      if (fault != nullptr) fault->Report(base::Error());
    } catch (...) {
    }
  }
}

}  // namespace pixtrand::service

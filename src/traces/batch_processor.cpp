#include "traces/batch_processor.h"

#include <algorithm>
#include <vector>

namespace pixtrand::traces {

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions opts)
    : exporter_(std::move(exporter)),
      opts_([&] {
        opts.max_queue_size = std::max<size_t>(opts.max_queue_size, 1);
        opts.max_export_batch_size = std::clamp<size_t>(opts.max_export_batch_size, 1, opts.max_queue_size);
        return opts;
      }()),
      export_scope_(base::WithCancel(base::Context::Background())),
      worker_([this] { run(); }) {}

BatchSpanProcessor::~BatchSpanProcessor() {
  {
    std::lock_guard lock(mu_);
    if (!shutdown_called_) {
      shutdown_called_ = true;
      stopping_ = true;
      shutdown_ctx_ = export_scope_.ctx;
      abandonLocked();
    }
  }
  export_scope_.cancel();
  // worker_ joins here, before the members it uses go away.
}

void BatchSpanProcessor::OnEnd(std::shared_ptr<const SpanData> span) {
  if (!span->context.IsSampled()) return;
  std::lock_guard lock(mu_);
  if (stopping_) return;
  if (queue_.size() >= opts_.max_queue_size) {
    ++dropped_;
    return;
  }
  queue_.push_back(std::move(span));
  ++enqueued_;
  if (queue_.size() >= opts_.max_export_batch_size) work_cv_.notify_all();
}

base::Status BatchSpanProcessor::ForceFlush(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  if (shutdown_called_) return base::Fail(ErrAlreadyShutdown);
  const uint64_t target = enqueued_;
  flush_target_ = std::max(flush_target_, target);
  work_cv_.notify_all();
  if (!done_cv_.wait(lock, ctx.StopToken(), [&] { return handled_ >= target || finished_; })) {
    return base::Fail(base::Error::Wrap("failed to flush spans", ctx.Err()));
  }
  return base::Ok();
}

base::Status BatchSpanProcessor::Shutdown(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  if (shutdown_called_) return base::Fail(ErrAlreadyShutdown);
  shutdown_called_ = true;
  stopping_ = true;
  shutdown_ctx_ = ctx;
  work_cv_.notify_all();
  if (!done_cv_.wait(lock, ctx.StopToken(), [&] { return finished_; })) {
    abandonLocked();
    lock.unlock();
    export_scope_.cancel();
    return base::Fail(base::Error::Wrap("failed to shut down span processor", ctx.Err()));
  }
  return shutdown_result_;
}

uint64_t BatchSpanProcessor::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void BatchSpanProcessor::abandonLocked() {
  abandon_ = true;
  work_cv_.notify_all();
}

void BatchSpanProcessor::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    const auto deadline = std::chrono::steady_clock::now() + opts_.schedule_delay;
    work_cv_.wait_until(lock, deadline, [&] {
      return stopping_ || abandon_ || queue_.size() >= opts_.max_export_batch_size ||
             flush_target_ > handled_;
    });
    if (abandon_) {
      dropped_ += queue_.size();
      handled_ += queue_.size();
      queue_.clear();
      done_cv_.notify_all();
      break;
    }
    if (queue_.empty()) {
      if (stopping_) break;
      continue;
    }
    const size_t n = std::min(queue_.size(), opts_.max_export_batch_size);
    std::vector<std::shared_ptr<const SpanData>> batch(std::make_move_iterator(queue_.begin()),
                                                       std::make_move_iterator(queue_.begin() + n));
    queue_.erase(queue_.begin(), queue_.begin() + n);
    lock.unlock();
    {
      auto scope = base::WithTimeout(export_scope_.ctx, opts_.export_timeout);
      (void)exporter_->Export(scope.ctx, batch);  // export failures are the exporter's to report
      scope.cancel();
    }
    lock.lock();
    handled_ += n;
    done_cv_.notify_all();
  }
  const base::Context ctx = shutdown_ctx_;
  lock.unlock();
  base::Status result = exporter_->Shutdown(ctx);
  lock.lock();
  shutdown_result_ = std::move(result);
  finished_ = true;
  done_cv_.notify_all();
}

}  // namespace pixtrand::traces

#include "traces/batch_processor.h"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include "base/log.h"

namespace pixtrand::traces {
namespace {

// A non-negative integer from the variable, or nullopt (and a warn line).
std::optional<uint64_t> envCount(const Env& env, std::string_view name) {
  const auto text = env.Lookup(name);
  if (!text) return std::nullopt;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size()) {
    base::log::Warn("ignoring invalid batch span processor setting", {{"variable", name}, {"value", *text}});
    return std::nullopt;
  }
  return v;
}

}  // namespace

BatchOptions BatchOptionsFromEnv(const Env& env) {
  BatchOptions opts;
  if (auto ms = envCount(env, "OTEL_BSP_SCHEDULE_DELAY"))
    opts.schedule_delay = std::chrono::milliseconds(*ms);
  if (auto ms = envCount(env, "OTEL_BSP_EXPORT_TIMEOUT"); ms && *ms > 0) {
    opts.export_timeout = std::chrono::milliseconds(*ms);
  }
  if (auto n = envCount(env, "OTEL_BSP_MAX_QUEUE_SIZE"); n && *n > 0) opts.max_queue_size = *n;
  if (auto n = envCount(env, "OTEL_BSP_MAX_EXPORT_BATCH_SIZE"); n && *n > 0) opts.max_export_batch_size = *n;
  return opts;
}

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
    ++full_queue_drops_;
    return;
  }
  queue_.push_back(std::move(span));
  ++enqueued_;
  // Once, as the queue reaches a batch: a worker busy exporting looks at the
  // queue again before it waits, so telling it again on every span would
  // only cost the ending tasks a wake-up call each.
  if (queue_.size() == opts_.max_export_batch_size) work_cv_.notify_all();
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
  // Not ctx itself: its values may hold the provider that owns this
  // processor, which would then never be destroyed, and neither would the
  // exporter with its threads.
  shutdown_ctx_ = base::WithCancelLinked(ctx, shutdown_link_).ctx;
  work_cv_.notify_all();
  if (done_cv_.wait(lock, ctx.StopToken(), [&] { return finished_; })) return shutdown_result_;
  abandonLocked();
  lock.unlock();
  export_scope_.cancel();
  lock.lock();
  // The export in progress was cancelled; the worker normally stops at once.
  if (done_cv_.wait_for(lock, opts_.stop_grace, [&] { return finished_; })) {
    return base::Fail(base::Error::Wrap("failed to shut down span processor", ctx.Err()));
  }
  return base::Fail(base::Error::WithCause(
      "failed to shut down span processor: " + ctx.Err().Message() + "; " + ErrExporterStillRunning.Message(),
      ErrExporterStillRunning));
}

uint64_t BatchSpanProcessor::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void BatchSpanProcessor::abandonLocked() {
  abandon_ = true;
  work_cv_.notify_all();
}

void BatchSpanProcessor::reportDrops(bool force) {
  const auto now = base::Clock::now();
  if (!force && reported_drops_ > 0 && now - last_drop_report_ < opts_.drop_log_interval) return;
  uint64_t total = 0;
  {
    std::lock_guard lock(mu_);
    total = full_queue_drops_;
  }
  if (total == reported_drops_) return;
  base::log::Warn("span export queue is full, dropped spans",
                  {{"dropped", total - reported_drops_}, {"dropped_total", total}});
  reported_drops_ = total;
  last_drop_report_ = now;
}

void BatchSpanProcessor::run() {
  // Named so that the exporter thread can be told apart in /proc and ps.
  ::pthread_setname_np(::pthread_self(), "span-exporter");
  std::unique_lock lock(mu_);
  for (;;) {
    const auto deadline = std::chrono::steady_clock::now() + opts_.schedule_delay;
    work_cv_.wait_until(lock, deadline, [&] {
      return stopping_ || abandon_ || queue_.size() >= opts_.max_export_batch_size ||
             flush_target_ > handled_;
    });
    if (full_queue_drops_ != reported_drops_) {
      lock.unlock();
      reportDrops(false);
      lock.lock();
    }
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
  reportDrops(true);
  base::Status result = exporter_->Shutdown(ctx);
  lock.lock();
  shutdown_result_ = std::move(result);
  finished_ = true;
  done_cv_.notify_all();
}

}  // namespace pixtrand::traces

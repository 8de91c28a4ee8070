#include "traces/batch_processor.h"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <new>
#include <optional>
#include <vector>

#include "base/guard.h"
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
      encoded_(exporter_->TakesEncodedSpans()),
      opts_([&] {
        opts.max_queue_size = std::max<size_t>(opts.max_queue_size, 1);
        opts.max_export_batch_size = std::clamp<size_t>(opts.max_export_batch_size, 1, opts.max_queue_size);
        return opts;
      }()),
      export_scope_(base::WithCancel(base::Context::Background())),
      worker_([this] {
        // What escapes the loop ends the exporting, not the process: later
        // spans stay queued, and flushes and the shut-down return at once.
        (void)base::Guard(
            [this] { run(); },
            [this](std::string_view what) {
              base::log::Error("unexpected failure in the span exporter thread", {{"error", what}});
              std::lock_guard lock(mu_);
              finished_ = true;
              done_cv_.notify_all();
            });
      }) {}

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
  // Written here, while the span's data is still in this processor's
  // cache, into this thread's buffer; only the bytes are copied under the
  // lock.
  constexpr size_t kKeptMessageBytes = 64 << 10;
  thread_local std::string message;
  try {
    if (encoded_) EncodeOTLPSpan(*span, message);
    enqueue(std::move(span), message);
  } catch (const std::bad_alloc&) {
    // Ending a span must not fail (it often runs in a destructor): a span
    // that finds no memory is dropped like one that finds the queue full.
    std::string().swap(message);
    std::lock_guard lock(mu_);
    ++dropped_;
    ++full_queue_drops_;
    return;
  }
  if (message.capacity() > kKeptMessageBytes) std::string().swap(message);
}

void BatchSpanProcessor::enqueue(std::shared_ptr<const SpanData>&& span, std::string_view message) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  if (queued_ >= opts_.max_queue_size) {
    ++dropped_;
    ++full_queue_drops_;
    return;
  }
  if (queue_.empty() || queue_.back().size() >= opts_.max_export_batch_size) {
    queue_.push_back(spare_ ? std::move(*spare_) : Batch{});
    spare_.reset();
  }
  Batch& tail = queue_.back();
  if (encoded_) {
    tail.encoded.Append(message, span->resource, span->scope);
  } else {
    tail.data.push_back(std::move(span));
  }
  ++queued_;
  ++enqueued_;
  // Once, as the queue reaches a batch: a worker busy exporting looks at the
  // queue again before it waits, so telling it again on every span would
  // only cost the ending tasks a wake-up call each.
  if (queued_ == opts_.max_export_batch_size) work_cv_.notify_all();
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
      return stopping_ || abandon_ || queued_ >= opts_.max_export_batch_size || flush_target_ > handled_;
    });
    if (full_queue_drops_ != reported_drops_) {
      lock.unlock();
      reportDrops(false);
      lock.lock();
    }
    if (abandon_) {
      dropped_ += queued_;
      handled_ += queued_;
      queue_.clear();
      queued_ = 0;
      done_cv_.notify_all();
      break;
    }
    if (queue_.empty()) {
      if (stopping_) break;
      continue;
    }
    Batch b = std::move(queue_.front());
    queue_.pop_front();
    const size_t n = b.size();
    queued_ -= n;
    lock.unlock();
    // Export failures are the exporter's to report; an exception escaping
    // an export drops that batch, with a line, and the thread goes on.
    const bool exported = base::Guard(
        [&] {
          auto scope = base::WithTimeout(export_scope_.ctx, opts_.export_timeout);
          if (encoded_) {
            (void)exporter_->ExportEncoded(scope.ctx, b.encoded);
          } else {
            (void)exporter_->Export(scope.ctx, b.data);
          }
          scope.cancel();
        },
        [&](std::string_view what) {
          base::log::Error("unexpected failure in span export, batch dropped",
                           {{"spans", static_cast<uint64_t>(n)}, {"error", what}});
        });
    b.data.clear();
    b.encoded.Clear();
    lock.lock();
    handled_ += n;
    if (!exported) dropped_ += n;
    if (!spare_) spare_.emplace(std::move(b));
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
